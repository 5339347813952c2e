/*
 * Checks how skin members are found, decoded and refused, using small archives written for each
 * test. The helpers build a well-formed PNG or BMP and then patch header fields or cut the tail,
 * so each damaged input differs from a good one in a known way. The lookup tests open a skin
 * through the fixture and call the free functions, while the archive tests drive a SkinResMng of
 * their own. Where a failure has to be reported, standard error is captured around the call and
 * its text or line count compared.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shared/SkinHandling/SkinImage.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/Capture.h"
#include "platform/Support/TempFolder.h"
#include "Support/SkinFixture.h"
#include "Tools/skinbuilder/SkinBuilder.h"

using namespace Varnholt::Skin;
using Varnholt::SkinBuilder::Colour;
using Varnholt::SkinBuilder::FlatPng;
using Varnholt::SkinBuilder::Member;
using VarnholtTest::CountLines;
using VarnholtTest::SkinFixture;
using VarnholtTest::StderrCapture;
using VarnholtTest::TempFolder;

namespace {

// The length comes from strlen, so the terminating zero is left out and the copy ends at the first
// zero byte of the literal.
std::vector<std::uint8_t> Bytes(const char* text)
{
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

// Turns a lookup into a string that fits a table of expected values, with "(none)" standing for a
// null buffer. The text is built from the reported size, so the buffer needs no terminator, and
// the buffer goes back through SkinFree once it has been copied.
std::string LoadText(const char* name, std::uint32_t locale)
{
    std::uint32_t size = 0;
    void* buffer = LoadSkinFile(name, locale, &size);
    if (!buffer)
        return "(none)";
    std::string text(static_cast<const char*>(buffer), size);
    SkinFree(buffer);
    return text;
}

// Writes the top byte first, as PNG stores its numbers: 60000 is 0xEA60 and becomes 00 00 EA 60.
// The vector must already reach at + 4 bytes, since nothing grows it.
void PutBigEndian(std::vector<std::uint8_t>& bytes, size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(value >> (24 - 8 * i));
}

// A valid PNG whose header claims another size (with a correct checksum, so
// the decoder believes it).
std::vector<std::uint8_t> PngClaiming(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> png = FlatPng(2, 2, Colour{1, 2, 3});
    // Signature (8), IHDR length (4) and type (4), then width and height.
    PutBigEndian(png, 16, width);
    PutBigEndian(png, 20, height);
    // A PNG chunk checksum covers the type and the data but not the length. That is 4 + 13 = 17
    // bytes from offset 12, so the stored checksum follows at 12 + 17 = 29.
    const uLong crc = crc32(0, png.data() + 12, 17);
    PutBigEndian(png, 29, static_cast<std::uint32_t>(crc));
    return png;
}

// BMP keeps width at offset 18 and height at 22, lowest byte first, and has no checksum to renew.
// The cast to unsigned keeps the two's complement pattern of a negative size: -512 is written as
// 00 FE FF FF.
std::vector<std::uint8_t> BmpClaiming(std::int32_t width, std::int32_t height)
{
    std::vector<std::uint8_t> bmp = Varnholt::SkinBuilder::ButtonBmp(Varnholt::SkinBuilder::ButtonState::Normal);
    for (int i = 0; i < 4; ++i) {
        bmp[18 + i] = std::uint8_t(std::uint32_t(width) >> (8 * i));
        bmp[22 + i] = std::uint8_t(std::uint32_t(height) >> (8 * i));
    }
    return bmp;
}

// Offset 46 is the palette colour count: 14 bytes of file header plus 32 bytes into the info
// header.
std::vector<std::uint8_t> BmpWithPalette(std::uint32_t colours)
{
    std::vector<std::uint8_t> bmp = Varnholt::SkinBuilder::ButtonBmp(Varnholt::SkinBuilder::ButtonState::Normal);
    for (int i = 0; i < 4; ++i)
        bmp[46 + i] = std::uint8_t(colours >> (8 * i));
    return bmp;
}

// Takes the bytes by value, so the caller's picture stays whole. An odd length rounds down.
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes)
{
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// Reads the top left pixel, whose first three bytes are red, green and blue in a GdkPixbuf. The
// image must not be empty, because its pixbuf is read without a check.
Colour CornerColour(const SkinImage& image)
{
    const guchar* p = gdk_pixbuf_get_pixels(image.Pixbuf());
    return Colour{p[0], p[1], p[2]};
}

TEST(SkinLocaleTest, CodesAndFallbacks)
{
    // The first letter lands in the highest byte: 'e' 0x65, 'n' 0x6E, 'U' 0x55, 'S' 0x53.
    EXPECT_EQ(LocaleCode("enUS"), 0x656E5553u);
    EXPECT_EQ(LocaleText(LocaleCode("zhTW")), "zhTW");
    struct Case {
        const char* code;
        const char* fallback;
    };
    const Case cases[] = {{"enGB", "enUS"}, {"enCN", "zhCN"}, {"enTW", "zhTW"}, {"esMX", "esES"}};
    // The table holds plain pointers, while LocaleCode is given an array of five characters here.
    // The cast views the four letters and their terminator as that array, so each code in the
    // table must be exactly four letters long.
    for (const Case& c : cases)
        EXPECT_EQ(LocaleText(FallbackLocale(LocaleCode(*reinterpret_cast<const char(*)[5]>(c.code)))), c.fallback)
            << c.code;
    // Zero is the answer for a locale that has no fallback, and it is also the locale value that
    // the lookup cases below use for the default.
    EXPECT_EQ(FallbackLocale(LocaleCode("enUS")), 0u);
    EXPECT_EQ(FallbackLocale(LocaleCode("deDE")), 0u);
}

class SkinLookupTest : public SkinFixture {};

TEST_F(SkinLookupTest, LocaleFolderThenFallbackThenBareName)
{
    struct Case {
        std::vector<Member> members;
        std::uint32_t locale;
        const char* expected;
    };
    // The text of each member names the folder it lies in, so the loaded text tells which step of
    // the search found it.
    const Case cases[] = {
        // The default locale's folder wins over the bare name.
        {{{"enUS/x.png", Bytes("us")}, {"x.png", Bytes("bare")}}, 0, "us"},
        {{{"x.png", Bytes("bare")}}, 0, "bare"},
        {{{"enUS/x.png", Bytes("us")}}, LocaleCode("enGB"), "us"},
        {{{"enGB/x.png", Bytes("gb")}, {"enUS/x.png", Bytes("us")}}, LocaleCode("enGB"), "gb"},
        {{{"zhCN/x.png", Bytes("cn")}, {"x.png", Bytes("bare")}}, LocaleCode("enCN"), "cn"},
        {{{"zhTW/x.png", Bytes("tw")}}, LocaleCode("enTW"), "tw"},
        {{{"esES/x.png", Bytes("es")}}, LocaleCode("esMX"), "es"},
        // No fallback for a locale without one: enUS is not tried.
        {{{"enUS/x.png", Bytes("us")}, {"x.png", Bytes("bare")}}, LocaleCode("frFR"), "bare"},
        {{{"y.png", Bytes("other")}}, 0, "(none)"},
    };
    for (const Case& c : cases) {
        // Each call has to replace the skin opened before it. The last case depends on this: it
        // expects "(none)" although the earlier skins all held some x.png.
        OpenSkin(c.members);
        EXPECT_EQ(LoadText("x.png", c.locale), c.expected) << c.members.front().name << " " << c.locale;
    }
}

TEST_F(SkinLookupTest, LocaleCopyOfAnImageWins)
{
    // The two copies differ only in colour, so a red corner proves that the enUS copy was decoded.
    OpenSkin({{"enUS/btn_ok_normal.png", FlatPng(4, 4, {200, 0, 0})}, {"btn_ok_normal.png", FlatPng(4, 4, {0, 200, 0})}});
    SkinImage image = SkinImageNamed("btn_ok_normal.png", true);
    ASSERT_TRUE(image);
    EXPECT_EQ(CornerColour(image), (Colour{200, 0, 0}));

    std::vector<std::uint8_t> data;
    // The raw data must come from the same copy as the image. Comparing with a second FlatPng call
    // relies on equal arguments giving equal bytes.
    ASSERT_TRUE(SkinDataWithContentsOfFile("btn_ok_normal.png", data));
    EXPECT_EQ(data, FlatPng(4, 4, {200, 0, 0}));
}

TEST_F(SkinLookupTest, MissingImageLogsOneLineWithNameAndFlag)
{
    // The skin is open and holds another image, so what fails below is the name and not the
    // archive.
    OpenSkin({{"present.png", FlatPng(2, 2, {1, 1, 1})}});
    StderrCapture capture;
    EXPECT_FALSE(SkinImageNamed("absent.png", true));
    EXPECT_FALSE(SkinImageNamed("absent.png", false));
    // The flag is printed as 1 or 0, and the two lines stand in the order of the calls.
    EXPECT_EQ(capture.Text(), "FAILED TO LOAD:NSImage imageNamed:absent.png fromKRV:1\n"
                              "FAILED TO LOAD:NSImage imageNamed:absent.png fromKRV:0\n");
    // The vector starts with one byte, so finding it empty shows that a failed load clears it.
    std::vector<std::uint8_t> data{1};
    EXPECT_FALSE(SkinDataWithContentsOfFile("absent.png", data));
    EXPECT_TRUE(data.empty());
}

// Each damaged member gives the empty image and one line, and the program
// goes on: no assertion, no allocation of what a header claims.
TEST_F(SkinLookupTest, DamagedMembersGiveTheEmptyImage)
{
    const std::vector<Member> members = {
        {"empty.png", {}},
        {"text.png", Bytes("this is not an image")},
        {"huge.png", PngClaiming(60000, 60000)},
        {"wide.png", PngClaiming(4097, 1)},
        {"huge.bmp", BmpClaiming(60000, 60000)},
        {"truncated.png", Truncated(FlatPng(40, 40, {9, 9, 9}))},
        {"truncated.bmp", Truncated(Varnholt::SkinBuilder::ButtonBmp(Varnholt::SkinBuilder::ButtonState::Over))},
        {"good.png", FlatPng(3, 3, {5, 6, 7})},
    };
    OpenSkin(members);
    for (const Member& m : members) {
        if (m.name == "good.png")
            continue;
        // A new capture for each member lets the text be compared whole, which also rules out a
        // second line.
        StderrCapture capture;
        EXPECT_FALSE(SkinImageNamed(m.name.c_str(), true)) << m.name;
        const std::string text = capture.Text();
        EXPECT_EQ(text, "FAILED TO LOAD:NSImage imageNamed:" + m.name + " fromKRV:1\n") << m.name;
    }
    // The skin still serves its good images.
    EXPECT_TRUE(SkinImageNamed("good.png", true));
}

TEST_F(SkinLookupTest, EmptyAndOversizedMembersAreMissingWithOneLine)
{
    // One byte above the maximum is refused and exactly the maximum is accepted, so the limit is
    // inclusive.
    OpenSkin({{"empty.png", {}},
              {"large.png", std::vector<std::uint8_t>(k_maximumMemberSize + 1, 0x89)},
              {"limit.bin", std::vector<std::uint8_t>(k_maximumMemberSize, 7)}});
    for (const char* name : {"empty.png", "large.png"}) {
        StderrCapture capture;
        // Starts at 1 so that the zero expected below must have been written by the failing call.
        std::uint32_t size = 1;
        EXPECT_EQ(LoadSkinFile(name, 0, &size), nullptr) << name;
        EXPECT_EQ(size, 0u);
        const std::string text = capture.Text();
        EXPECT_EQ(CountLines(text), 1) << text;
        EXPECT_NE(text.find(name), std::string::npos) << text;
    }
    std::uint32_t size = 0;
    void* buffer = LoadSkinFile("limit.bin", 0, &size);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, k_maximumMemberSize);
    SkinFree(buffer);
}

TEST(SkinDecodeTest, OnlyPngAndBmpUnderTheLimits)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        int width;  // 0: refused
        const char* reason;
    };
    const std::vector<std::uint8_t> gif = Bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;");
    // A refused case must name its reason, which keeps a wrong size from passing as mere
    // truncation: the PNG claiming 1 x 4097 has few pixels and is refused for its declared size. A
    // negative BMP height is legal and means rows stored from the top down, so the last case
    // decodes to the usual width.
    const Case cases[] = {
        {"png", FlatPng(7, 5, {1, 2, 3}), 7, ""},
        {"bmp", Varnholt::SkinBuilder::ButtonBmp(Varnholt::SkinBuilder::ButtonState::Down),
         Varnholt::SkinBuilder::k_buttonWidth, ""},
        {"truncated png", Truncated(FlatPng(30, 30, {1, 2, 3})), 0, "truncated"},
        {"truncated bmp", Truncated(Varnholt::SkinBuilder::ButtonBmp(Varnholt::SkinBuilder::ButtonState::Down)), 0,
         "truncated"},
        {"gif", gif, 0, "neither PNG nor BMP"},
        {"empty", {}, 0, "no data"},
        {"huge png", PngClaiming(60000, 60000), 0, "declares 60000 x 60000 pixels"},
        {"huge bmp", BmpClaiming(60000, 60000), 0, "declares 60000 x 60000 pixels"},
        {"tall png", PngClaiming(1, 4097), 0, "declares 1 x 4097 pixels"},
        // The BMP loader sizes its line buffer from the width before it
        // reports the size: the header is checked first.
        {"negative bmp", BmpClaiming(-512, 6291709), 0, "declares -512 x 6291709 pixels"},
        {"bmp palette", BmpWithPalette(0xE6FFFFFFu), 0, "declares 3875536895 palette colours"},
        {"top-down bmp", BmpClaiming(Varnholt::SkinBuilder::k_buttonWidth, -Varnholt::SkinBuilder::k_buttonHeight),
         Varnholt::SkinBuilder::k_buttonWidth, ""},
    };
    for (const Case& c : cases) {
        // The placeholder shows that success empties the reason instead of leaving it untouched.
        std::string why = "unset";
        SkinImage image = DecodeSkinImage(c.data.data(), c.data.size(), &why);
        // A refused image reports width 0, so this one check serves both kinds of case.
        EXPECT_EQ(image.Width(), c.width) << c.what;
        if (c.width == 0)
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        else
            EXPECT_EQ(why, "") << c.what;
    }
}

TEST(SkinArchiveTest, OpensOnceFromTheGivenFolder)
{
    TempFolder folder;
    std::string error;
    ASSERT_TRUE(Varnholt::SkinBuilder::WriteArchive(folder / "VHskin.krv", {{"a.png", Bytes("a")}}, &error));

    // No name set: the default name, in the folder given.
    SkinResMng manager;
    ASSERT_TRUE(manager.OpenArchive(folder.Path().c_str()));
    EXPECT_EQ(manager.ArchiveName(), "VHskin.krv");
    EXPECT_EQ(manager.ArchivePath(), folder / "VHskin.krv");
    // Kept to show that the second OpenArchive below does not replace the handle.
    const QFileArchive first = manager.Archive();

    // Open already: true at once, the first handle kept, even with another
    // folder.
    EXPECT_TRUE(manager.OpenArchive("/nonexistent"));
    EXPECT_EQ(manager.Archive(), first);

    manager.CloseArchive();
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_EQ(manager.Archive(), nullptr);

    // A null name also selects the default.
    manager.SetArchiveName("other.krv");
    manager.SetArchiveName(nullptr);
    EXPECT_EQ(manager.ArchiveName(), "VHskin.krv");
}

TEST(SkinArchiveTest, AnArchiveThatCannotBeOpenedFailsWithOneLine)
{
    TempFolder folder;
    std::string error;
    // This file exists but is no archive, while missing.krv is not written at all, so both ways of
    // failing are covered.
    ASSERT_TRUE(Varnholt::SkinBuilder::WriteFileAtomically(folder / "damaged.krv",
                                                            Bytes("not an archive at all"), &error));
    struct Case {
        const char* name;
    };
    for (const char* name : {"missing.krv", "damaged.krv"}) {
        // A new manager for each name, so that no state of the first failure reaches the second.
        SkinResMng manager;
        manager.SetArchiveName(name);
        StderrCapture capture;
        EXPECT_FALSE(manager.OpenArchive(folder.Path().c_str())) << name;
        EXPECT_FALSE(manager.IsOpen());
        const std::string text = capture.Text();
        EXPECT_EQ(CountLines(text), 1) << text;
        EXPECT_NE(text.find(folder / name), std::string::npos) << text;
        EXPECT_NE(text.find("(error "), std::string::npos) << text;
        // Every later load is missing.
        void* buffer = nullptr;
        std::uint32_t size = 0;
        EXPECT_FALSE(manager.LoadMember("a.png", &buffer, &size));
        EXPECT_EQ(buffer, nullptr);
    }
}

TEST(SkinArchiveTest, LongNamesAreNeverCut)
{
    TempFolder folder;
    // With its extension the name has 1104 characters, more than Linux file systems commonly allow
    // for one name. The open is therefore expected to fail, and the test looks at the name and
    // path the manager keeps.
    const std::string longName(1100, 'n');
    std::string error;
    ASSERT_TRUE(Varnholt::SkinBuilder::WriteArchive(folder / "long.krv", {{"x.png", Bytes("x")}}, &error));
    SkinResMng manager;
    manager.SetArchiveName((longName + ".krv").c_str());
    EXPECT_EQ(manager.ArchiveName().size(), longName.size() + 4);
    // Keeps the report of the expected failure out of the test output.
    StderrCapture capture;
    EXPECT_FALSE(manager.OpenArchive(folder.Path().c_str()));
    // The path is recorded in full even though the open failed.
    EXPECT_EQ(manager.ArchivePath(), folder.Path() + "/" + longName + ".krv");
}

}  // namespace
