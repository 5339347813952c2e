#include "Streaming/Downloads/RangeDownload.h"

#include "Streaming/Downloads/DownloadStop.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Varnholt::File::Transport
{

namespace
{

constexpr const char* k_errorNotSent = "DownloadURL failed with no error";
constexpr const char* k_errorNotFound = "DownloadURL failed - File not found";
constexpr const char* k_errorFailed = "DownloadURL failed";
constexpr const char* k_errorShort = "Downloaded smaller than expected";
constexpr const char* k_errorMD5 = "MD5 check failed";
constexpr const char* k_errorCopiedShort = "Copied smaller than expected";
constexpr const char* k_errorNoServer = "No server available";

constexpr std::uint32_t k_retryPauseMs = 10;
// Reserving is only an optimisation; a range larger than this grows as its
// bytes arrive, so a manifest's numbers never reserve memory on their own.
constexpr std::uint64_t k_maxReserve = 16u * 1024 * 1024;

bool HasScheme(const std::string& url, const char* scheme)
{
    return String::EqualNI(url.c_str(), scheme, static_cast<std::uint32_t>(std::strlen(scheme)));
}

// The install looks for source-21 records to explain a failed install.
void ReportFailure(std::uint32_t code, const char* error, const std::string& url)
{
    Log::Write(3, "Logs/Streaming_Error.log", "%d - %s - %s\n", static_cast<int>(code), error, url.c_str());
    const std::string message = std::string(error) + " - " + url;
    Error::SetError(static_cast<std::int32_t>(code), message.c_str(), Error::kSourceDownload);
}

bool HasMD5(const TransportSource& source)
{
    return source.transport != nullptr && source.transport->md5size > 0;
}

// One attempt at one piece. Null when the piece arrived whole (and, with MD5
// texts, checked into *checked); else the reason it failed.
const char* TryPiece(TransportHttpCallback& callback, const TransportPiece& piece, const TransportSource& source,
                     std::string* checked)
{
    callback.Reset();
    callback.SetRange(piece.first, piece.last);
    DownloadURL(piece.url.c_str(), &callback);
    // Whenever the request completed, its completion tells what went wrong;
    // DownloadURL's false alone says nothing more than that.
    if (!callback.Completed())
    {
        Thread::Sleep(k_retryPauseMs);
        return k_errorNotSent;
    }
    callback.WaitDone();
    if (!callback.success)
    {
        Thread::Sleep(k_retryPauseMs);
        return callback.code == static_cast<std::uint32_t>(URL::k_completeNotFound) ? k_errorNotFound
                                                                                    : k_errorFailed;
    }
    if (callback.data.size() != piece.last - piece.first + 1)
        return k_errorShort;
    if (HasMD5(source) && !CheckTransportMD5(*checked, callback.data, source.transport->md5size))
        return k_errorMD5;
    return nullptr;
}

// The requests of a range: the transport's pieces, or the range itself.
std::vector<TransportPiece> PlanPieces(const TransportSource& source, std::uint64_t fileSize,
                                       std::uint64_t offset, std::uint32_t length,
                                       std::uint32_t* chunkOffset)
{
    std::uint64_t first = offset;
    std::uint64_t last = offset + length - 1;
    *chunkOffset = 0;
    std::vector<TransportPiece> pieces;
    if (source.transport == nullptr)
    {
        pieces.push_back({source.url, first, last, length});
        return pieces;
    }
    // A range that begins past the file's end has no chunk to map onto.
    if (offset >= fileSize)
        return pieces;
    *chunkOffset = MapRangeToTransport(first, last, source.transport->md5size, fileSize);
    if (*chunkOffset != 0)
        std::printf("offset is %d\n", static_cast<int>(*chunkOffset));
    SplitTransportRange(source.url, first, last, *chunkOffset, source.transport->splitsize,
                        source.transport->md5size, length, pieces);
    return pieces;
}

// Copies a piece's share of the file's bytes to its place in the destination,
// never past the bytes it planned nor past the data that arrived.
std::uint64_t CopyPiece(const TransportPiece& piece, const std::string& bytes, std::uint64_t from,
                        std::uint8_t* destination, std::uint64_t at, std::uint32_t length)
{
    if (from >= bytes.size() || at >= length)
        return 0;
    const std::uint64_t count =
        std::min<std::uint64_t>({piece.dataLength, bytes.size() - from, std::uint64_t(length) - at});
    std::memcpy(destination + at, bytes.data() + from, count);
    return count;
}

} // namespace

// ---------------------------------------------------------------------------
// TransportHttpCallback

TransportHttpCallback::TransportHttpCallback(std::uint32_t expectedLength)
{
    data.reserve(expectedLength);
    doneCreated = Thread::CreateEvent(&done);
}

TransportHttpCallback::~TransportHttpCallback()
{
    if (doneCreated)
        Thread::CloseEvent(&done);
}

URL::ByteRange TransportHttpCallback::GetRange()
{
    return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

bool TransportHttpCallback::IsCancelled() { return overflow != 0 || IsDownloadStopRequested(); }

bool TransportHttpCallback::OnData(const void* bytes, std::int32_t length)
{
    const std::uint64_t wanted = RangeLength();
    if (data.size() >= wanted)
        overflow = 1;
    if (length > 0)
    {
        const std::uint64_t room = wanted > data.size() ? wanted - data.size() : 0;
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), room);
        data.append(static_cast<const char*>(bytes), n);
        received += static_cast<std::uint32_t>(n);
        if (n < static_cast<std::uint64_t>(length))
            overflow = 1;
    }
    return true;
}

