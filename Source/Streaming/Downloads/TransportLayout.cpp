/*
 * Turns a range of file bytes into the requests that fetch it, and checks and strips what comes
 * back. Callers map the range first, then hand the mapped bounds and the chunk offset to the
 * split, and run each answer through the MD5 check. That check needs bytes that begin at a chunk,
 * which the mapping provides by widening the range. No state is kept between calls.
 */
#include "Streaming/Downloads/TransportLayout.h"

#include "System/Checksum/MD5.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace Varnholt::File::Transport
{

namespace
{

std::uint64_t ChunkSize(std::int32_t md5size)
{
    return md5size > 0 ? static_cast<std::uint64_t>(md5size) : 0;
}

// File data held by n transport bytes that begin at a chunk: n less one MD5
// text per chunk begun (a short last chunk counts as a chunk).
std::uint64_t DataBytesOf(std::uint64_t n, std::int32_t md5size)
{
    const std::uint64_t c = ChunkSize(md5size);
    if (c == 0)
        return n;
    const std::uint64_t stride = c + k_md5TextSize;
    // Rounding up counts a short last chunk. With md5size 1024, 1100 bytes are 2 chunks: 1100 - 64
    // leaves 1036 data bytes, 1024 and 12.
    const std::uint64_t chunks = n / stride + (n % stride != 0 ? 1 : 0);
    const std::uint64_t texts = chunks * k_md5TextSize;
    // Bytes too few to hold their own texts give 0 instead of wrapping below zero.
    return n > texts ? n - texts : 0;
}

void Digest(const char* data, std::uint32_t length, std::uint8_t digest[MD5::k_digestSize])
{
    MD5::Context context;
    MD5::Init(context);
    MD5::Update(context, data, length);
    MD5::Final(context, digest);
}

} // namespace

std::uint64_t TransportSplitBytes(std::int32_t splitsize, std::int32_t md5size)
{
    if (splitsize <= 0)
        return 0;
    const std::uint64_t split = static_cast<std::uint64_t>(splitsize);
    const std::uint64_t c = ChunkSize(md5size);
    return c == 0 ? split : split + split / c * k_md5TextSize;
}

std::uint32_t MapRangeToTransport(std::uint64_t& first, std::uint64_t& last, std::int32_t md5size,
                                  std::uint64_t fileSize)
{
    // A range running past the file's end is cut at its last byte, so that no
    // request names split files or MD5 texts that do not exist. The chunk end
    // is clamped before the chunks are counted for the same reason.
    const std::uint64_t c = ChunkSize(md5size);
    if (c == 0)
    {
        if (fileSize > 0 && last >= fileSize)
            last = fileSize - 1;
        return 0;
    }
    // Taken before first is overwritten with its transport position below.
    const std::uint32_t chunkOffset = static_cast<std::uint32_t>(first % c);
    std::uint64_t end = (last / c + 1) * c - 1;
    if (fileSize > 0 && end >= fileSize)
        end = fileSize - 1;
    // Counted from the file's start, as the texts of earlier chunks shift the end too. With
    // md5size 1024 and fileSize 2500, last 2400 gives end 2499, 3 chunks and transport byte 2595.
    const std::uint64_t chunksToEnd = end / c + 1;
    first = first / c * (c + k_md5TextSize);
    last = end + k_md5TextSize * chunksToEnd;
    return chunkOffset;
}

void SplitTransportRange(const std::string& url, std::uint64_t first, std::uint64_t last,
                         std::uint32_t chunkOffset, std::int32_t splitsize, std::int32_t md5size,
                         std::uint32_t length, std::vector<TransportPiece>& pieces)
{
    pieces.clear();
    if (last < first)
        return;
    const std::uint64_t splitBytes = TransportSplitBytes(splitsize, md5size);
    const bool split = splitBytes > 0;
    const std::uint64_t i0 = split ? first / splitBytes : 0;
    const std::uint64_t i1 = split ? last / splitBytes : 0;
    if (i0 != i1)
        Log::Write(3, "Logs/Profiling_KRVSplit.log", "Got split %s, %" PRIu64 "-d\n", url.c_str(), first);

    // With md5size 1024 and splitsize 4096, file bytes 1500 to 5000 map to 1056 to 5279 with
    // offset 476. Split 0 gives 3072 - 476 = 2596 bytes, split 1 the remaining 905, together the
    // 3501 asked for.
    std::uint64_t remaining = length;
    std::uint64_t skip = chunkOffset; // only the first piece's data begins inside a chunk
    for (std::uint64_t i = i0; i <= i1; ++i)
    {
        const std::uint64_t start = split ? i * splitBytes : 0;
        const std::uint64_t end = split ? start + splitBytes - 1 : last;
        TransportPiece piece;
        piece.url = split ? url + "." + std::to_string(i) : url;
        // Each split file is a URL of its own, so its range counts from its own first byte.
        piece.first = std::max(first, start) - start;
        piece.last = std::min(last, end) - start;
        const std::uint64_t data = DataBytesOf(piece.last - piece.first + 1, md5size);
        const std::uint64_t wanted = data > skip ? std::min(data - skip, remaining) : 0;
        // The cast loses nothing, since wanted never exceeds the 32-bit length.
        piece.dataLength = static_cast<std::uint32_t>(wanted);
        remaining -= wanted;
        skip = 0;
        pieces.push_back(std::move(piece));
    }
}

// After a failure out may still hold the chunks that passed before the bad one, so it is usable
// only when this returns true.
bool CheckTransportMD5(std::string& out, const std::string& received, std::int32_t md5size)
{
    out.clear();
    const std::uint64_t c = ChunkSize(md5size);
    if (c == 0 || received.empty())
        return false;
    out.reserve(received.size());
    const std::uint64_t total = received.size();
    for (std::uint64_t at = 0; at < total;)
    {
        const std::uint64_t rest = total - at;
        if (rest < k_md5TextSize)
            return false;
        // Only the last chunk may be shorter than c; its text is the final 32 bytes received.
        const std::uint64_t dataLength = std::min(c, rest - k_md5TextSize);
        char text[k_md5TextSize + 1];
        std::memcpy(text, received.data() + at + dataLength, k_md5TextSize);
        text[k_md5TextSize] = '\0';
        std::uint8_t expected[MD5::k_digestSize] = {};
        String::ParseMD5Hex(expected, text);
        std::uint8_t actual[MD5::k_digestSize];
        Digest(received.data() + at, static_cast<std::uint32_t>(dataLength), actual);
        if (std::memcmp(expected, actual, sizeof actual) != 0)
            return false;
        out.append(received, at, dataLength);
        at += dataLength + k_md5TextSize;
    }
    return true;
}

} // namespace Varnholt::File::Transport
