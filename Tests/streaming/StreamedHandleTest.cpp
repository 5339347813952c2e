// The streamed handle's record: attached in the handle's room, it marks the
// handle as streamed, and the forwarder then refuses reads at the current
// position, which below the streaming layer would read the ".part" file.

#include <gtest/gtest.h>

#include <string>

#include "Streaming/Storage/StorageRecord.h"
#include "Support/StorageFolder.h"

using namespace FileStack_Streaming;
using Varnholt::File::FileHandle;

namespace
{

class StreamedHandle : public Varnholt::Test::StorageFolder
{
};

bool ForwardRead(FileHandle* handle, std::uint32_t op)
{
    Varnholt::File::FileStack above{};
    above.next = Varnholt::File::FindLayer(&Varnholt::File::FileStack_Posix);
    char byte = 0;
    Varnholt::File::FileStackParams params{};
    params.op = op;
    params.file = handle;
    params.buffer = &byte;
    params.count = 1;
    params.position = op == Varnholt::File::OpReadAt ? 0 : Varnholt::File::k_currentPosition;
    return Varnholt::File::Forward(&above, &params) && params.count == 1;
}

TEST_F(StreamedHandle, RecordMarksTheHandleAndTheForwarderRefusesPlainReads)
{
    const std::string name = InFolder("x.part");
    WriteBytes(name, {1, 2, 3});
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Varnholt::File::Open(name.c_str(), Varnholt::File::OpenRead, &handle));
    EXPECT_EQ(GetStreamingFileRecord(handle), nullptr);
    EXPECT_TRUE(ForwardRead(handle, Varnholt::File::OpRead));

    StorageRecord* record = CreateStorageRecord("/x", "/x", 3, "v1", 0);
    AttachStreamingFileRecord(handle, record, "/x", 3);
    StreamingFileRecord* attached = GetStreamingFileRecord(handle);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(handle->streamingState, &attached->state);
    EXPECT_NE(attached->state, 0u);
    EXPECT_EQ(attached->storage, record);
    EXPECT_STREQ(attached->key, "/x");
    EXPECT_EQ(attached->partFileSize, 3u);
    EXPECT_FALSE(ForwardRead(handle, Varnholt::File::OpRead));
    // Positioned reads are the storage's own way to the ".part" file.
    EXPECT_TRUE(ForwardRead(handle, Varnholt::File::OpReadAt));

    // Attaching again replaces the record (the old key is freed).
    AttachStreamingFileRecord(handle, record, "/y", 5);
    EXPECT_STREQ(GetStreamingFileRecord(handle)->key, "/y");

    DetachStreamingFileRecord(handle);
    EXPECT_EQ(handle->streamingState, nullptr);
    EXPECT_TRUE(ForwardRead(handle, Varnholt::File::OpRead));
    Varnholt::File::Close(handle);
}

} // namespace
