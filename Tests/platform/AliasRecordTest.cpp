/*
 * Turns absolute paths into a binary alias record and back, and checks the UTF-8 rules on their
 * own. The byte vector filled by MakeAliasRecord is handed to DecodeAliasRecord, which yields the
 * path, and to ResolveAliasRecord, which also wants the target to exist.
 */
#include "Platform/AliasRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TempFolder.h"

namespace {

using namespace Varnholt::Platform;

TEST(AliasRecord, TheMakerWritesTheLayoutAndRefusesWhatCannotBeReadBack)
{
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(MakeAliasRecord("/ab", bytes));
    // A 12-byte header precedes the path: four tag bytes, then two four-byte numbers, low byte
    // first. The second is the path length, 3 for "/ab".
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'V', 'A', 'L', 'R', 1, 0, 0, 0, 3, 0, 0, 0, '/', 'a', 'b'}));

    const std::vector<uint8_t> untouched = bytes;
    // The explicit length 4 keeps the embedded NUL, which a plain literal would cut off. The last
    // entry is 1024 bytes long, one more than the longest path accepted below.
    for (const std::string& path : {std::string("/"), std::string("relative"), std::string("/a\0b", 4),
                                    std::string("/\xC3"), "/" + std::string(1023, 'x')})
        EXPECT_FALSE(MakeAliasRecord(path, bytes)) << path.size();
    EXPECT_EQ(bytes, untouched);
    EXPECT_TRUE(MakeAliasRecord("/" + std::string(1022, 'x'), bytes));

    std::string path;
    EXPECT_TRUE(DecodeAliasRecord(bytes.data(), uint32_t(bytes.size()), path));
    EXPECT_EQ(path, "/" + std::string(1022, 'x'));
    // One byte less than the header's length promises.
    EXPECT_FALSE(DecodeAliasRecord(bytes.data(), uint32_t(bytes.size() - 1), path));
    EXPECT_FALSE(DecodeAliasRecord(nullptr, 12, path));
}

TEST(AliasRecord, ResolvesOnlyToSomethingThatExists)
{
    VarnholtTest::TempFolder folder;
    std::vector<uint8_t> bytes;
    std::string path;
    ASSERT_TRUE(MakeAliasRecord(folder.Path(), bytes));
    EXPECT_TRUE(ResolveAliasRecord(bytes.data(), uint32_t(bytes.size()), path));
    EXPECT_EQ(path, folder.Path());
    ASSERT_TRUE(MakeAliasRecord(folder / "gone", bytes));
    // Cleared because the earlier success left the folder in it; a failed resolve must write
    // nothing.
    path.clear();
    EXPECT_FALSE(ResolveAliasRecord(bytes.data(), uint32_t(bytes.size()), path));
    EXPECT_EQ(path, "");
}

TEST(AliasRecord, Utf8IsCheckedStrictly)
{
    struct Row {
        std::string text;
        bool valid;
    };
    const Row rows[] = {
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xC3", false},              // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xFF", false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsValidUtf8(row.text.data(), row.text.size()), row.valid) << row.text;
}

}  // namespace
