// SHA-1 against the FIPS 180-1 vectors and lengths around the padding
// boundaries, and the one-call MD5 against RFC 1321.
#include "Packages/Crypto/SHA1.h"
#include "Packages/Crypto/MD5Digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Two uppercase digits per byte, zero-padded, so 0x09 becomes "09" and the text can be compared
// directly with the expected constants. The buffer holds the two digits and the terminating null.
std::string Hex(const std::uint8_t* bytes, std::uint32_t length)
{
    std::string text;
    char pair[3];
    for (std::uint32_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Sha1Of(const std::string& message)
{
    std::uint8_t digest[Varnholt::SHA1::k_digestLength];
    Varnholt::SHA1::Digest(digest, message.data(), std::uint32_t(message.size()));
    return Hex(digest, sizeof digest);
}

TEST(Sha1Test, FipsVectors)
{
    EXPECT_EQ(Sha1Of("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(Sha1Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    EXPECT_EQ(Sha1Of(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Sha1Test, MillionAInPiecesAndAtOnce)
{
    const std::string expected = "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F";
    const std::string million(1000000, 'a');
    EXPECT_EQ(Sha1Of(million), expected);

    // Pieces that never line up with the 64-byte blocks.
    Varnholt::SHA1::Context context;
    std::uint32_t done = 0;
    // The sizes run 1, 4, 13, 40, 121, 364, 93, 280 and so on. The modulo and the + 1 keep each
    // between 1 and 1000, so the loop advances on every pass.
    for (std::uint32_t piece = 1; done < million.size(); piece = piece * 3 % 1000 + 1) {
        // Clips the last piece to the bytes left, so done stops exactly at one million.
        const std::uint32_t count = std::min<std::uint32_t>(piece, std::uint32_t(million.size()) - done);
        // Init is not called first: the digest only matches if constructing a Context already
        // leaves it ready for data.
        Varnholt::SHA1::Update(context, million.data() + done, count);
        done += count;
    }
    std::uint8_t digest[20];
    Varnholt::SHA1::Final(context, digest);
    EXPECT_EQ(Hex(digest, 20), expected);
}

TEST(Sha1Test, LengthsAroundThePaddingBoundary)
{
    // 55 bytes still take the length in the same block, 56 need another one.
    struct Case {
        std::uint32_t length;
        const char* digest;
    };
    // 119 and 120 repeat the boundary one block later: 119 data bytes, the 0x80 marker and the 8
    // length bytes make 128, two full blocks, while 120 spills into a third.
    const Case cases[] = {
        {55, "C1C8BBDC22796E28C0E15163D20899B65621D65A"},  {56, "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {63, "03F09F5B158A7A8CDAD920BDDC29B81C18A551F5"},  {64, "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
        {65, "11655326C708D70319BE2610E8A57D9A5B959D3B"},  {119, "EE971065AAA017E0632A8CA6C77BB3BF8B1DFC56"},
        {120, "F34C1488385346A55709BA056DDD08280DD4C6D6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha1Of(std::string(c.length, 'a')), c.digest) << c.length << " bytes";
}

TEST(Sha1Test, UnalignedDataAndInitStartOver)
{
    // The three leading bytes only shift the start address. The hashed part is the values 0 to 255
    // five times over.
    std::vector<std::uint8_t> bytes(256 * 5 + 3);
    for (std::size_t i = 0; i < bytes.size() - 3; ++i)
        bytes[i + 3] = std::uint8_t(i);
    std::uint8_t digest[20];
    Varnholt::SHA1::Digest(digest, bytes.data() + 3, 256 * 5);  // not 4-byte aligned
    EXPECT_EQ(Hex(digest, 20), "E37A04CB2353309F5CFF4EE036CFB91A5E31CEFD");

    Varnholt::SHA1::Context context;
    Varnholt::SHA1::Update(context, "something else", 14);
    // The 14 bytes fed before this are less than a block. Init has to drop both them and their
    // share of the message length, or the result would not be that of "abc".
    Varnholt::SHA1::Init(context);
    Varnholt::SHA1::Update(context, "abc", 3);
    // An empty update with a null pointer must leave the digest unchanged.
    Varnholt::SHA1::Update(context, nullptr, 0);
    Varnholt::SHA1::Final(context, digest);
    EXPECT_EQ(Hex(digest, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Sha1Test, TransformOfOnePaddedBlock)
{
    // "abc" padded by hand into one block gives the FIPS digest directly.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The length is a big-endian 64-bit field in bytes 56 to 63. 3 × 8 = 24 fits in its last byte.
    block[63] = 24;  // message length in bits
    std::uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    Varnholt::SHA1::Transform(state, block);
    EXPECT_EQ(state[0], 0xA9993E36u);
    EXPECT_EQ(state[4], 0x9CD0D89Du);
}

TEST(Md5DigestTest, RfcVectors)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    // The last message has 80 bytes, so it also covers input longer than one 64-byte block.
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        std::uint8_t digest[16];
        Varnholt::MD5::Digest(digest, c.message, std::uint32_t(std::string(c.message).size()));
        EXPECT_EQ(Hex(digest, 16), c.digest) << '"' << c.message << '"';
    }
}

}  // namespace
