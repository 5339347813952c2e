// Glue between the dispatcher's codec signatures and zlib, libbz2 and the
// LZMA SDK. zlib and the LZMA SDK take their working memory from the calling
// thread's compression arena.
#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/CompressionArena.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace Varnholt {
namespace {

// zlib hands its opaque pointer (the thread's arena) back to these.
voidpf ZlibAlloc(voidpf arena, uInt items, uInt size)
{
    return CompressionArena::Allocate(static_cast<CompressionArena::Arena*>(arena), items, size);
}

void ZlibFree(voidpf arena, voidpf address)
{
    CompressionArena::Free(static_cast<CompressionArena::Arena*>(arena), address);
}

// The SDK hands the allocator object back to its functions; it carries the
// thread's arena.
struct LzmaAllocator {
    ISzAlloc functions;
    CompressionArena::Arena* arena;
};

void* LzmaAlloc(void* allocator, size_t size)
{
    return CompressionArena::Allocate(static_cast<LzmaAllocator*>(allocator)->arena, 1, size);
}

void LzmaFree(void* allocator, void* address)
{
    CompressionArena::Free(static_cast<LzmaAllocator*>(allocator)->arena, address);
}

LzmaAllocator MakeLzmaAllocator()
{
    return LzmaAllocator{{LzmaAlloc, LzmaFree}, CompressionArena::Reset()};
}

// Small inputs get small windows: the window never needs to exceed the block.
int ZlibWindowBits(std::uint32_t srcLength)
{
    int bits = 8;
    std::uint32_t limit = 256;
    while (bits < 15 && srcLength > limit) {
        ++bits;
        limit <<= 1;
    }
    return bits;
}

int ZlibLevel(std::uint8_t parameter)
{
    switch (parameter) {
    case 1: return 9;
    case 2: return 1;
    default: return Z_DEFAULT_COMPRESSION;
    }
}

constexpr std::uint32_t kLzmaHeaderSize = 14;
constexpr std::uint32_t kLzmaMaxPropertyByte = 224;  // (4 * 5 + 4) * 9 + 8
constexpr std::uint32_t kLzmaMaxDictionary = 1u << 26;

}  // namespace

void ZlibCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  std::int32_t*, std::uint8_t parameter)
{
    z_stream stream{};
    stream.zalloc = ZlibAlloc;
    stream.zfree = ZlibFree;
    stream.opaque = CompressionArena::Reset();
    if (deflateInit2(&stream, ZlibLevel(parameter), Z_DEFLATED, ZlibWindowBits(srcLength), 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return;
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = srcLength;
    stream.next_out = dest;
    stream.avail_out = *length;
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END)
        *length = static_cast<std::uint32_t>(produced);
}

bool ZlibDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    z_stream stream{};
    stream.zalloc = ZlibAlloc;
    stream.zfree = ZlibFree;
    stream.opaque = CompressionArena::Reset();
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = srcLength;
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_out = dest;
    stream.avail_out = *length;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END)
        return false;
    *length = static_cast<std::uint32_t>(produced);
    return true;
}

void Bzip2Compress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                   std::int32_t*, std::uint8_t)
{
    unsigned int produced = *length;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(dest), &produced,
                                 const_cast<char*>(reinterpret_cast<const char*>(src)), srcLength, 9, 0, 0) == BZ_OK)
        *length = produced;
    else
        *length = srcLength;
}

bool Bzip2Decompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    unsigned int produced = *length;
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(dest), &produced,
                                   const_cast<char*>(reinterpret_cast<const char*>(src)), srcLength, 0, 0) != BZ_OK)
        return false;
    *length = produced;
    return true;
}

std::uint32_t LzmaDictionarySize(std::uint32_t srcLength)
{
    if (srcLength == 0)
        return 1;
    std::uint32_t size = 1;
    while (size <= srcLength && size < kLzmaMaxDictionary)
        size <<= 1;
    return size;
}

void LzmaCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  std::int32_t*, std::uint8_t)
{
    const std::uint32_t capacity = *length;
    LzmaAllocator allocator = MakeLzmaAllocator();
    ISzAlloc* alloc = &allocator.functions;
    if (capacity < kLzmaHeaderSize) {
        *length = srcLength;
        return;
    }
    CLzmaEncHandle encoder = LzmaEnc_Create(alloc);
    if (encoder == nullptr) {
        *length = srcLength;
        return;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = 2;
    props.dictSize = LzmaDictionarySize(srcLength);
    props.fb = 64;
    bool ok = LzmaEnc_SetProps(encoder, &props) == SZ_OK;
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (ok) {
        dest[0] = 0;
        ok = LzmaEnc_WriteProperties(encoder, dest + 1, &propsSize) == SZ_OK && propsSize == LZMA_PROPS_SIZE;
    }
    if (ok) {
        for (int i = 0; i < 8; ++i)
            dest[6 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(srcLength) >> (8 * i));
        SizeT streamLength = capacity - kLzmaHeaderSize;
        ok = LzmaEnc_MemEncode(encoder, dest + kLzmaHeaderSize, &streamLength, src, srcLength, 0, nullptr, alloc,
                               alloc) == SZ_OK &&
             streamLength <= capacity - kLzmaHeaderSize;
        if (ok)
            *length = kLzmaHeaderSize + static_cast<std::uint32_t>(streamLength);
    }
    LzmaEnc_Destroy(encoder, alloc, alloc);
    if (!ok)
        *length = srcLength;
}

bool LzmaDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    if (srcLength < kLzmaHeaderSize || src[0] != 0 || src[1] > kLzmaMaxPropertyByte)
        return false;
    LzmaAllocator allocator = MakeLzmaAllocator();
    SizeT produced = *length;
    SizeT consumed = srcLength - kLzmaHeaderSize;
    ELzmaStatus status;
    if (LzmaDecode(dest, &produced, src + kLzmaHeaderSize, &consumed, src + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                   &status, &allocator.functions) != SZ_OK)
        return false;
    *length = static_cast<std::uint32_t>(produced);
    return true;
}

}  // namespace Varnholt
