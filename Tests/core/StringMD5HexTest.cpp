// ParseMD5Hex: exactly 32 characters become 16 bytes; anything else leaves
// the caller's digest as it was.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/String/String.h"

using Varnholt::String::ParseMD5Hex;

namespace
{

struct Case
{
    const char* name;
    const char* text;
    bool parsed;
    uint8_t first; // out[0] when parsed
    uint8_t last;  // out[15] when parsed
};

TEST(ParseMD5Hex, ParsesExactly32CharactersAndOtherwiseLeavesTheDigest)
{
    // The first and last bytes show that the whole text was read. In the non-hex row "zz" gives
    // 0x00 and the final "x1" gives 0x01: a bad character counts as 0 and does not cause a
    // refusal.
    const Case cases[] = {
        {"lower case", "0123456789abcdef0123456789abcdef", true, 0x01, 0xef},
        {"upper case", "FEDCBA9876543210FEDCBA9876543210", true, 0xfe, 0x10},
        {"mixed case", "aBcD000000000000000000000000eFfF", true, 0xab, 0xff},
        {"non-hex characters count as 0", "zz0g000000000000000000000000 -x1", true, 0x00, 0x01},
        {"31 characters", "0123456789abcdef0123456789abcde", false, 0, 0},
        {"33 characters", "0123456789abcdef0123456789abcdef0", false, 0, 0},
        {"empty", "", false, 0, 0},
        {"null", nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16];
        // The fill value differs from the results expected in the parsed rows, so an untouched
        // digest can be told from a written one.
        std::memset(out, 0x5a, sizeof out);
        ParseMD5Hex(out, c.text);
        if (c.parsed) {
            EXPECT_EQ(out[0], c.first);
            EXPECT_EQ(out[15], c.last);
        } else {
            // All 16 bytes are checked, since a parser that noticed the wrong length late would
            // already have changed some.
            for (uint8_t byte : out) EXPECT_EQ(byte, 0x5a);
        }
    }
}

TEST(ParseMD5Hex, TheFirstCharacterOfEachPairIsTheHighNibble)
{
    uint8_t out[16] = {};
    ParseMD5Hex(out, "d41d8cd98f00b204e9800998ecf8427e");
    // The pair "d4" must become 0xd4; with the nibbles swapped it would be 0x4d.
    const uint8_t expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                  0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);
}

} // namespace
