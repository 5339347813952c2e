// Stand-ins for the storage file until storage-file mode exists; nothing
// calls them while part-file mode is the only mode.

#include "Streaming/Storage/StorageFile.h"

namespace FileStack_Streaming
{

bool WriteStorageEntry(StorageRecord*, std::int64_t) { return false; }

std::uint64_t StorageFileSize() { return 0; }

bool RewriteStorageFile() { return false; }

void CloseStorageFile() {}

} // namespace FileStack_Streaming