void TransportHttpCallback::OnComplete(std::int32_t completionCode)
{
    code = static_cast<std::uint32_t>(completionCode);
    if (completionCode == URL::k_completeOK || completionCode == URL::k_completeCancelled)
        success = 1;
    else if ((completionCode >= 1 && completionCode <= 8) || completionCode == 10 || completionCode == 11)
        success = 0;
    completed = true;
    if (doneCreated)
        Thread::SignalEvent(&done);
}

void TransportHttpCallback::SetRange(std::uint64_t rangeFirst, std::uint64_t rangeLast)
{
    first = rangeFirst;
    last = rangeLast;
    data.reserve(std::min(RangeLength(), k_maxReserve));
}

void TransportHttpCallback::SetCookie(const char* name, const char* value)
{
    cookieName = name != nullptr ? name : "";
    cookieValue = value != nullptr ? value : "";
}

void TransportHttpCallback::Reset()
{
    data.clear();
    received = 0;
    overflow = 0;
    success = 0;
    completed = false;
}

void TransportHttpCallback::WaitDone()
{
    if (doneCreated && completed)
        Thread::WaitEvent(&done);
}

// ---------------------------------------------------------------------------
// Fetching

bool FetchRange(const TransportSource& source, void* destination, std::uint64_t fileSize,
                std::uint64_t offset, std::uint32_t length)
{
    if (HasScheme(source.url, "file://"))
        return ReadLocalRange(source, destination, fileSize, offset, length);
    if (HasScheme(source.url, "http://") || HasScheme(source.url, "https://"))
        return HttpRangeFetch(source, destination, fileSize, offset, length);
    // Once every server is switched off the URL is the file's path alone.
    ReportFailure(0, k_errorNoServer, source.url);
    return false;
}

bool ReadLocalRange(const TransportSource& source, void* destination, std::uint64_t /*fileSize*/,
                    std::uint64_t offset, std::uint32_t length)
{
    if (source.url.size() < 7)
        return false;
    // The mirror is read below the streaming layer: a mirror path that is
    // itself a streamed file would make a download thread wait on its own
    // downloads.
    FileStack* layer = FindLayer(&FileStack_Posix);
    if (layer == nullptr)
        return false;
    FileStackParams open{};
    open.op = OpOpen;
    open.path = source.url.c_str() + 7;
    open.mode = OpenRead | OpenNoLock | OpenExistingOnly;
    if (!CallLayer(layer, &open) || open.file == nullptr)
        return false;
    std::uint32_t count = length;
    const bool read = StackReadAt(layer, open.file, destination, offset, &count) && count == length;
    FileStackParams close{};
    close.op = OpClose;
    close.file = open.file;
    CallLayer(layer, &close);
    return read;
}

bool HttpRangeFetch(const TransportSource& source, void* destination, std::uint64_t fileSize,
                    std::uint64_t offset, std::uint32_t length)
{
    if (length == 0)
        return true;
    if (offset > UINT64_MAX - length)
        return false;
    std::uint32_t chunkOffset = 0;
    const std::vector<TransportPiece> pieces = PlanPieces(source, fileSize, offset, length, &chunkOffset);

    TransportHttpCallback callback(length);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::string checked;
    std::uint64_t copied = 0;
    std::uint64_t at = 0; // where the current piece's share begins
    const char* lastPieceError = nullptr;
    bool stopped = false;
    for (std::size_t p = 0; p < pieces.size() && !stopped; ++p)
    {
        const TransportPiece& piece = pieces[p];
        const char* error = k_errorNotSent;
        for (std::uint32_t attempt = 0; attempt < source.attempts && error != nullptr; ++attempt)
        {
            if (IsDownloadStopRequested())
            {
                stopped = true;
                break;
            }
            error = TryPiece(callback, piece, source, &checked);
        }
        lastPieceError = error;
        if (error == nullptr)
        {
            const std::string& bytes = HasMD5(source) ? checked : callback.data;
            copied += CopyPiece(piece, bytes, p == 0 ? chunkOffset : 0, out, at, length);
        }
        at += piece.dataLength;
    }
    // A stop is not a download fault: it leaves no record to explain an install by.
    if (stopped)
        return false;
    if (lastPieceError == nullptr && copied == length)
        return true;
    ReportFailure(callback.code, lastPieceError != nullptr ? lastPieceError : k_errorCopiedShort, source.url);
    return false;
}

} // namespace Varnholt::File::Transport
