#include "Packages/Compression/Compression.h"

#include "Packages/Compression/Codecs.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

#include <cstring>

namespace Varnholt::System_QComp {
namespace {

// Scratch up to this size lives in the call's own storage.
constexpr std::uint32_t kInlineScratch = 16384;

struct Codec {
    std::uint8_t method;
    QCompCompressFunction compress;
    QCompDecompressFunction decompress;
};

constexpr Codec kSparse{kCompMethodSparse, SparseCompress, SparseDecompress};
constexpr Codec kZlib{kCompMethodZlib, ZlibCompress, ZlibDecompress};
constexpr Codec kDCL{kCompMethodDCL, DCLCompress, DCLDecompress};
constexpr Codec kBzip2{kCompMethodBzip2, Bzip2Compress, Bzip2Decompress};
constexpr Codec kLZMA{kCompMethodLZMA, LzmaCompress, LzmaDecompress};

// What each method byte is, said once: the codecs it stands for, in
// compression order, and whether its stored form checks itself (so that a
// block stored so needs no checksum of its own). A chain ends in a codec
// that checks itself but is not counted as self-checking: its first step's
// output is not covered.
struct Method {
    std::uint8_t method;
    const Codec* step[2];
    std::uint32_t count;
    bool ownIntegrityCheck;
};

constexpr Method k_methods[] = {
    // clang-format off
    {kCompMethodZlib, {&kZlib, nullptr}, 1, true},
    {kCompMethodDCL, {&kDCL, nullptr}, 1, false},
    {kCompMethodBzip2, {&kBzip2, nullptr}, 1, true},
    {kCompMethodLZMA, {&kLZMA, nullptr}, 1, true},
    {kCompMethodSparse, {&kSparse, nullptr}, 1, false},
    {kCompMethodSparseZlib, {&kSparse, &kZlib}, 2, false},
    {kCompMethodSparseBzip2, {&kSparse, &kBzip2}, 2, false},
    // clang-format on
};

// The table's row for a method byte, or null for an unknown one.
const Method* FindMethod(std::uint8_t method)
{
    for (const Method& row : k_methods)
        if (row.method == method)
            return &row;
    return nullptr;
}

bool Overlaps(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength)
{
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return aLength != 0 && bLength != 0 && x < y + bLength && y < x + aLength;
}

// Scratch inside the call's frame when small, from the core allocator above.
class Scratch {
public:
    explicit Scratch(std::uint64_t bytes)
    {
        if (bytes > kInlineScratch)
            m_heap = static_cast<std::uint8_t*>(Memory::Allocate(Memory::CheckedSize(bytes)));
    }
    ~Scratch() { Memory::Free(m_heap); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::uint8_t* Data() { return m_heap != nullptr ? m_heap : m_inline; }

private:
    std::uint8_t* m_heap = nullptr;
    alignas(16) std::uint8_t m_inline[kInlineScratch];
};

// Runs a method's steps over the source, the last one into target + 1 (behind
// the method byte), a chain's first one into `middle`. Each step has one byte
// less room than its input: a step that does not gain fails the method. True
// with the length the last step produced.
bool RunSteps(const Method* steps, std::uint8_t parameter, const std::uint8_t* source, std::uint32_t sourceLength,
              std::uint8_t* target, std::uint8_t* middle, std::uint32_t* produced)
{
    const std::uint8_t* input = source;
    std::uint32_t inputLength = sourceLength;
    for (std::uint32_t s = 0; s < steps->count; ++s) {
        const bool last = s + 1 == steps->count;
        std::uint8_t* output = last ? target + 1 : middle;
        const std::uint32_t capacity = inputLength - 1;
        std::uint32_t length = capacity;
        std::int32_t aux = 0;
        steps->step[s]->compress(output, &length, input, inputLength, &aux, parameter);
        if (length >= capacity)
            return false;
        input = output;
        inputLength = length;
    }
    *produced = inputLength;
    return true;
}

}  // namespace

bool IsKnownMethod(std::uint8_t method)
{
    return FindMethod(method) != nullptr;
}

bool Compress(void* destination, std::uint32_t* storedLength, bool* needsChecksum, const void* source,
              std::uint32_t srcLength, std::uint32_t count, const QCompMethod* methods)
{
    auto* dest = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    *needsChecksum = false;
    // The raw block must fit whatever happens.
    if (*storedLength < srcLength)
        return false;

    if (count == 0) {
        if (dest != src && srcLength != 0)
            std::memmove(dest, src, srcLength);
        *storedLength = srcLength;
        *needsChecksum = true;
        return true;
    }

    const bool overlap = Overlaps(dest, srcLength, src, srcLength);
    // A chain needs a buffer for its middle step (an unknown method is
    // refused below, before any scratch is used).
    bool chained = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Method* row = FindMethod(methods[i].method);
        if (!row || row->count == 2)
            chained = true;
    }
    const std::uint32_t slots = (count > 1 ? 1u : 0u) + (overlap ? 1u : 0u) + (chained ? 1u : 0u);
    Scratch scratch(static_cast<std::uint64_t>(slots) * srcLength);

