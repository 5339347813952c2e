/*
 * Pins down the text helpers for paths, fields, escaping and sizes, mostly through tables of input
 * and expected output. The size and random number tests use global state, the localisation table
 * and the generator's state, so they set it before they check. The last test covers the joining of
 * file list paths, where a refused path must leave the caller's result alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "StringUtilities.h"
#include "SymbolTable.h"

namespace
{

struct TextCase
{
    std::string input;
    std::string expected;
};

TEST(StringUtilities, Separators)
{
    EXPECT_EQ(ToSlashPath("C:\\a\\b/c"), "C:/a/b/c");
    EXPECT_EQ(ToBackslashPath("/a/b\\c"), "\\a\\b\\c");
    EXPECT_EQ(ReplaceChar("a.b.c", '.', '-'), "a-b-c");

    // Any mix of both separators at the end is removed, so a bare root becomes an empty text.
    const TextCase strip[] = {
        {"\\a\\b\\/\\", "\\a\\b"}, {"/", ""}, {"\\/", ""}, {"a", "a"}, {"", ""}, {"/a/b", "/a/b"},
    };
    for (const TextCase& c : strip)
        EXPECT_EQ(StripTrailingSeparators(c.input), c.expected) << c.input;

    EXPECT_EQ(EnsureTrailingChar("", '\\'), "\\");
    EXPECT_EQ(EnsureTrailingChar("a\\", '\\'), "a\\");
    EXPECT_EQ(EnsureTrailingChar("a", '\\'), "a\\");
}

TEST(StringUtilities, Fields)
{
    struct FieldCase
    {
        const char* text;
        std::uint32_t n;
        const char* expected;
    };
    // Fields count from zero, and one past the end is empty rather than an error. Neighbouring
    // separators enclose an empty field: in "a//c" field 1 is empty and field 2 is "c".
    const FieldCase cases[] = {
        {"abc", 0, "abc"},   {"abc", 1, ""},  {"abc/", 0, "abc"}, {"abc/", 1, ""},
        {"a/b/c", 1, "b"},   {"a/b/c", 2, "c"}, {"a/b/c", 3, ""},  {"/b", 0, ""},
        {"/b", 1, "b"},      {"a//c", 1, ""},   {"a//c", 2, "c"},  {"", 0, ""},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(GetField(c.text, '/', c.n), c.expected) << c.text << " field " << c.n;
}

TEST(StringUtilities, CaseIsAsciiOnly)
{
    EXPECT_EQ(ToUpperCase("abz AZ09"), "ABZ AZ09");
    // Bytes above the ASCII range must pass through unchanged, or multi-byte characters would be
    // damaged.
    EXPECT_EQ(ToUpperCase("\xE9\xC3\xA9\xFF"), "\xE9\xC3\xA9\xFF");
}

TEST(StringUtilities, Escaping)
{
    // Existing entities are escaped again, so the function must be applied only once to a text.
    const TextCase xml[] = {
        {"&amp;", "&amp;amp;"},
        {"it's", "it's"},
        {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
    };
    for (const TextCase& c : xml)
        EXPECT_EQ(XMLEscape(c.input), c.expected) << c.input;

    // Works byte by byte: a character of two bytes gives two escapes. Slashes stay, so a whole
    // path can be passed.
    const TextCase url[] = {
        {" ", "%20"},
        {"\n", "%0a"},
        {"\xC3\xA9", "%c3%a9"},
        {"a?b#c", "a%3fb%23c"},
        {"%<>{}\"", "%25%3c%3e%7b%7d%22"},
        {"/Games/Varnholt/Page.html", "/Games/Varnholt/Page.html"},
        {"a!~'()*", "a!~'()*"},
        {std::string(1, '\0'), "%00"},
    };
    for (const TextCase& c : url)
        EXPECT_EQ(EscapeFileURL(c.input), c.expected) << c.input;

    // The explicit length is needed because the first byte is zero and would otherwise end the
    // text.
    EXPECT_EQ(HexEncode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
    EXPECT_EQ(HexEncode(""), "");
}

TEST(StringUtilities, VolumeRoots)
{
    const TextCase cases[] = {
        {"relative/x", "<unknown>"},
        {"", "<unknown>"},
        {"/home/p/x", "/"},
        {"\\home\\p\\x", "/"},
        {"/Volumes/Disc/x", "/Volumes/Disc/"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(GetVolumeRoot(c.input), c.expected) << c.input;
}

TEST(StringUtilities, SizeTexts)
{
    InstallerLocalization.Clear();
    InstallerLocalization.DefineSymbol("%.1fMB", "%.1f MB");
    InstallerLocalization.DefineSymbol("%.1fGB", "%.1f GB");
    struct SizeCase
    {
        std::uint64_t size;
        bool dash;
        const char* expected;
    };
    // The unit changes at 2^30 bytes. One byte less is still shown in MB and rounds up to 1024.0,
    // while 1610612736 is one and a half times 2^30. The dash applies only to size zero.
    const SizeCase cases[] = {
        {0, true, "--"},
        {0, false, "0.0 MB"},
        {1073741823ull, false, "1024.0 MB"},
        {1073741824ull, false, "1.0 GB"},
        {1610612736ull, true, "1.5 GB"},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(FormatSizeText(c.size, c.dash), c.expected) << c.size;
    InstallerLocalization.Clear();
    // With the table empty, the key itself is filled in and put in angle brackets.
    EXPECT_EQ(FormatSizeText(1073741824ull, false), "<1.0GB>");
}

TEST(StringUtilities, RandomNumbersFollowTheGenerator)
{
    // Setting the state makes the sequence repeatable, so exact values can be compared.
    SetRandom32StateForTesting(0);
    EXPECT_EQ(NextRandom32(), 0x0000D3DCu);
    SetRandom32StateForTesting(1);
    EXPECT_EQ(NextRandom32(), 0x41C6967Eu);
    // The state moves on: the next number differs from the first.
    EXPECT_NE(NextRandom32(), 0x41C6967Eu);
}

} // namespace

TEST(StringUtilities, FileListPathsAreJoinedInsideTheirFolder)
{
    struct Case
    {
        const char* folder;
        const char* value;
        const char* joined; // null: refused
    };
    // Any ".." segment is refused, even in "a\\.." which would not leave the folder, but names
    // that merely contain dots pass. Empty and "." segments vanish, and the result is in '\\'
    // form.
    const Case cases[] = {
        {"C:\\Game\\", "Data\\x.KRV", "C:\\Game\\Data\\x.KRV"},
        {"/game/", "Data/./x.KRV", "\\game\\Data\\x.KRV"},
        {"\\game", "Data\\\\x.KRV\\", "\\game\\Data\\x.KRV"},
        {"\\game\\", "", "\\game\\"},
        {"\\game\\", ".", "\\game\\"},
        {"\\game\\", "..\\x.KRV", nullptr},
        {"\\game\\", "Data/../../x", nullptr},
        {"\\game\\", "a\\..", nullptr},
        {"\\game\\", "\\x.KRV", nullptr},
        {"\\game\\", "/x.KRV", nullptr},
        {"\\game\\", "..x\\y..\\.z", "\\game\\..x\\y..\\.z"},
        // Under the empty folder of "root" full paths stay allowed.
        {"", "\\abs\\x.KRV", "\\abs\\x.KRV"},
        {"", "/tmp/./p/x.KRV", "\\tmp\\p\\x.KRV"},
        {"", "x.KRV", "x.KRV"},
        {"", "\\abs\\..\\x.KRV", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.value);
        // A marker that shows whether a refused join wrote to its output.
        std::string joined = "untouched";
        const InstallerStatus status = JoinFileListPath(c.folder, c.value, "(Test::Join)", &joined);
        if (c.joined)
        {
            EXPECT_EQ(status.GetLevel(), SUCCESS);
            EXPECT_EQ(joined, c.joined);
        }
        else
        {
            EXPECT_EQ(status.GetLevel(), ERROR);
            EXPECT_EQ(status.GetMessage(), "Invalid path \"" + ToSlashPath(c.value) +
                                               "\" in the installer file list. <ContactTechSupport> (Test::Join)");
            EXPECT_EQ(joined, "untouched");
        }
        // The check without joining must agree with the join; its second argument allows full
        // paths, which holds only for the empty folder.
        EXPECT_EQ(CheckFileListPath(c.value, c.folder[0] == '\0', "(Test::Join)").GetLevel(), status.GetLevel());
    }
}
