#include "Streaming/Layer/StreamingQueries.h"

#include <cstring>

#include "Streaming/Downloads/DownloadQueues.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Streaming.h"
#include "System/Thread/Thread.h"

namespace FileStack_Streaming
{

bool StreamedHandleAnswer(Varnholt::File::FileHandle* handle)
{
    const StreamingFileRecord* record = GetStreamingFileRecord(handle);
    return record != nullptr && record->storage != nullptr;
}

bool StreamedFileAnswer(const char* path)
{
    if (path == nullptr || !StorageStarted())
        return false;
    const std::string key = GetFileKey(path);
    if (key.empty())
        return false;
    // A null path only looks the record up (under the storage lock).
    return GetStorageRecord(nullptr, key, nullptr, 0, std::string(), 0) != nullptr;
}

void PartFilePathAnswer(char* path, std::uint32_t size)
{
    if (path == nullptr || size == 0 || !StreamedFileAnswer(path))
        return;
    char name[k_partNameSize];
    if (!PartFileName(name, sizeof name, path, "part"))
        return;
    // A cut name would be another file's: a name that does not fit leaves
    // the buffer as it was.
    const std::size_t length = std::strlen(name);
    if (length + 1 > size)
        return;
    std::memcpy(path, name, length + 1);
}

const StreamingServices* StreamingAnswers()
{
    static const StreamingServices answers = {
        StreamingActiveAnswer,
        StreamedFileAnswer,
        StreamedHandleAnswer,
        RangeStateAnswer,
        RequestPreloadAnswer,
        FetchWholeFileAnswer,
        QueueLengthAnswer,
        PartFilePathAnswer,
    };
    return &answers;
}

} // namespace FileStack_Streaming
