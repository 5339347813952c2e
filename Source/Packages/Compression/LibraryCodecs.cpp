// Glue between the dispatcher's codec signatures and zlib, libdeflate,
// libbz2 and the LZMA SDK. zlib and the LZMA SDK take their working memory
// from the calling thread's compression arena.
//
// Method 0x02 blocks are whole buffers in the zlib format. libdeflate codes
// whole buffers several times faster than zlib's streams, so it does the
// work; zlib stays as the fallback when libdeflate cannot have its memory.
// Either library reads what the other writes.
#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/CompressionArena.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <new>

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

// zlib's default level is 6.
int ZlibLevel(std::uint8_t parameter)
{
    switch (parameter) {
    case 1: return 9;
    case 2: return 1;
    default: return 6;
    }
}

// The calling thread's libdeflate objects, made on first use (a compressor
// per level) and freed with the thread's other thread-local values. They
// live under a thread-local key, as the arena does, so that a thread that
// compresses while the program shuts down (the archive library writes back
// its archives then) gets a fresh set instead of a freed one.
class DeflateObjects {
public:
    DeflateObjects() = default;
    DeflateObjects(const DeflateObjects&) = delete;
    DeflateObjects& operator=(const DeflateObjects&) = delete;
    ~DeflateObjects()
    {
        for (libdeflate_compressor* compressor : m_compressors)
            if (compressor)
                libdeflate_free_compressor(compressor);
        if (m_decompressor)
            libdeflate_free_decompressor(m_decompressor);
    }

    // Null when libdeflate cannot have its memory.
    libdeflate_compressor* Compressor(int level)
    {
        libdeflate_compressor*& slot = m_compressors[level];
        if (!slot)
            slot = libdeflate_alloc_compressor(level);
        return slot;
    }
    libdeflate_decompressor* Decompressor()
    {
        if (!m_decompressor)
            m_decompressor = libdeflate_alloc_decompressor();
        return m_decompressor;
    }

private:
    libdeflate_compressor* m_compressors[10] = {};
    libdeflate_decompressor* m_decompressor = nullptr;
};

ThreadLocalStorage::Key g_deflateKey;

void* CreateDeflateObjects(void*)
{
    return new (Memory::Allocate(sizeof(DeflateObjects))) DeflateObjects();
}

void DestroyDeflateObjects(void* value)
{
    static_cast<DeflateObjects*>(value)->~DeflateObjects();
    Memory::Free(value);
}

// Null when no thread-local key can be had (zlib then does the work).
DeflateObjects* ThreadDeflateObjects()
{
    return static_cast<DeflateObjects*>(
        ThreadLocalStorage::GetOrCreate(&g_deflateKey, CreateDeflateObjects, nullptr, DestroyDeflateObjects));
}

constexpr std::uint32_t kZlibHeaderSize = 2;
constexpr std::uint32_t kZlibTrailerSize = 4;

// The zlib header zlib itself writes for this window and level: CMF with the
// window bits, FLG with the level class and the check bits (no dictionary).
void StoreZlibHeader(std::uint8_t* dest, int windowBits, int level)
{
    const int cmf = ((windowBits - 8) << 4) | Z_DEFLATED;
    const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    int flg = levelClass << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    dest[0] = static_cast<std::uint8_t>(cmf);
    dest[1] = static_cast<std::uint8_t>(flg);
}

// zlib raises a window of 8 bits to 9; the header says what it uses.
int ZlibHeaderWindowBits(std::uint32_t srcLength)
{
    const int bits = ZlibWindowBits(srcLength);
    return bits == 8 ? 9 : bits;
}

// One block in the zlib format through libdeflate: the header zlib would
// write, the raw deflate data, the Adler-32 of the input. The raw data never
// reaches further back than the block is long, so the small window the
// header names holds every distance. False when it does not fit or
// libdeflate has no compressor.
bool DeflateBlock(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  int level)
{
    if (*length < kZlibHeaderSize + kZlibTrailerSize)
        return false;
    DeflateObjects* objects = ThreadDeflateObjects();
    libdeflate_compressor* compressor = objects ? objects->Compressor(level) : nullptr;
    if (!compressor)
        return false;
    const std::size_t raw = libdeflate_deflate_compress(compressor, src, srcLength, dest + kZlibHeaderSize,
                                                        *length - kZlibHeaderSize - kZlibTrailerSize);
    if (raw == 0)
        return true;  // does not fit: no gain, as a full zlib stream
    StoreZlibHeader(dest, ZlibHeaderWindowBits(srcLength), level);
    const std::uint32_t adler = libdeflate_adler32(1, src, srcLength);
    std::uint8_t* trailer = dest + kZlibHeaderSize + raw;
    trailer[0] = static_cast<std::uint8_t>(adler >> 24);
    trailer[1] = static_cast<std::uint8_t>(adler >> 16);
    trailer[2] = static_cast<std::uint8_t>(adler >> 8);
    trailer[3] = static_cast<std::uint8_t>(adler);
    *length = static_cast<std::uint32_t>(kZlibHeaderSize + raw + kZlibTrailerSize);
    return true;
}

constexpr std::uint32_t kLzmaHeaderSize = 14;
constexpr std::uint32_t kLzmaMaxPropertyByte = 224;  // (4 * 5 + 4) * 9 + 8
constexpr std::uint32_t kLzmaMaxDictionary = 1u << 26;

}  // namespace

void ZlibCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                  std::int32_t*, std::uint8_t parameter)
{
    if (DeflateBlock(dest, length, src, srcLength, ZlibLevel(parameter)))
        return;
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
    DeflateObjects* objects = ThreadDeflateObjects();
    if (libdeflate_decompressor* decompressor = objects ? objects->Decompressor() : nullptr) {
        // Bytes after the end of the stream are left alone, as inflate does.
        std::size_t consumed = 0;
        std::size_t produced = 0;
        if (libdeflate_zlib_decompress_ex(decompressor, src, srcLength, dest, *length, &consumed, &produced) !=
            LIBDEFLATE_SUCCESS)
            return false;
        *length = static_cast<std::uint32_t>(produced);
        return true;
    }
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
