// The single codecs behind the compression dispatcher, with the codec
// signatures of Compression.h. The dispatcher is the normal entry point; these
// are public for the sector reader (bare DCL streams of imploded members) and
// for tests.
#pragma once

#include <cstdint>

namespace Varnholt {

// Sparse zero-run codec (method 0x20). Stored form: u32 big-endian length,
// then control bytes: c >= 0x80 is a literal run of c - 0x7F bytes that follow,
// c < 0x80 a run of c + 3 zero bytes.
void SparseCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                    std::int32_t* aux, std::uint8_t parameter);
// Fails on input shorter than 5 bytes, a declared length above the capacity,
// a literal run cut off by the end of the input, or runs that do not cover
// the declared length exactly.
bool SparseDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);

// zlib (method 0x02). The parameter selects the level (1: 9, 2: 1, else default).
void ZlibCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  std::int32_t* aux, std::uint8_t parameter);
bool ZlibDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);

// bzip2 (method 0x10), block size 9.
void Bzip2Compress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                   std::int32_t* aux, std::uint8_t parameter);
bool Bzip2Decompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);

// LZMA (method 0x12). Codec output: 0x00, 5 property bytes, u64 LE length,
// then the stream.
void LzmaCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  std::int32_t* aux, std::uint8_t parameter);
bool LzmaDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);
// The dictionary size the LZMA encoder is given for an input of this length.
std::uint32_t LzmaDictionarySize(std::uint32_t srcLength);

// DCL implode (method 0x08): decode only. The compression function reports
// its input length, so the method never wins.
void DCLCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                 std::int32_t* aux, std::uint8_t parameter);

// Results of DCLExplode.
enum DCLResult : int {
    kDCLSuccess = 0,
    kDCLOutputRefused = 1,
    kDCLInputEnded = 2,
    kDCLBadLiteralCoding = -1,
    kDCLBadDictionary = -2,
    kDCLDistanceTooFar = -3,
};

// Returns the next piece of input in *piece and its length; 0 when there is none.
using DCLInputFunction = std::uint32_t (*)(void* context, const std::uint8_t** piece);
// Receives each full 4096-byte window and the final partial window; returns
// non-zero to stop.
using DCLOutputFunction = int (*)(void* context, const std::uint8_t* data, std::uint32_t length);

// Streaming DCL decoder. Returns a DCLResult.
int DCLExplode(DCLInputFunction input, void* inputContext, DCLOutputFunction output, void* outputContext);

// Decodes a whole bare DCL stream held in memory into dest (capacity in
// *length, produced length on return). Output beyond the capacity is refused.
// dest may overlap src: the output is then staged so that it never overwrites
// input not yet read. Returns true only for result 0.
bool DCLDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);
// The same, answering the DCLResult.
int DCLDecompressResult(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength);

}  // namespace Varnholt
