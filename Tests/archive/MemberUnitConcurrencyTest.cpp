// Entry queries of an open member while another thread creates members in
// the same archive, which grows (and moves) the block table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

// Answers recorded before the writer starts are asked again while the table grows, so an answer
// taken from a stale copy of the table would count as a mismatch.
TEST(MemberUnitConcurrency, EntryQueriesWhileMembersAreCreated)
{
    MemoryArchive created;
    ASSERT_NE(created.archive, nullptr);
    const Bytes data(3000, 0x5A);
    ASSERT_TRUE(WriteMember(created.archive, "first", data, 0));
    IOKarvoUnit* reader = nullptr;
    ASSERT_EQ(QFileOpenFile(created.archive, "first", 0, &reader), QFILE_OPENED_MEMBER);
    const std::uint32_t flags = reader->GetFlags();
    const std::uint64_t offset = reader->GetFileOffset();
    const std::uint32_t crc = reader->GetCRC();
    // The digest is copied because comparing a saved pointer with one returned later could compare
    // the same memory with itself.
    std::uint8_t md5[16];
    std::memcpy(md5, reader->GetMD5(), sizeof md5);

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        const Bytes one(1, 1);
        for (int i = 0; i < 600; ++i)
            if (WriteMember(created.archive, NumberedName("grow", i), one, 0))
                written.fetch_add(1);
        done.store(true);
    });
    int mismatches = 0;
    // The queries run at least once, even if the writer is already done. Failures are only counted
    // here: an ASSERT that returned early would destroy a joinable thread, which terminates the
    // process.
    do {
        std::uint64_t size = 0;
        std::uint64_t stored = 0;
        if (!reader->GetSize(&size) || size != data.size() || !reader->GetFileCompressedSize(&stored) ||
            stored != data.size() || reader->GetFlags() != flags || reader->GetFileOffset() != offset ||
            reader->GetCRC() != crc || std::memcmp(reader->GetMD5(), md5, sizeof md5) != 0)
            ++mismatches;
    } while (!done.load());
    // The writer uses the archive and the counter by reference, so it must end before either is
    // checked or closed.
    writer.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(written.load(), 600);
    EXPECT_TRUE(QFileCloseFile(reader));
    EXPECT_TRUE(created.Close());
}
