#include "Packages/Crypto/SHA1.h"

#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace Varnholt::SHA1 {

namespace {

inline std::uint32_t RotateLeft(std::uint32_t value, unsigned bits)
{
    return (value << bits) | (value >> (32u - bits));
}

inline std::uint32_t LoadBigEndian(const std::uint8_t* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

inline void StoreBigEndian(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = std::uint8_t(value >> 24);
    bytes[1] = std::uint8_t(value >> 16);
    bytes[2] = std::uint8_t(value >> 8);
    bytes[3] = std::uint8_t(value);
}

// Adds a byte count to the 64-bit bit count kept in two words.
void AddToCount(Context& context, std::uint32_t byteCount)
{
    const std::uint64_t count = (std::uint64_t(context.countHigh) << 32) | context.countLow;
    const std::uint64_t added = count + (std::uint64_t(byteCount) << 3);
    context.countLow = std::uint32_t(added);
    context.countHigh = std::uint32_t(added >> 32);
}

}  // namespace

void Init(Context& context)
{
    context = Context{};
}

namespace {

// One round of the portable rounds: f is the round's function of b, c, d.
#define VARNHOLT_SHA1_ROUND(f, k, w)                                                                                   \
    do {                                                                                                               \
        const std::uint32_t temp = RotateLeft(a, 5) + (f) + e + (w) + (k);                                             \
        e = d;                                                                                                         \
        d = c;                                                                                                         \
        c = RotateLeft(b, 30);                                                                                         \
        b = a;                                                                                                         \
        a = temp;                                                                                                      \
    } while (0)

// The rounds in plain C++: the schedule is a ring of 16 words, each round
// computing the one it needs, with a loop per round function so that no
// round tests which function it has.
void TransformPortable(std::uint32_t state[5], const std::uint8_t* block)
{
    std::uint32_t w[16];
    for (unsigned t = 0; t < 16; ++t)
        w[t] = LoadBigEndian(block + 4 * t);
    auto next = [&w](unsigned t) {
        const std::uint32_t word = RotateLeft(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = word;
        return word;
    };

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    unsigned t = 0;
    for (; t < 16; ++t)
        VARNHOLT_SHA1_ROUND((b & c) | (~b & d), 0x5A827999u, w[t]);
    for (; t < 20; ++t)
        VARNHOLT_SHA1_ROUND((b & c) | (~b & d), 0x5A827999u, next(t));
    for (; t < 40; ++t)
        VARNHOLT_SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1u, next(t));
    for (; t < 60; ++t)
        VARNHOLT_SHA1_ROUND((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, next(t));
    for (; t < 80; ++t)
        VARNHOLT_SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6u, next(t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The schedule has served its block; it is not kept.
    for (std::uint32_t& word : w)
        static_cast<volatile std::uint32_t&>(word) = 0;
}

#undef VARNHOLT_SHA1_ROUND

#if defined(__x86_64__)

// Whether the processor has the SHA extensions (and the SSSE3 and SSE4.1
// shuffles and extracts the rounds below need).
bool HasShaInstructions()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return ssse3 && sse41 && (ebx & (1u << 29)) != 0;
}

// Four rounds of group G (rounds 4G to 4G+3) with the processor's SHA
// instructions, and the schedule work for the groups after it: message
// register G % 4 feeds these rounds, and the others are advanced toward the
// groups G + 1 to G + 3 that will use them.
template <int G>
__attribute__((target("sha,ssse3,sse4.1"))) inline void ShaGroup(__m128i& abcd, __m128i e[2], __m128i message[4])
{
    __m128i& current = message[G % 4];
    e[G % 2] = G == 0 ? _mm_add_epi32(e[0], current) : _mm_sha1nexte_epu32(e[G % 2], current);
    e[(G + 1) % 2] = abcd;
    if constexpr (G >= 3 && G <= 18)
        message[(G + 1) % 4] = _mm_sha1msg2_epu32(message[(G + 1) % 4], current);
    abcd = _mm_sha1rnds4_epu32(abcd, e[G % 2], G / 5);
    if constexpr (G >= 1 && G <= 16)
        message[(G + 3) % 4] = _mm_sha1msg1_epu32(message[(G + 3) % 4], current);
    if constexpr (G >= 2 && G <= 17)
        message[(G + 2) % 4] = _mm_xor_si128(message[(G + 2) % 4], current);
}

template <int... G>
__attribute__((target("sha,ssse3,sse4.1"))) inline void ShaGroups(__m128i& abcd, __m128i e[2], __m128i message[4],
                                                                  std::integer_sequence<int, G...>)
{
    (ShaGroup<G>(abcd, e, message), ...);
}

__attribute__((target("sha,ssse3,sse4.1"))) void TransformSha(std::uint32_t state[5], const std::uint8_t* blocks,
                                                              std::size_t count)
{
    // The words of a block are big-endian; the shuffle reverses all 16 bytes.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count != 0; --count, blocks += k_blockLength) {
        const __m128i savedAbcd = abcd;
        const __m128i savedE = e0;
        __m128i message[4];
        for (int i = 0; i < 4; ++i)
            message[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), reverse);
        __m128i e[2] = {e0, _mm_setzero_si128()};
        ShaGroups(abcd, e, message, std::make_integer_sequence<int, 20>());
        e0 = _mm_sha1nexte_epu32(e[0], savedE);
        abcd = _mm_add_epi32(abcd, savedAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif

// Runs the compression function on count consecutive blocks, with the
// processor's SHA instructions where it has them: hashing a whole signed
// archive before an install is a wait the player sees.
void TransformBlocks(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count)
{
#if defined(__x86_64__)
    static const bool hasSha = HasShaInstructions();
    if (hasSha) {
        TransformSha(state, blocks, count);
        return;
    }
#endif
    for (; count != 0; --count, blocks += k_blockLength)
        TransformPortable(state, blocks);
}

}  // namespace

void Transform(std::uint32_t state[5], const std::uint8_t block[k_blockLength])
{
    TransformBlocks(state, block, 1);
}

void Update(Context& context, const void* data, std::uint32_t length)
{
    if (length == 0)
        return;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t used = (context.countLow >> 3) & (k_blockLength - 1);
    AddToCount(context, length);

    if (used != 0) {
        const std::uint32_t room = k_blockLength - used;
        if (length < room) {
            std::memcpy(context.block + used, bytes, length);
            return;
        }
        std::memcpy(context.block + used, bytes, room);
        Transform(context.state, context.block);
        bytes += room;
        length -= room;
    }
    // The rounds read their blocks with unaligned loads, so caller data of
    // any alignment is processed in place.
    const std::uint32_t whole = length / k_blockLength;
    TransformBlocks(context.state, bytes, whole);
    bytes += std::size_t(whole) * k_blockLength;
    length -= whole * k_blockLength;
    if (length != 0)
        std::memcpy(context.block, bytes, length);
}

void Final(Context& context, std::uint8_t digest[k_digestLength])
{
    std::uint8_t lengthBytes[8];
    StoreBigEndian(lengthBytes, context.countHigh);
    StoreBigEndian(lengthBytes + 4, context.countLow);

    // 0x80, then zeros up to 56 bytes into a block, then the 64-bit length.
    static const std::uint8_t padding[k_blockLength] = {0x80};
    const std::uint32_t used = (context.countLow >> 3) & (k_blockLength - 1);
    const std::uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(context, padding, padLength);
    Update(context, lengthBytes, 8);

    for (unsigned i = 0; i < 5; ++i)
        StoreBigEndian(digest + 4 * i, context.state[i]);
}

void Digest(std::uint8_t digest[k_digestLength], const void* data, std::uint32_t length)
{
    Context context;
    Update(context, data, length);
    Final(context, digest);
}

}  // namespace Varnholt::SHA1
