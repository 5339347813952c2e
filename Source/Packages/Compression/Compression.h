// Compression dispatcher: turns a block of bytes into its stored form and
// back. A stored block of uncompressed length U held in S bytes is either the
// data itself (S == U) or one method byte followed by the output of one codec
// or of a chain of two codecs (S < U).
#pragma once

#include <cstdint>

namespace Varnholt {

// Method bytes of a stored block.
enum : std::uint8_t {
    kCompMethodZlib = 0x02,         // zlib stream (RFC 1950)
    kCompMethodDCL = 0x08,          // DCL implode; decode only
    kCompMethodBzip2 = 0x10,        // bzip2
    kCompMethodLZMA = 0x12,         // LZMA with a 14-byte header
    kCompMethodSparse = 0x20,       // sparse zero-run coding
    kCompMethodSparseZlib = 0x22,   // sparse, then zlib
    kCompMethodSparseBzip2 = 0x30,  // sparse, then bzip2
};

// One entry of a compression list. The parameter matters to zlib alone:
// 1 selects level 9, 2 level 1, anything else zlib's default level.
struct QCompMethod {
    std::uint8_t method;
    std::uint8_t parameter;
};
static_assert(sizeof(QCompMethod) == 2, "QCompMethod is two bytes on disk and in lists");

// Codec signatures. A compression function takes the capacity in *length and
// reports its output length there; a step gains only when the reported length
// is smaller than the capacity it was given (a codec that gives up leaves it
// at the capacity). `aux` is set to 0 or left alone. A decompression function
// takes the capacity in *length, reports the produced length there and
// returns success.
using QCompCompressFunction = void (*)(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src,
                                       std::uint32_t srcLength, std::int32_t* aux, std::uint8_t parameter);
using QCompDecompressFunction = bool (*)(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src,
                                         std::uint32_t srcLength);

namespace System_QComp {

// Compresses `srcLength` bytes with the best of `count` methods. On entry
// *storedLength is the destination's capacity (at least srcLength); on return
// it is the stored length S. `needsChecksum` is false when the chosen method
// is zlib, bzip2 or LZMA (they carry their own integrity check) and true for a
// raw block and every other method. Source and destination may overlap.
// Returns false only for an unknown method byte in the list (error record
// with the method byte as code, source 4).
bool Compress(void* dest, std::uint32_t* storedLength, bool* needsChecksum, const void* src, std::uint32_t srcLength,
              std::uint32_t count, const QCompMethod* methods);

// Decompresses a stored block of `storedLength` bytes. On entry *length is
// the expected uncompressed length U (the capacity); on return the produced
// length. Fails when U < S, S == 0, the method byte is unknown (error record),
// a codec fails, or the output does not come out at exactly U bytes. Source
// and destination may be the same buffer.
bool Decompress(void* dest, std::uint32_t* length, const void* src, std::uint32_t storedLength);

// True for the method bytes the decompressor knows.
bool IsKnownMethod(std::uint8_t method);

}  // namespace System_QComp

}  // namespace Varnholt
