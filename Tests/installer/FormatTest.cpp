/*
 * Checks how messages are built from templates whose {keys} are looked up in the localisation
 * table. The fixture fills the table with good and deliberately unsuitable values, and the table
 * test compares each formatted result with the exact text expected. A value whose conversions do
 * not fit those of its key is not used; the key itself, with its arguments filled in, appears in
 * angle brackets instead. The second test covers the length limit of 1023 bytes, which both the
 * plain and the localising formatter keep without splitting a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "InstallerStatus.h"
#include "SymbolTable.h"

namespace
{

// Fills the localisation table for one test and empties it afterwards.
class FormatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        InstallerLocalization.Clear();
        // The key holds the directives that fix the argument types, and the value is the text
        // shown. Several values break that contract on purpose: "%d" for a string, "%n", a star
        // width, or a lone "%" at the end.
        const char* const entries[][2] = {
            {"CouldntRename%sTo%s", "Could not rename %s to %s."},
            {"Rename%sTo%s", "Nach %2$s von %1$s"},
            {"RenameOnlySecond%sTo%s", "only %2$s"},
            {"RenameMixed%sTo%s", "%2$s and %s"},
            {"Extra%s", "%s and %s"},
            {"Typed%s", "%d"},
            {"Missing%s", "no value"},
            {"Writes%s", "%s%n"},
            {"Star%s", "%*s"},
            {"Precision%s", "%.*s"},
            {"Percent%d", "%d%% done"},
            {"Created%s", "Created %s"},
            {"Copying", "Copying"},
            {"Done", "done."},
            {"Size%llu", "%I64u bytes"},
            {"Count%d", "[%5d]"},
            {"Kind%u", "%d"},
            {"Ratio%.1f", "%lf"},
            {"Unfinished%s", "%s %"},
        };
        for (const auto& entry : entries)
            InstallerLocalization.DefineSymbol(entry[0], entry[1]);
    }
    void TearDown() override { InstallerLocalization.Clear(); }
};

// The call is wrapped in a function so that it runs in the loop of the test, where a mismatch can
// be reported with the name of its case.
struct FormatCase
{
    const char* what;
    std::function<std::string()> format;
    std::string expected;
};

TEST_F(FormatTest, LocalizedTemplates)
{
    // With "a" and "b", "Nach %2$s von %1$s" gives "Nach b von a", while "only %2$s" leaves
    // argument 1 unused and falls back to "<RenameOnlySecondaTob>". A refused key still consumes
    // its own arguments: in "{Rename%sTo%s} %d" the 3 reaches the %d behind it. Width and
    // precision come from the value, so 1.5 under "{Ratio%.1f}" prints as "1.500000". Braces
    // inside an argument are not looked up.
    const FormatCase cases[] = {
        {"missing key", [] { return FormatLocalized("{CouldntCreateFolder%s}", "/a"); },
         "<CouldntCreateFolder/a>"},
        {"two directives",
         [] { return FormatLocalized("{CouldntRename%sTo%s} (X::Y)", "a", "b"); },
         "Could not rename a to b. (X::Y)"},
        {"numbered value reorders",
         [] { return FormatLocalized("{Rename%sTo%s}", "a", "b"); }, "Nach b von a"},
        {"numbered value skipping an argument",
         [] { return FormatLocalized("{RenameOnlySecond%sTo%s}", "a", "b"); },
         "<RenameOnlySecondaTob>"},
        {"numbered and plain mixed",
         [] { return FormatLocalized("{RenameMixed%sTo%s}", "a", "b"); },
         "<RenameMixedaTob>"},
        {"numbered value beside other conversions",
         [] { return FormatLocalized("{Rename%sTo%s} %d", "a", "b", 3); }, "<RenameaTob> 3"},
        {"extra conversion", [] { return FormatLocalized("{Extra%s}", "a"); }, "<Extraa>"},
        {"mistyped conversion", [] { return FormatLocalized("{Typed%s}", "a"); }, "<Typeda>"},
        {"missing conversion", [] { return FormatLocalized("{Missing%s}", "a"); },
         "<Missinga>"},
        {"writing conversion", [] { return FormatLocalized("{Writes%s}", "a"); }, "<Writesa>"},
        {"star width", [] { return FormatLocalized("{Star%s}", "a"); }, "<Stara>"},
        {"star precision", [] { return FormatLocalized("{Precision%s}", "a"); },
         "<Precisiona>"},
        {"unfinished conversion", [] { return FormatLocalized("{Unfinished%s}", "a"); },
         "<Unfinisheda>"},
        {"percent kept", [] { return FormatLocalized("{Percent%d}", 5); }, "5% done"},
        {"argument with braces", [] { return FormatLocalized("{Created%s}", "{Copying}"); },
         "Created {Copying}"},
        {"directives outside the keys",
         [] { return FormatLocalized("{Copying} %s of %s {Done}", "a", "b"); },
         "Copying a of b done."},
        {"I64 counts as ll",
         [] { return FormatLocalized("{Size%llu}", 5ull); }, "5 bytes"},
        {"width may differ", [] { return FormatLocalized("{Count%d}", 7); }, "[    7]"},
        {"unsigned is not signed", [] { return FormatLocalized("{Kind%u}", 7u); }, "<Kind7>"},
        {"l on a floating conversion", [] { return FormatLocalized("{Ratio%.1f}", 1.5); },
         "1.500000"},
        {"the engine's name", [] { return LocalizedFormat("{Created%s}", "x"); }, "Created x"},
        {"not localised", [] { return FormatString("{Created%s}", "x"); }, "{Createdx}"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(c.format(), c.expected) << c.what;
}

TEST_F(FormatTest, MessagesAreCutAtACharacterBoundary)
{
    // 1023 bytes is the longest message that comes back whole.
    const std::string exact(1023, 'x');
    EXPECT_EQ(FormatString("%s", exact.c_str()), exact);
    EXPECT_EQ(FormatLocalized("%s", exact.c_str()), exact);

    const std::string longText(2000, 'y');
    EXPECT_EQ(FormatString("%s", longText.c_str()), std::string(1023, 'y'));
    // The limit applies to the finished message: "Created " takes 8 bytes, which leaves room for
    // 1015 of the 2000 letters.
    EXPECT_EQ(FormatLocalized("{Created%s}", longText.c_str()),
              ("Created " + longText).substr(0, 1023));

    // A two-byte character at bytes 1022 and 1023 is dropped whole.
    const std::string straddling = std::string(1022, 'z') + "\xC3\xA9" + "tail";
    // The cut after 1023 bytes would keep the first byte of the character alone, so the result
    // ends at 1022.
    EXPECT_EQ(FormatString("%s", straddling.c_str()), std::string(1022, 'z'));
    EXPECT_EQ(FormatLocalized("%s", straddling.c_str()), std::string(1022, 'z'));
    // One that ends exactly at byte 1023 stays.
    const std::string fitting = std::string(1021, 'z') + "\xC3\xA9" + "tail";
    EXPECT_EQ(FormatString("%s", fitting.c_str()), std::string(1021, 'z') + "\xC3\xA9");
    // A three-byte character cut after its second byte goes too.
    const std::string three = std::string(1021, 'z') + "\xE2\x82\xAC";
    // The text is 1024 bytes long, one too many, and losing that one byte costs all three bytes of
    // the character.
    EXPECT_EQ(FormatString("%s", three.c_str()), std::string(1021, 'z'));
}

} // namespace
