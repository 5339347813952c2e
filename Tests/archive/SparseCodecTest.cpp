/*
 * Checks a codec that shortens runs of zero bytes, against fixed encodings, capacity limits,
 * malformed input and generated data. The encoded form is a big-endian 32-bit length followed by
 * runs. A control byte with the top bit set is followed by (low seven bits + 1) literal bytes;
 * with the top bit clear it stands for (value + 3) zeros. The tests reach the codec through Encode
 * and Decode, which turn its in/out length parameter into an empty vector or false on failure.
 */
#include "Packages/Compression/Codecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Repeat(std::uint8_t value, std::size_t count)
{
    return Bytes(count, value);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Most significant byte first: 1000 gives 00 00 03 E8.
Bytes Header(std::uint32_t length)
{
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Values stay within 1 to 255, so the encoder finds no zero run in them. Counting(2, 7 + 128)
// continues Counting(128, 7) without a break, which lets an expected encoding be assembled from
// pieces.
Bytes Counting(std::size_t count, std::uint8_t first)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(1 + (first + i) % 255);  // never zero
    return out;
}

// Encodes with a generous capacity; an empty result means the encoder gave up.
Bytes Encode(const Bytes& input, std::uint32_t capacity)
{
    Bytes out(capacity + 16, 0xEE);
    std::uint32_t length = capacity;
    std::int32_t aux = 0;
    SparseCompress(out.data(), &length, input.data(), static_cast<std::uint32_t>(input.size()), &aux, 0);
    // A length left at the capacity is the sign of giving up, so a usable result is always shorter
    // than the capacity.
    if (length == capacity)
        return {};
    // Nothing may be written at or beyond the capacity.
    for (std::size_t i = capacity; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "write past capacity at " << i;
    out.resize(length);
    return out;
}

// The capacity goes in through length and the decoded size comes back. The 0xEE fill makes bytes
// the decoder failed to write show up in the comparison.
bool Decode(const Bytes& stored, std::uint32_t capacity, Bytes* out)
{
    out->assign(capacity, 0xEE);
    std::uint32_t length = capacity;
    if (!SparseDecompress(out->data(), &length, stored.data(), static_cast<std::uint32_t>(stored.size())))
        return false;
    out->resize(length);
    return true;
}

struct SparseVector {
    const char* name;
    Bytes input;
    Bytes encoded;
};

TEST(SparseCodec, EncodesTheReferenceVectors)
{
    const Bytes literal129 = Counting(129, 0);
    // 1000 zeros are seven runs of 0x7F (130 each, 910 together) and 0x57 for the last 90. 131
    // zeros split as 3 + 128, because 130 would leave a single zero, below the minimum run of 3. A
    // tail of one to three bytes may use a maximum-length control byte, 0x7F or 0xFF, that claims
    // more than is left.
    const std::vector<SparseVector> vectors = {
        {"five literals", {0x41, 0x42, 0x43, 0x44, 0x45}, {0, 0, 0, 5, 0x84, 0x41, 0x42, 0x43, 0x44, 0x45}},
        {"literal then short zero tail", {0x41, 0x42, 0, 0}, {0, 0, 0, 4, 0x81, 0x41, 0x42, 0x7F}},
        {"1000 zeros", Repeat(0, 1000), Concat({{0, 0, 0x03, 0xE8}, Repeat(0x7F, 7), {0x57}})},
        {"four zeros", {0, 0, 0, 0}, {0, 0, 0, 4, 0x01}},
        {"three literals as tail", {0x41, 0x42, 0x43}, {0, 0, 0, 3, 0xFF, 0x41, 0x42, 0x43}},
        {"literal part of 129", literal129,
         Concat({Header(129), {0x80, literal129[0], 0xFF}, Bytes(literal129.begin() + 1, literal129.end())})},
        {"zero part of 131", Repeat(0, 131), Concat({Header(131), {0x00, 0x7D}})},
        {"zero part of 134", Repeat(0, 134), Concat({Header(134), {0x7F, 0x01}})},
        {"short zero runs stay literal", {0x41, 0, 0, 0x42, 0, 0, 0, 0}, {0, 0, 0, 8, 0x83, 0x41, 0, 0, 0x42, 0x01}},
        {"zero tail of three", {0x41, 0x42, 0x43, 0x44, 0, 0, 0}, {0, 0, 0, 7, 0x83, 0x41, 0x42, 0x43, 0x44, 0x00}},
        {"mixed tail", {0, 0, 0, 0, 0, 0x41, 0}, {0, 0, 0, 7, 0x02, 0xFF, 0x41, 0}},
        {"literal of 130 splits 128 + 2", Counting(130, 7),
         Concat({Header(130), {0xFF}, Counting(128, 7), {0x81}, Counting(2, 7 + 128)})},
    };
    for (const SparseVector& v : vectors) {
        SCOPED_TRACE(v.name);
        const Bytes encoded = Encode(v.input, 4096);
        EXPECT_EQ(encoded, v.encoded);
        Bytes decoded;
        // The capacity is exactly the original size, so the decoder has to succeed without spare
        // room.
        ASSERT_TRUE(Decode(encoded, static_cast<std::uint32_t>(v.input.size()), &decoded));
        EXPECT_EQ(decoded, v.input);
    }
}

TEST(SparseCodec, EncoderGivesUpWhenOutputWouldReachCapacity)
{
    const Bytes five = {0x41, 0x42, 0x43, 0x44, 0x45};  // encodes to 10 bytes
    // Four header bytes, one control byte and five literals make 10. A capacity of 10 must still
    // fail and 11 is the first that works.
    for (std::uint32_t capacity : {0u, 1u, 4u, 5u, 9u, 10u})
        EXPECT_TRUE(Encode(five, capacity).empty()) << "capacity " << capacity;
    EXPECT_EQ(Encode(five, 11).size(), 10u);

    // Zero runs and the tail obey the same rule: 1000 zeros take 12 bytes.
    EXPECT_TRUE(Encode(Repeat(0, 1000), 12).empty());
    EXPECT_EQ(Encode(Repeat(0, 1000), 13).size(), 12u);
}

TEST(SparseCodec, DecoderRejectsMalformedInput)
{
    Bytes out;
    struct Case {
        const char* name;
        Bytes stored;
        std::uint32_t capacity;
    };
    // Each entry breaks one rule. In the second, 0x7F could fill all nine bytes, so only the
    // capacity of 8 is exceeded; in the fourth, 0x01 yields 4 zeros of the declared 10.
    const std::vector<Case> cases = {
        {"shorter than five bytes", {0, 0, 0, 0}, 16},
        {"declared length above capacity", {0, 0, 0, 9, 0x7F}, 8},
        {"literal cut off by end of input", {0, 0, 0, 4, 0x83, 0x41, 0x42}, 4},
        {"runs stop short of the declared length", {0, 0, 0, 10, 0x01}, 10},
        {"literal stops short of the declared length", {0, 0, 0, 2, 0x80, 0x41}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decode(c.stored, c.capacity, &out));
    }
}

TEST(SparseCodec, DecoderClipsRunsToTheDeclaredLength)
{
    Bytes out;
    // A literal run longer than what is left is clipped before its bytes are
    // checked against the input, so the encoder's 0xFF tail decodes.
    ASSERT_TRUE(Decode({0, 0, 0, 2, 0xFF, 0x41, 0x42}, 2, &out));
    EXPECT_EQ(out, (Bytes{0x41, 0x42}));
    // Runs after the declared length is reached produce nothing.
    ASSERT_TRUE(Decode({0, 0, 0, 3, 0x7F, 0x7F, 0x80}, 3, &out));
    EXPECT_EQ(out, Repeat(0, 3));
}

TEST(SparseCodec, RoundTripsGeneratedData)
{
    // The fixed seed gives the same inputs on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = 1 + random() % 2000;
        Bytes input(size);
        // Runs of zeros and literals of random lengths around the split points.
        std::size_t i = 0;
        while (i < size) {
            // Lengths of 1 to 140 reach past both run limits, 128 literals and 130 zeros.
            const std::size_t run = 1 + random() % 140;
            const bool zero = random() % 2 == 0;
            for (std::size_t k = 0; k < run && i < size; ++k, ++i)
                input[i] = zero ? 0 : static_cast<std::uint8_t>(random() % 3);  // some stray zeros
        }
        SCOPED_TRACE(round);
        const Bytes encoded = Encode(input, static_cast<std::uint32_t>(size * 2 + 16));
        ASSERT_FALSE(encoded.empty());
        Bytes decoded;
        ASSERT_TRUE(Decode(encoded, static_cast<std::uint32_t>(size), &decoded));
        EXPECT_EQ(decoded, input);
    }
}

}  // namespace
