// Feeds an arbitrary storage file image to the storage-file load. A load
// either takes every entry or none; each record taken has the block count
// of its size and block size, and was described inside the image.
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Storage/StorageRecord.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace FileStack_Streaming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    // A fresh key cache per input: the paths of every input would pile up.
    CreateKeyCache();
    CreateStorageMap();
    // A copy of exactly the input's bytes, so a read past them is caught.
    const std::vector<std::uint8_t> image(data, data + size);
    const bool loaded = LoadStorageFile(image.data(), static_cast<std::uint32_t>(image.size()));
    const std::vector<StorageRecord*> records = StorageRecordsInKeyOrder();
    if (!loaded && !records.empty())
        std::abort();
    for (const StorageRecord* record : records)
    {
        if (record->blockSize == 0 || record->fresh != 0 || record->storagePosition + k_storageEntrySize > size)
            std::abort();
        const std::uint64_t expected =
            record->size / record->blockSize + (record->size % record->blockSize != 0 ? 1 : 0);
        if (record->blocks.size() != expected ||
            record->storagePosition + k_storageEntrySize + k_storageBlockRecordSize * expected > size)
            std::abort();
    }
    DeleteStorageMap();
    DeleteKeyCache();
    return 0;
}
