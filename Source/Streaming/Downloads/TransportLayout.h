// The transport layout of a streamed file on its servers, and the mapping of a
// byte range of the file onto it.
//
// A transport cuts the file's data into chunks of md5size bytes (the last one
// shorter) and follows each chunk with its MD5 digest as 32 hexadecimal
// characters, so the transport file is (size + 32 x chunks) bytes. With a
// splitsize above 0 the transport file is cut into split files "URL.0",
// "URL.1", ... of splitsize data bytes each, that is of
// B = splitsize + (splitsize / md5size) x 32 transport bytes (B = splitsize
// without MD5 texts). The manifests refuse split sizes that are not a
// multiple of md5size, so every split file holds whole chunks.
//
// Sizes arrive as the manifest's signed numbers; 0 or less means "none" here
// (the manifests refuse negative ones before a download can see them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::File::Transport
{

constexpr std::uint32_t k_md5TextSize = 32;

// One request of a range download.
struct TransportPiece
{
    std::string url;
    std::uint64_t first = 0;      // first byte asked for, inclusive
    std::uint64_t last = 0;       // last byte asked for, inclusive
    std::uint32_t dataLength = 0; // file bytes this piece contributes to the caller's buffer
};

// Transport bytes of one split file (B above); 0 when the file is not split.
std::uint64_t TransportSplitBytes(std::int32_t splitsize, std::int32_t md5size);

// Widens the inclusive file range [first, last] to the transport bytes of the
// chunks holding it, from the start of the first chunk to the end of the last
// chunk's MD5 text, and returns the offset of the first wanted byte within
// its chunk's data. The end is clamped to the file's last chunk. Without MD5
// texts (md5size 0) the range maps to itself, cut at the file's end, and the
// offset is 0.
std::uint32_t MapRangeToTransport(std::uint64_t& first, std::uint64_t& last, std::int32_t md5size,
                                  std::uint64_t fileSize);

// The requests for the mapped transport range [first, last]: one per split
// file the range touches, each within its split file and counted from its
// start, or one against the URL itself when the file is not split. The data
// lengths add up to at most length: the first piece's data begins chunkOffset
// bytes into its checked data, every later piece's at 0.
void SplitTransportRange(const std::string& url, std::uint64_t first, std::uint64_t last,
                         std::uint32_t chunkOffset, std::int32_t splitsize, std::int32_t md5size,
                         std::uint32_t length, std::vector<TransportPiece>& pieces);

// Checks every chunk of received transport bytes (which begin at a chunk) and
// leaves their data, without the MD5 texts, in out. False for an empty text,
// a chunk whose digest differs from its text, and a tail too short to hold an
// MD5 text.
bool CheckTransportMD5(std::string& out, const std::string& received, std::int32_t md5size);

} // namespace Varnholt::File::Transport
