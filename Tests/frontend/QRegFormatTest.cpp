// The preference-file text: escaping through a save, a flush, the file's
// bytes and a fresh load; hand-written and damaged files.
#include "Shared/QRegCompat/QRegFormat.h"

#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace RegistryTest;
using QRegCompat::Testing::CachedValue;

namespace QRegCompat::Testing
{
// The test library finds this function through the argument's type, so it has to stand in that
// type's namespace. Without it a failed comparison would not show the fields by name.
void PrintTo(const CachedValue& v, std::ostream* os)
{
    *os << "{" << v.path << ", type " << v.type << ", " << v.number << ", \"" << v.bytes << "\"}";
}
} // namespace QRegCompat::Testing

namespace
{

class QRegFormatTest : public RegistryFixture
{
};

struct EscapeCase
{
    const char* label;
    // Chooses the pair of calls as well as the tag: data calls with @, or string calls with $.
    bool binary;
    std::string bytes;
    std::string line; // the value line without its newline
};

TEST_F(QRegFormatTest, EscapingThroughFlushAndFreshLoad)
{
    // Special bytes are written as hex pairs between two percent signs. In "a%016202%c" the single
    // b between two special bytes stays in the run as 62. A percent sign alone is doubled, but
    // within a run it is 25. The literals are split after \x01 because the b would otherwise be
    // read as another hex digit.
    const EscapeCase cases[] = {
        {"percent", false, "50% off", "50%% off"},
        {"zero then plain", true, std::string("\x00\x41", 2), "%00%A"},
        {"special last", true, "\xFF", "%FF%"},
        {"plain between specials", true, "a\x01" "b\x02" "c", "a%016202%c"},
        {"empty text", false, "", ""},
        {"empty data", true, "", ""},
        {"UTF-8", false, "Caf\xC3\xA9", "Caf%C3A9%"},
        {"newline in the text", false, "one\ntwo", "one%0A%two"},
        {"percent inside a run", true, "\x01%\x02", "%012502%"},
    };
    for (const EscapeCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        QRegCompat::Testing::Reset();
        // Data is passed with its length and may hold zero bytes. The string call stops at the
        // first zero, so the case with a zero is a binary one.
        const bool saved = c.binary ? QRegSaveData("Software\\Example", "Value", 0, c.bytes.data(),
                                                   static_cast<std::uint32_t>(c.bytes.size()))
                                    : QRegSaveString("Software\\Example", "Value", 0, c.bytes.c_str());
        ASSERT_TRUE(saved);
        QRegFlush();
        const std::string tag = c.binary ? "@" : "$";
        EXPECT_EQ(tag + "Current User\\Software\\Example\\Value\n" + c.line + "\n", Read(k_softwareFile));
        // Empties the cache, so the load below has to parse the file and cannot return the value
        // just saved.
        QRegCompat::Testing::Reset();
        EXPECT_EQ(c.bytes, c.binary ? LoadData("Software\\Example", "Value") : LoadString("Software\\Example", "Value"));
    }
}

TEST_F(QRegFormatTest, HandWrittenHexDigits)
{
    // The digits are read in pairs: c3a9 gives the two bytes of an accented e, and zz41 gives a
    // zero byte followed by A.
    WriteTreeFile(k_softwareFile, "$Current User\\Software\\Example\\Lower\n%c3a9%\n"
                                  "@Current User\\Software\\Example\\NotHex\n%zz41%\n"
                                  "@Current User\\Software\\Example\\OddDigit\n%4%\n");
    EXPECT_EQ("\xC3\xA9", LoadString("Software\\Example", "Lower"));
    // A character that is not a hex digit counts as 0.
    EXPECT_EQ(std::string("\x00\x41", 2), LoadData("Software\\Example", "NotHex"));
    // The single 4 fills the upper half of the byte and the lower half is 0, which makes 0x40.
    EXPECT_EQ("\x40", LoadData("Software\\Example", "OddDigit"));
}

// Any byte string survives writing and reading back, whatever it holds.
TEST_F(QRegFormatTest, RandomBytesRoundTrip)
{
    // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 random(29);
    const std::string alphabet = std::string("ab%\n\r \x7F\x80\xFF", 10) + std::string(1, '\0');
    for (int round = 0; round < 2000; ++round)
    {
        // Lengths run from 0 to 11, so empty input is covered as well.
        std::string bytes(random() % 12, '\0');
        for (char& c : bytes)
            c = alphabet[random() % alphabet.size()];
        std::string line;
        QRegCompat::WriteEscapedBytes(line, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // The only newline is the one that ends the line. A raw one from the bytes would cut the
        // value short for a reader that goes line by line.
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        std::size_t position = 0;
        std::string back;
        QRegCompat::ReadEscapedBytes(line, position, back);
        ASSERT_EQ(bytes, back);
        // The reader must stop just behind the newline, where the next record would begin.
        ASSERT_EQ(line.size(), position);
    }
}

// ---------------------------------------------------------------------------
// Files as outside input: each file, loaded through a lookup of its key,
// leaves exactly these values in the cache.

std::vector<CachedValue> Text(std::initializer_list<std::pair<const char*, std::string>> values)
{
    // The cached values are compared one by one in order, so a case must list its values in the
    // order the cache returns them.
    std::vector<CachedValue> out;
    for (const auto& [path, text] : values)
        out.push_back({path, QRegCompat::QRegTypeString, 0, text});
    return out;
}

struct FileCase
{
    const char* label;
    std::string file;
    // All that may be in the cache after the load; an empty list means that the whole file was
    // dropped.
    std::vector<CachedValue> values;
};

const std::string k_a = "Current User\\Software\\X\\A";
const std::string k_b = "Current User\\Software\\X\\B";

TEST_F(QRegFormatTest, DamagedFilesEndInADefinedState)
{
    const std::string longName = "Current User\\Software\\X\\" + std::string(16384, 'n');
    // The prefix has 24 characters, so 16359 times n brings the whole name to 16383. In the longer
    // name the n's alone are 16384.
    const std::string longestName = "Current User\\Software\\X\\" + std::string(16383 - 24, 'n');
    // In the case of the numbers, 12x does not parse and 2147483648 is one more than 32 bits can
    // hold. Each is dropped together with its value line, so reading stays in step. The last value
    // line looks like a record but follows a name, so it is taken as plain text.
    const FileCase cases[] = {
        {"unknown tag leaves nothing and reading goes on", "!" + k_a + "\n$" + k_b + "\nb\n",
         Text({{k_b.c_str(), "b"}})},
        {"truncated name line", "$" + k_a + "\na\n$" + k_b, Text({{k_a.c_str(), "a"}})},
        {"value line missing", "$" + k_a + "\na\n$" + k_b + "\n", Text({{k_a.c_str(), "a"}})},
        {"missing final newline of a value", "$" + k_a + "\na\n$" + k_b + "\nb",
         Text({{k_a.c_str(), "a"}, {k_b.c_str(), "b"}})},
        {"name of 16384 characters drops its record", "$" + longName + "\nlong\n$" + k_b + "\nb\n",
         Text({{k_b.c_str(), "b"}})},
        {"name of 16383 characters is kept", "$" + longestName + "\nlong\n",
         Text({{longestName.c_str(), "long"}})},
        {"number that does not parse is dropped, its line consumed",
         "#" + k_a + "\n12x\n#" + k_b + "\n2147483648\n$" + k_a + "2\n$" + k_b + "\n",
         Text({{(k_a + "2").c_str(), "$" + k_b}})},
        {"value named twice takes the later record", "$" + k_a + "\nfirst\n$" + k_a + "\nsecond\n",
         Text({{k_a.c_str(), "second"}})},
        {"later unknown tag empties the value", "$" + k_a + "\nfirst\n?" + k_a + "\n", {}},
        {"empty lines between records are skipped", "\n\n$" + k_a + "\na\n\n$" + k_b + "\nb\n",
         Text({{k_a.c_str(), "a"}, {k_b.c_str(), "b"}})},
        {"CR LF ends stay part of the name and the text", "$" + k_a + "\r\na\r\n",
         Text({{(k_a + "\r").c_str(), "a\r"}})},
        {"a zero byte in a name drops the record", "$" + k_a + std::string(1, '\0') + "x\na\n$" + k_b + "\nb\n",
         Text({{k_b.c_str(), "b"}})},
        {"records of other files are dropped",
         "$Current User\\Other\\X\\A\na\n$Local Machine\\Software\\X\\A\na\n$Software\\X\na\n$" + k_b + "\nb\n",
         Text({{k_b.c_str(), "b"}})},
        {"root and key in another case belong to the file", "$current user\\SOFTWARE\\x\\a\na\n",
         Text({{"current user\\SOFTWARE\\x\\a", "a"}})},
        {"binary junk", std::string("\xFF\x00\x01\n\x80\n", 6), {}},
    };
    for (const FileCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        QRegCompat::Testing::Reset();
        WriteTreeFile(k_softwareFile, c.file);
        // The value is missing in each of the files. The lookup is made only because it reads the
        // file of this key into the cache.
        EXPECT_FALSE(LoadString("Software\\X", "Missing"));
        EXPECT_EQ(c.values, QRegCompat::Testing::CachedValues());
    }
}

TEST_F(QRegFormatTest, NumberLines)
{
    // The smallest 32-bit number must parse without overflow. Blanks and a carriage return around
    // a number are ignored, whereas in a text value the carriage return is kept.
    WriteTreeFile(k_softwareFile, "#" + k_a + "\n-2147483648\n#" + k_b + "\n 42 \r\n");
    // Fails because A is a number and not a string, but the file is in the cache afterwards.
    EXPECT_FALSE(LoadString("Software\\X", "A"));
    const std::vector<CachedValue> expected = {{k_a, QRegCompat::QRegTypeNumber, INT32_MIN, ""},
                                               {k_b, QRegCompat::QRegTypeNumber, 42, ""}};
    EXPECT_EQ(expected, QRegCompat::Testing::CachedValues());
}

} // namespace
