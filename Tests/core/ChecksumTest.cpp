/*
 * Checks CRC-32 and MD5 against published values, then checks that data fed in pieces gives the
 * result of a single call. The CRC carries its state in the return value, which goes back in as
 * the last argument of the next call. MD5 keeps its state in a context that passes through Init,
 * any number of Update calls and Final, in that order. Digest runs that sequence in one go and
 * serves as the reference for the split runs, with Hex making the results comparable as text.
 */
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace MD5 = Varnholt::MD5;

namespace {

const std::uint8_t* Bytes(const char* text)
{
    return reinterpret_cast<const std::uint8_t*>(text);
}

std::string Hex(const std::uint8_t digest[16])
{
    std::string text;
    // Room for two digits and the terminator. The zero padding in the format matters: byte 0x0c
    // must give "0c", or the text would be shorter than 32 characters.
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::string Digest(const void* data, std::uint32_t length)
{
    MD5::Context context;
    MD5::Init(context);
    MD5::Update(context, data, length);
    std::uint8_t digest[16];
    MD5::Final(context, digest);
    return Hex(digest);
}

TEST(ChecksumCRC32, PublishedCheckValueAndContinuation)
{
    EXPECT_EQ(Varnholt::CRC32::Compute(Bytes("123456789"), 9, 0), 0xCBF43926u);
    EXPECT_EQ(Varnholt::CRC32::Compute(Bytes(""), 0, 0), 0u);
    EXPECT_EQ(Varnholt::CRC32::Compute(Bytes("a"), 1, 0), 0xE8B7BE43u);

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::uint32_t whole = Varnholt::CRC32::Compute(data.data(), 1000, 0);
    // The end values make one of the two calls empty. At 1000 the second call gets no bytes and
    // must hand back the value passed in; at 0 the first call must return 0, the normal start
    // value.
    for (std::uint32_t split : {0u, 1u, 499u, 500u, 999u, 1000u}) {
        const std::uint32_t first = Varnholt::CRC32::Compute(data.data(), split, 0);
        EXPECT_EQ(Varnholt::CRC32::Compute(data.data() + split, 1000 - split, first), whole) << split;
    }
}

TEST(ChecksumMD5, Rfc1321TestSuite)
{
    const struct {
        const char* message;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The last two messages, 62 and 80 bytes long, need a second 64-byte block: the first because
    // its padding no longer fits, the second because of its data.
    for (const auto& vector : suite) {
        EXPECT_EQ(Digest(vector.message, static_cast<std::uint32_t>(std::strlen(vector.message))), vector.digest)
            << vector.message;
    }
}

TEST(ChecksumMD5, CallerInitialisedContextMatchesInit)
{
    // Callers may set the fields themselves instead of calling Init.
    MD5::Context context;
    // The two bit counts and the four state words are all that is set here. Any other field stays
    // uninitialised, so Update and Final must not depend on its starting value.
    context.bitCountLow = 0;
    context.bitCountHigh = 0;
    for (int i = 0; i < 4; ++i)
        context.state[i] = MD5::k_initialState[i];
    MD5::Update(context, "abc", 3);
    std::uint8_t digest[16];
    MD5::Final(context, digest);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ChecksumMD5, SplitAndUnalignedUpdatesGiveTheSameDigest)
{
    // 1280 bytes: the byte values 0-255 five times over.
    std::vector<std::uint8_t> data(1280);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);

    EXPECT_EQ(Digest(data.data(), 1280), "82829f1f3f2bb0f18b25f278e5bba8bd");

    // 3 then 61 bytes equals one update of 64.
    {
        MD5::Context context;
        MD5::Init(context);
        // The second call has to complete the block the first one began, 3 + 61 = 64, with nothing
        // left over.
        MD5::Update(context, data.data(), 3);
        MD5::Update(context, data.data() + 3, 61);
        std::uint8_t digest[16];
        MD5::Final(context, digest);
        EXPECT_EQ(Hex(digest), Digest(data.data(), 64));
    }

    // Any split into pieces, and data at odd addresses, give the same digest.
    // The lengths sit on both sides of the padding edges (55/56) and of the
    // block edges (63/64/65).
    for (std::uint32_t length : {55u, 56u, 57u, 63u, 64u, 65u, 127u, 128u, 129u, 1280u}) {
        const std::string expected = Digest(data.data(), length);
        // The last piece is cut to what remains: 55 bytes in pieces of 17 go in as 17, 17, 17 and
        // 4.
        for (std::uint32_t piece : {1u, 3u, 17u, 64u, 100u}) {
            MD5::Context context;
            MD5::Init(context);
            for (std::uint32_t at = 0; at < length; at += piece)
                MD5::Update(context, data.data() + at, std::min(piece, length - at));
            // An empty update must change nothing, even when the data so far ends exactly on a
            // block edge.
            MD5::Update(context, data.data(), 0);
            std::uint8_t digest[16];
            MD5::Final(context, digest);
            EXPECT_EQ(Hex(digest), expected) << length << " in pieces of " << piece;
        }
        // The vector's storage is aligned, so starting 1 to 3 bytes into it puts the data off any
        // four-byte boundary.
        for (std::size_t offset = 1; offset <= 3; ++offset) {
            std::vector<std::uint8_t> shifted(length + offset);
            std::memcpy(shifted.data() + offset, data.data(), length);
            EXPECT_EQ(Digest(shifted.data() + offset, length), expected) << length << "+" << offset;
        }
    }
}

}  // namespace
