#include "System/Checksum/MD5.h"

#include <cstring>

namespace Varnholt::MD5 {

namespace {

// floor(|sin(i + 1)| x 2^32), the additive constants of the 64 steps.
constexpr std::uint32_t k_steps[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu, 0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u};

// Left rotations of each round, four per round.
constexpr unsigned k_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t RotateLeft(std::uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// The four rounds' functions, in the forms that need the fewest operations
// (equal to the textbook ones bit for bit).
struct RoundF {
    static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
};
struct RoundG {
    static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (d & (b ^ c)); }
};
struct RoundH {
    static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
};
struct RoundI {
    static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }
};

// One step: a = b + ((a + mix(b, c, d) + word + constant) <<< shift).
template <typename Round, unsigned shift>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t wordPlusConstant)
{
    a = b + RotateLeft(a + Round::Mix(b, c, d) + wordPlusConstant, shift);
}

// Steps 4q to 4q + 3 of a round, each turning the roles of a, b, c and d;
// step i takes word (first + stride * i) mod 16. Every index is a constant,
// so the compiler unrolls the rounds completely.
template <typename Round, unsigned round, unsigned first, unsigned stride, unsigned q>
inline void FourSteps(std::uint32_t v[4], const std::uint32_t x[16])
{
    constexpr unsigned i = 16 * round + 4 * q;
    constexpr unsigned w = first + stride * 4 * q;
    Step<Round, k_shifts[round][0]>(v[0], v[1], v[2], v[3], x[w % 16] + k_steps[i]);
    Step<Round, k_shifts[round][1]>(v[3], v[0], v[1], v[2], x[(w + stride) % 16] + k_steps[i + 1]);
    Step<Round, k_shifts[round][2]>(v[2], v[3], v[0], v[1], x[(w + 2 * stride) % 16] + k_steps[i + 2]);
    Step<Round, k_shifts[round][3]>(v[1], v[2], v[3], v[0], x[(w + 3 * stride) % 16] + k_steps[i + 3]);
}

template <typename Round, unsigned round, unsigned first, unsigned stride>
inline void Round16(std::uint32_t v[4], const std::uint32_t x[16])
{
    FourSteps<Round, round, first, stride, 0>(v, x);
    FourSteps<Round, round, first, stride, 1>(v, x);
    FourSteps<Round, round, first, stride, 2>(v, x);
    FourSteps<Round, round, first, stride, 3>(v, x);
}

// The compression function over one 64-byte block. The block's words are
// little-endian, read byte by byte, so its address needs no alignment.
void Transform(std::uint32_t state[4], const std::uint8_t* block)
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 | static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    }
    std::uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    Round16<RoundF, 0, 0, 1>(v, x);
    Round16<RoundG, 1, 1, 5>(v, x);
    Round16<RoundH, 2, 5, 3>(v, x);
    Round16<RoundI, 3, 0, 7>(v, x);
    for (int i = 0; i < 4; ++i)
        state[i] += v[i];
}

void EncodeLittleEndian(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

void Init(Context& context)
{
    context.bitCountLow = 0;
    context.bitCountHigh = 0;
    for (int i = 0; i < 4; ++i)
        context.state[i] = k_initialState[i];
}

void Update(Context& context, const void* data, std::uint32_t length)
{
    if (length == 0)
        return;
    const auto* input = static_cast<const std::uint8_t*>(data);
    std::uint32_t index = (context.bitCountLow >> 3) & 0x3Fu;
    const std::uint32_t bits = length << 3;
    context.bitCountLow += bits;
    if (context.bitCountLow < bits)
        ++context.bitCountHigh;
    context.bitCountHigh += length >> 29;

    const std::uint32_t partLength = 64 - index;
    std::uint32_t i = 0;
    if (length >= partLength) {
        std::memcpy(context.buffer + index, input, partLength);
        Transform(context.state, context.buffer);
        for (i = partLength; length - i >= 64; i += 64)
            Transform(context.state, input + i);
        index = 0;
    }
    std::memcpy(context.buffer + index, input + i, length - i);
}

void Final(Context& context, std::uint8_t digest[16])
{
    std::uint8_t bits[8];
    EncodeLittleEndian(bits, context.bitCountLow);
    EncodeLittleEndian(bits + 4, context.bitCountHigh);
    static const std::uint8_t k_padding[64] = {0x80};
    const std::uint32_t index = (context.bitCountLow >> 3) & 0x3Fu;
    const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(context, k_padding, padLength);
    Update(context, bits, 8);
    for (int i = 0; i < 4; ++i)
        EncodeLittleEndian(digest + 4 * i, context.state[i]);
}

}  // namespace Varnholt::MD5
