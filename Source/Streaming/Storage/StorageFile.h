// The shared storage file of storage-file mode. That mode is never entered
// yet (StorageRecord.h): these answers stand in until the storage file is
// built, and every one of them fails.
#pragma once

#include <cstdint>

#include "Streaming/Storage/StorageRecord.h"

namespace FileStack_Streaming
{

// Writes the record's entry in the storage file: one block's record, or the
// whole entry for a negative block index.
bool WriteStorageEntry(StorageRecord* record, std::int64_t blockIndex);
// The end of the storage file's entries.
std::uint64_t StorageFileSize();
// Writes the whole storage file again from the storage map.
bool RewriteStorageFile();
// Closes the storage file when one is open.
void CloseStorageFile();

} // namespace FileStack_Streaming
