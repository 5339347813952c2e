#include "Packages/Crypto/SHA1.h"

#include <cstring>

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

void Transform(std::uint32_t state[5], const std::uint8_t block[k_blockLength])
{
    std::uint32_t w[80];
    for (unsigned t = 0; t < 16; ++t)
        w[t] = LoadBigEndian(block + 4 * t);
    for (unsigned t = 16; t < 80; ++t)
        w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (unsigned t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + k;
        // The schedule word has served its round; it is not kept.
        static_cast<volatile std::uint32_t&>(w[t]) = 0;
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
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
    // Transform reads its block byte by byte, so caller data of any
    // alignment is processed in place.
    while (length >= k_blockLength) {
        Transform(context.state, bytes);
        bytes += k_blockLength;
        length -= k_blockLength;
    }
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