    // Buffers an attempt may write into: the destination unless it overlaps
    // the source, then the scratch slots. Each holds srcLength bytes, enough
    // for any gaining result.
    std::uint8_t* buffers[4];
    std::uint32_t bufferCount = 0;
    if (!overlap)
        buffers[bufferCount++] = dest;
    for (std::uint32_t s = 0; s < slots; ++s)
        buffers[bufferCount++] = scratch.Data() + static_cast<std::size_t>(s) * srcLength;

    const std::uint8_t* best = src;
    std::uint32_t bestLength = srcLength;
    const Method* bestMethod = nullptr;  // null: stored raw

    for (std::uint32_t i = 0; i < count; ++i) {
        const Method* steps = FindMethod(methods[i].method);
        if (!steps) {
            Error::SetError(methods[i].method, "System_QComp::Compress - Unrecognized Compression Type",
                            Error::kSourceArchive);
            return false;
        }
        if (srcLength <= 1)
            continue;  // nothing can gain

        std::uint8_t* target = nullptr;
        std::uint8_t* middle = nullptr;
        for (std::uint32_t b = 0; b < bufferCount; ++b) {
            if (buffers[b] == best)
                continue;
            if (target == nullptr)
                target = buffers[b];
            else if (middle == nullptr)
                middle = buffers[b];
        }

        std::uint32_t inputLength = 0;
        if (!RunSteps(steps, methods[i].parameter, src, srcLength, target, middle, &inputLength))
            continue;
        if (inputLength < bestLength) {
            target[0] = methods[i].method;
            best = target;
            bestLength = inputLength + 1;
            bestMethod = steps;
        }
    }

    if (best != dest && bestLength != 0)
        std::memmove(dest, best, bestLength);
    *storedLength = bestLength;
    *needsChecksum = bestMethod == nullptr || !bestMethod->ownIntegrityCheck;
    return true;
}

bool Decompress(void* destination, std::uint32_t* length, const void* source, std::uint32_t storedLength)
{
    auto* dest = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    const std::uint32_t expected = *length;
    if (expected < storedLength || storedLength == 0)
        return false;
    if (storedLength == expected) {
        if (dest != src)
            std::memmove(dest, src, storedLength);
        return true;
    }

    const Method* steps = FindMethod(src[0]);
    if (!steps) {
        Error::SetError(src[0], "System_QComp::Decompress - Unrecognized Compression Type", Error::kSourceArchive);
        return false;
    }

    const std::uint8_t* input = src + 1;
    std::uint32_t inputLength = storedLength - 1;
    const bool needScratch = steps->count == 2 || Overlaps(dest, expected, input, inputLength);
    Scratch scratch(needScratch ? expected : 0);
    std::uint8_t* other = scratch.Data();

    // Decoding runs the steps in reverse; the last one should land in the
    // destination, and no step may write over its own input.
    for (std::uint32_t i = 0; i < steps->count; ++i) {
        const Codec* codec = steps->step[steps->count - 1 - i];
        std::uint8_t* output = (steps->count - i) % 2 == 1 ? dest : other;
        if (Overlaps(output, expected, input, inputLength))
            output = output == dest ? other : dest;
        std::uint32_t produced = expected;
        if (!codec->decompress(output, &produced, input, inputLength))
            return false;
        input = output;
        inputLength = produced;
    }
    // Every caller expects exactly the block's length; anything else would
    // hand out bytes that were never produced.
    if (inputLength != expected)
        return false;
    if (input != dest)
        std::memcpy(dest, input, inputLength);
    *length = inputLength;
    return true;
}

}  // namespace Varnholt::System_QComp
