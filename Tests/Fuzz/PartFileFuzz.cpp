// Feeds an arbitrary ".part" image to the part-file load for a record of a
// fuzzed size, then reads every segment of the file. Each input must end
// loaded or rebuilt, with the file at one of the two sizes a valid ".part"
// file can have, and every present block must read back from inside the
// image.
//
// Input: u16 block count, u16 bytes of the last block, u8 mode, then the
// image. Mode bit 0 lays a matching header over the image, so that most
// inputs reach the block records.
#include "Support/TestSupport.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageRecord.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace FileStack_Streaming;

namespace
{

std::string MakeFolder()
{
    // Kept for the whole run of the target, removed at its exit.
    static const Varnholt::Test::TempFolder s_folder(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (s_folder.Path().empty())
        std::abort();
    return s_folder.Path();
}

void WriteImage(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

void Put(std::vector<std::uint8_t>& image, std::size_t offset, std::uint64_t value, int count)
{
    for (int i = 0; i < count && offset + i < image.size(); ++i)
        image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t FileSize(const std::string& path)
{
    Varnholt::File::FileInfo info{};
    return Varnholt::File::GetFileInfo(path.c_str(), &info) ? info.size : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string folder = MakeFolder();
    static const std::string path = folder + "/file.dat";
    static const std::string partName = path + ".part";
    if (size < 5)
        return 0;
    const std::uint64_t blocks = (data[0] | (data[1] << 8)) % 512;
    const std::uint64_t tail = (data[2] | (data[3] << 8)) % k_blockSize;
    const std::uint64_t fileSize = blocks * k_blockSize + tail;
    const bool matchingHeader = (data[4] & 1) != 0;
    std::vector<std::uint8_t> image(data + 5, data + size);
    if (matchingHeader)
    {
        if (image.size() < k_partHeaderSize)
            image.resize(k_partHeaderSize);
        Put(image, 0, k_partFormatVersion, 4);
        std::memset(image.data() + 4, 0, k_partFileversionSize);
        std::memcpy(image.data() + 4, "v1", 2);
        Put(image, 40, fileSize, 8);
        Put(image, 48, k_blockSize, 4);
    }
    WriteImage(partName, image.data(), image.size());

    CreateStorageMap();
    StorageRecord* record = GetStorageRecord(nullptr, "fuzz", path.c_str(), fileSize, "v1", 0);
    Varnholt::File::FileHandle* handle = nullptr;
    if (record == nullptr ||
        !Varnholt::File::Open(partName.c_str(), Varnholt::File::OpenRead | Varnholt::File::OpenWrite, &handle))
        std::abort();
    AttachStreamingFileRecord(handle, record, "fuzz", image.size());
    if (!LoadPartFile(nullptr, handle))
        std::abort();

    // Kept (cut back to its blocks) or rebuilt.
    std::uint64_t present = 0;
    for (const BlockEntry& block : record->blocks)
        present += block.state == BlockPresent ? 1 : 0;
    const std::uint64_t expected = k_partHeaderSize + k_partBlockRecordSize * BlockCount(fileSize) +
                                   std::uint64_t(k_blockSize) * present;
    if (FileSize(partName) != expected || record->dataEnd != expected || record->loaded != 1)
        std::abort();

    std::vector<std::uint8_t> buffer(k_blockSize);
    for (const ReadSegment& segment : SplitReadRange(record, 0, static_cast<std::uint32_t>(fileSize), true))
        if (segment.kind == SegmentReadable &&
            !ReadStoredBlock(nullptr, handle, record, buffer.data(), segment.readOffset, segment.readLength))
            std::abort();

    DetachStreamingFileRecord(handle);
    Varnholt::File::Close(handle);
    DeleteStorageMap();
    return 0;
}
