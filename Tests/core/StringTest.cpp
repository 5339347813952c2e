/*
 * Pins down the string library's edge cases: null arguments, size limits, cut results, hashing,
 * shared ownership and ordering. Most tests run a table of rows through one or more functions and
 * compare exact results. Buffers are filled with '#' beforehand so that stray or missing writes
 * show up. The hash, equality and ordering objects are also used inside standard containers, where
 * they have to agree with one another.
 */
#include "System/String/String.h"
#include "System/Memory/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_set>

namespace String = Varnholt::String;

namespace {

// Formats that the compiler must not check (data-borne spellings such as
// "%I64d"): passing them through a runtime string keeps -Wformat quiet.
const char* Runtime(const std::string& format)
{
    // The pointer belongs to the string passed in. For a literal that is a temporary which lives
    // until the end of the calling expression, so the result must be used in that same call and
    // not stored.
    return format.c_str();
}

TEST(StringCompare, NullRulesAndResults)
{
    const char* same = "same";
    struct Case {
        const char* a;
        const char* b;
        bool equal, equalI;
        int compareSign, compareISign;
    };
    // Two nulls compare as 0 but are not Equal, so a result of 0 does not imply equality. A single
    // null sorts before any text.
    const Case cases[] = {
        {nullptr, nullptr, false, false, 0, 0},
        {nullptr, "x", false, false, -1, -1},
        {"x", nullptr, false, false, 1, 1},
        {same, same, true, true, 0, 0},
        {"abc", "abc", true, true, 0, 0},
        {"abc", "ABC", false, true, 1, 0},
        {"abc", "abd", false, false, -1, -1},
        {"ab", "abc", false, false, -1, -1},
        {"", "", true, true, 0, 0},
    };
    // Reduces a result to -1, 0 or 1, because the table fixes only the direction of a difference
    // and not its size.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        const std::string label = std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)");
        EXPECT_EQ(String::Equal(c.a, c.b), c.equal) << label;
        EXPECT_EQ(String::EqualI(c.a, c.b), c.equalI) << label;
        EXPECT_EQ(sign(String::Compare(c.a, c.b)), c.compareSign) << label;
        EXPECT_EQ(sign(String::CompareI(c.a, c.b)), c.compareISign) << label;
    }
    // Exact answers for nulls, not just signs.
    EXPECT_EQ(String::Compare(nullptr, "a"), -1);
    EXPECT_EQ(String::CompareI("a", nullptr), 1);
    EXPECT_EQ(String::CompareNI(nullptr, nullptr, 3), 0);
    EXPECT_EQ(String::CompareNI(nullptr, "a", 3), -1);
    EXPECT_EQ(String::CompareNI("a", nullptr, 3), 1);

    EXPECT_TRUE(String::EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(String::EqualN("abcX", "abcY", 4));
    // Null is unequal even when zero characters are compared.
    EXPECT_FALSE(String::EqualN(nullptr, nullptr, 0));
    EXPECT_TRUE(String::EqualNI("ABCx", "abcy", 3));
    EXPECT_FALSE(String::EqualNI("ABCx", nullptr, 3));
    // The first five characters, "Data\" and "DATA\", match without regard to case. The sixth
    // compares 'F' with 'b', and f sorts after b.
    EXPECT_EQ(String::CompareNI("Data\\Foo", "DATA\\bar", 5), 0);
    EXPECT_GT(String::CompareNI("Data\\Foo", "DATA\\bar", 6), 0);
}

TEST(StringLengthCopyAppend, BoundedAndAlwaysTerminated)
{
    EXPECT_EQ(String::Length(nullptr), 0u);
    EXPECT_EQ(String::Length("four"), 4u);

    struct CopyCase {
        const char* source;
        std::uint32_t size;
        const char* expected;
        std::uint32_t result;
    };
    // The size counts the terminator: 4 leaves room for "six", and the result is the 3 characters
    // stored, not the 6 of the source. A null source acts like the empty text.
    const CopyCase copies[] = {
        {"sixsix", 4, "six", 3},      {"sixsix", 1, "", 0}, {"sixsix", 7, "sixsix", 6},
        {"sixsix", 100, "sixsix", 6}, {nullptr, 8, "", 0},  {"", 8, "", 0},
    };
    for (const CopyCase& c : copies) {
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(String::Copy(buffer, c.source, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.expected);
        // Nothing written past the given size.
        for (std::uint32_t i = c.size; i < 16 && c.size < 16; ++i)
            ASSERT_EQ(buffer[i], '#') << i;
    }
    // With size 0 there is no room even for a terminator, so the buffer must stay as it is.
    char untouched[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(String::Copy(untouched, "abc", 0), 0u);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(String::Copy(nullptr, "abc", 4), 0u);

    struct AppendCase {
        const char* initial;
        const char* source;
        std::uint32_t size;
        const char* expected;
        std::uint32_t result;
    };
    // The size is that of the whole buffer, not of the added part. In the first row 8 - 1 - 2 = 5
    // characters fit, which gives "abcdefg", and the result is the new total length of 7.
    const AppendCase appends[] = {
        {"ab", "cdefghij", 8, "abcdefg", 7},
        {"ab", "cd", 8, "abcd", 4},
        {"ab", nullptr, 8, "ab", 2},
        {"", "xyz", 4, "xyz", 3},
        {"abc", "d", 4, "abc", 3},  // full already
        {"ab", "cd", 1, "ab", 1},   // no terminator within size: unchanged
    };
    for (const AppendCase& c : appends) {
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        std::strcpy(buffer, c.initial);
        EXPECT_EQ(String::Append(buffer, c.source, c.size), c.result) << c.initial;
        EXPECT_STREQ(buffer, c.expected);
    }
    // No terminator lies within the four bytes. Append then reports the size itself and changes
    // nothing, since it cannot tell where the text ends.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(String::Append(unterminated, "xy", 4), 4u);
    EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
    EXPECT_EQ(String::Append(nullptr, "xy", 4), 0u);
    EXPECT_EQ(String::Append(unterminated, "xy", 0), 0u);
}

TEST(StringDuplicate, CopiesThroughTheAllocator)
{
    char* copy = String::Duplicate("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The copy comes from the library's allocator, so it is released with Memory::Free and not
    // with free or delete.
    Varnholt::Memory::Free(copy);
    char* empty = String::Duplicate("", __FILE__, __LINE__);
    EXPECT_STREQ(empty, "");
    Varnholt::Memory::Free(empty);
    // Null stays null, in contrast to the empty text, which gets an allocated copy.
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);
}

TEST(StringFind, CharactersWithinMaximumLength)
{
    const char* text = "abcabc";
    struct Case {
        char c;
        std::uint32_t maxLength;
        int first, last;  // offsets, -1 for null
    };
    // 'c' stands at offsets 2 and 5. A limit of 5 covers offsets 0 to 4, so the last match is 2; a
    // limit of 6 brings in offset 5. The terminator is not part of the searched text, so looking
    // for '\0' finds nothing.
    const Case cases[] = {
        {'b', 1, -1, -1}, {'b', 2, 1, 1},     {'b', 100, 1, 4},    {'c', 5, 2, 2},
        {'c', 6, 2, 5},   {'z', 100, -1, -1}, {'\0', 100, -1, -1}, {'a', 0, -1, -1},
    };
    auto offset = [&](const char* p) { return p == nullptr ? -1 : static_cast<int>(p - text); };
    for (const Case& c : cases) {
        EXPECT_EQ(offset(String::Find(text, c.c, c.maxLength)), c.first) << c.c << c.maxLength;
        EXPECT_EQ(offset(String::FindLast(text, c.c, c.maxLength)), c.last) << c.c << c.maxLength;
    }
    EXPECT_EQ(String::Find(static_cast<const char*>(nullptr), 'a', 10), nullptr);
    EXPECT_EQ(String::FindLast(static_cast<const char*>(nullptr), 'a', 10), nullptr);
    // The scan stops at the terminator even when maxLength is larger.
    const char embedded[] = "ab\0b";
    // The limit of 4 would reach the 'b' at offset 3, but the '\0' at offset 2 ends the scan, so
    // the one at offset 1 is the answer.
    EXPECT_EQ(String::FindLast(embedded, 'b', 4), embedded + 1);
}

TEST(StringFindString, PatternMustEndWithinMaximumLength)
{
    const char* text = "abCDef";
    struct Case {
        const char* pattern;
        std::uint32_t maxLength;
        int exact, ignoringCase;
    };
    // "CD" occupies offsets 2 and 3, so it needs a limit of at least 4. The empty pattern matches
    // at offset 0 even when the limit is 0.
    const Case cases[] = {
        {"CD", 3, -1, -1},  // starts at 2, would end past the third character
        {"CD", 4, 2, 2},      {"cd", 4, -1, 2},         {"", 0, 0, 0},        {"", 6, 0, 0}, {"ef", 100, 4, 4},
        {"efg", 100, -1, -1}, {"abCDefg", 100, -1, -1}, {"abcdef", 6, -1, 0},
    };
    auto offset = [&](const char* p) { return p == nullptr ? -1 : static_cast<int>(p - text); };
    for (const Case& c : cases) {
        EXPECT_EQ(offset(String::FindString(text, c.pattern, c.maxLength)), c.exact) << c.pattern << " " << c.maxLength;
        EXPECT_EQ(offset(String::FindStringI(text, c.pattern, c.maxLength)), c.ignoringCase)
            << c.pattern << " " << c.maxLength;
    }
    EXPECT_EQ(String::FindString(static_cast<const char*>(nullptr), "a", 5), nullptr);
    EXPECT_EQ(String::FindString(text, nullptr, 5), nullptr);
    // A null text gives null even for the empty pattern, which would match any real text at its
    // start.
    EXPECT_EQ(String::FindStringI(static_cast<const char*>(nullptr), "", 5), nullptr);
}

TEST(StringHex, DigitValuesAndDigits)
{
    // Besides real digits, the table has the direct neighbours of the digit ranges ('/', ':', '@',
    // '`', 'g', 'G') and bytes from 0x80 up, which are negative where char is signed. They all
    // give 0, so the value alone cannot tell '0' from a non-digit.
    const struct {
        char c;
        std::uint32_t value;
    } values[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10},   {'f', 15},   {'g', 0},    {'G', 0},
                  {'/', 0}, {':', 0}, {'@', 0},  {'`', 0},  {'\xE9', 0}, {'\x80', 0}, {'\xFF', 0}, {'\0', 0}};
    for (const auto& v : values)
        EXPECT_EQ(String::HexDigitValue(v.c), v.value) << static_cast<int>(v.c);
    // Only the low four bits count: 0x3C gives 'C' and 0xFFFFFFFA gives 'A'. Letters come out in
    // upper case.
    EXPECT_EQ(String::HexDigit(0x3C), 'C');
    EXPECT_EQ(String::HexDigit(0), '0');
    EXPECT_EQ(String::HexDigit(0xFFFFFFFAu), 'A');
    for (std::uint32_t v = 0; v < 16; ++v)
        EXPECT_EQ(String::HexDigitValue(String::HexDigit(v)), v);
}

TEST(StringPrintf, CutTextsKeepTheFullLengthAndTheTerminator)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // The result is the length of the full text, 13, while the buffer keeps 7 characters and the
    // terminator. A caller detects a cut by a result not below the size.
    EXPECT_EQ(String::Printf(buffer, 8, Runtime("%I64u"), 1234567890123ull), 13);
    EXPECT_STREQ(buffer, "1234567");

    // The I64 prefix works for d, u and x.
    char wide[64];
    // The expected length is 11 + 1 + 20 + 1 + 10 = 43: three numbers and two spaces.
    EXPECT_EQ(String::Printf(wide, sizeof(wide), Runtime("%I64d %I64u %I64x"), -5000000000ll, 18446744073709551615ull,
                             0xABCDEF0123ull),
              43);
    EXPECT_STREQ(wide, "-5000000000 18446744073709551615 abcdef0123");

    // Size 0 and null buffers write nothing.
    std::memset(buffer, '#', sizeof(buffer));
    // Returns 0, not the length the text would have had, so size 0 cannot be used to measure a
    // text as with snprintf.
    EXPECT_EQ(String::Printf(buffer, 0, "%d", 12), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(String::Printf(nullptr, 8, "%d", 12), 0);

    // A null format writes the empty text.
    const char* noFormat = nullptr;
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(String::Printf(buffer, 8, noFormat), 0);
    EXPECT_STREQ(buffer, "");

    // Exactly fitting and one too long.
    EXPECT_EQ(String::Printf(buffer, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(String::Printf(buffer, 8, "%s", "12345678"), 8);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(String::Printf(buffer, 1, "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "");
}

TEST(StringPrintf, LongI64FormatIsCutToTheWorkBuffer)
{
    // The rewritten copy holds at most 2047 characters: "%lld" and 2043 of
    // the filler.
    const std::string format = "%I64d" + std::string(3000, 'a');
    std::string out(4096, '#');
    // The output has room for 4096 bytes, so the cut comes from the rewritten format. "%lld"
    // prints as the single character 5, followed by 2043 filler characters.
    const int length = String::Printf(out.data(), static_cast<std::uint32_t>(out.size()), Runtime(format), 5ll);
    EXPECT_EQ(length, 1 + 2043);
    EXPECT_EQ(std::strlen(out.c_str()), 1u + 2043u);
    EXPECT_EQ(out[0], '5');
}

TEST(StringPrintf, RefusesWritingConversions)
{
    // A writing conversion would store a character count here, so the unchanged value shows that
    // none was carried out.
    int target = 0x5A5A;
    // The spellings vary length modifier, position, width and text in front. "%%%n" is a literal
    // percent sign followed by a real "%n", so a scan has to consume "%%" as a pair. The whole
    // format is refused, with -1 and an empty buffer, even when an allowed "%d" comes first.
    const char* refused[] = {"%n",  "abc%n", "%hhn", "%hn", "%ln",   "%lln", "%zn",
                             "%Zn", "%1$n",  "%d%n", "%5n", "%I64n", "%%%n"};
    for (const char* format : refused) {
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(String::Printf(buffer, sizeof(buffer), Runtime(format), &target), -1) << format;
        EXPECT_STREQ(buffer, "") << format;
    }
    EXPECT_EQ(target, 0x5A5A);

    // A literal percent sign followed by n is plain text.
    char buffer[32];
    EXPECT_EQ(String::Printf(buffer, sizeof(buffer), "%%n %d", 7), 4);
    EXPECT_STREQ(buffer, "%n 7");
}

TEST(StringPrintf, FixedSizeFormatters)
{
    char message[1024];
    // "Repack::Validate" has 16 characters and "(12)" has 4, which makes 20.
    EXPECT_EQ(String::FormatFixedBuffer(message, "%s(%d)", "Repack::Validate", 12), 20);
    EXPECT_STREQ(message, "Repack::Validate(12)");
    const std::string big(2000, 'x');
    // The array's size supplies the limit: 1023 characters are stored, yet the result is still the
    // full 2000.
    EXPECT_EQ(String::FormatFixedBuffer(message, "%s", big.c_str()), 2000);
    EXPECT_EQ(std::strlen(message), 1023u);

    char detail[24];
    // The smallest int is written as a subtraction because 2147483648 does not fit an int. "index
    // = " has 8 characters and the number 11, together 19.
    EXPECT_EQ(String::FormatAssertionDetail(detail, "index = %d", -2147483647 - 1), 19);
    EXPECT_STREQ(detail, "index = -2147483648");
    // The full length is 6 for "err = " plus 2000; the 24-byte array keeps 23 characters.
    EXPECT_EQ(String::FormatAssertionDetail(detail, "err = %s", big.c_str()), 2006);
    EXPECT_EQ(std::strlen(detail), 23u);

    char detail32[32];
    EXPECT_EQ(String::FormatAssertionDetail32(detail32, "%s", big.c_str()), 2000);
    EXPECT_EQ(std::strlen(detail32), 31u);
}

// Sink is a plain function without a data pointer, so it leaves the received text in a global for
// the test to read.
std::string g_sunk;
void Sink(const char* text)
{
    g_sunk = text;
}

TEST(StringPrintf, PrintToHandsTheTextToTheSink)
{
    String::PrintTo(Sink, Runtime("%s %I64u"), "value", 42ull);
    EXPECT_EQ(g_sunk, "value 42");
    const std::string big(5000, 'y');
    String::PrintTo(Sink, "%s", big.c_str());
    // PrintTo cuts the text to 4095 characters before the sink gets it, and it returns no length
    // that would reveal this.
    EXPECT_EQ(g_sunk.size(), 4095u);

    testing::internal::CaptureStderr();
    String::PrintTo(Varnholt::Log::PrintToStderr, "to %s", "stderr");
    // A null text adds nothing, so the captured output is just the line before.
    Varnholt::Log::PrintToStderr(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
}

TEST(StringHash, Fnv1aVectors)
{
    // Bytes are hashed as unsigned values: for "\xE9" only the low byte changes at first, 0xC5 xor
    // 0xE9 = 0x2C, whereas a sign-extended byte would also flip the upper bits. The last literal
    // is split because the hex escape would otherwise swallow "abc" as further digits.
    const struct {
        const char* text;
        std::uint32_t hash;
    } vectors[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"foobar", 0xBF9CF968u},
        {"\xE9", 0x6C0B6C44u},
        {"\xE9\x80"
         "abc",
         0xD58984A4u},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(String::Hash(v.text), v.hash) << v.text;
        EXPECT_EQ(String::StringHash{}(v.text), v.hash) << v.text;
        // Both hash objects must give the same value as Hash, so that tables keyed by different
        // text types place a text alike.
        EXPECT_EQ(String::SharedStringHash{}(String::SharedString(v.text)), v.hash);
    }
    // Null hashes like the empty text, to the FNV-1a starting value, although the equality
    // functions treat null differently.
    EXPECT_EQ(String::Hash(nullptr), 0x811C9DC5u);
    EXPECT_EQ(String::SharedStringHash{}(String::SharedString()), 0x811C9DC5u);
}

TEST(StringSharedString, OwnedBlocksAreSharedAndFreedOnce)
{
    // An array and not a literal, so that its characters can be changed after the copy was made.
    char source[] = "condition";
    {
        String::SharedString owned(String::SharedString::k_own, source);
        EXPECT_TRUE(owned.IsOwned());
        EXPECT_NE(owned.GetText(), source);
        source[0] = 'X';  // the owned copy does not follow the caller's characters
        EXPECT_STREQ(owned.GetText(), "condition");

        String::SharedString first(owned);
        String::SharedString second = first;
        // Equal pointers show that the copies share one block; comparing texts would not reveal a
        // second allocation.
        EXPECT_EQ(first.GetText(), owned.GetText());
        EXPECT_EQ(second.GetText(), owned.GetText());
        // Three handles go out of scope here; the sanitizer build reports a
        // double free or a leak if the count is wrong.
    }
    {
        String::SharedString owned(String::SharedString::k_own, "self");
        String::SharedString& alias = owned;
        // Self-assignment of the only handle: dropping the old block before taking the new one
        // would free the text that is still needed.
        owned = alias;
        EXPECT_STREQ(owned.GetText(), "self");

        String::SharedString other(String::SharedString::k_own, "other");
        other = owned;  // releases "other", shares "self"
        EXPECT_EQ(other.GetText(), owned.GetText());

        String::SharedString borrowed("borrowed");
        // Ownership follows the assigned value, so a handle that began as borrowed now holds a
        // share of the block.
        borrowed = owned;
        EXPECT_TRUE(borrowed.IsOwned());
        // Gives up one share only. "other" and "borrowed" still hold the block, so "self" stays
        // readable below.
        owned = String::SharedString("literal");
        EXPECT_FALSE(owned.IsOwned());
        EXPECT_STREQ(other.GetText(), "self");
    }
    {
        // Owning a null gives an empty text and not a null pointer, unlike the default-constructed
        // handle used in the equality test further down.
        String::SharedString fromNull(String::SharedString::k_own, nullptr);
        EXPECT_STREQ(fromNull.GetText(), "");
        String::SharedString moved(std::move(fromNull));
        EXPECT_STREQ(moved.GetText(), "");
    }
}

TEST(StringSharedString, BorrowedCopiesStayBorrowed)
{
    const char* text = "borrowed";
    String::SharedString borrowed(text);
    EXPECT_FALSE(borrowed.IsOwned());
    // A borrowed handle keeps the caller's pointer, so the caller's characters must outlive the
    // handle and its copies.
    EXPECT_EQ(borrowed.GetText(), text);
    String::SharedString copy(borrowed);
    EXPECT_FALSE(copy.IsOwned());
    EXPECT_EQ(copy.GetText(), text);

    const std::string standard = "standard";
    String::SharedString fromStandard(standard);
    EXPECT_EQ(fromStandard.GetText(), standard.c_str());
}

TEST(StringSharedString, OwnedKeysAreFoundWithBorrowedLookups)
{
    std::unordered_set<String::SharedString, String::SharedStringHash, String::SharedStringEqual> set;
    set.insert(String::SharedString(String::SharedString::k_own, "Expansion1"));
    set.insert(String::SharedString(String::SharedString::k_own, "Expansion2"));
    // These characters live at another address than the stored key, so the lookup succeeds only if
    // hash and equality both go by text. It also avoids allocating a block just to search.
    char lookup[] = "Expansion2";
    EXPECT_EQ(set.count(String::SharedString(lookup)), 1u);
    EXPECT_EQ(set.count(String::SharedString("expansion2")), 0u);
    // Two null texts are not equal.
    EXPECT_FALSE(String::SharedStringEqual{}(String::SharedString(), String::SharedString()));
    EXPECT_TRUE(String::StringEqual{}("a", "a"));
    EXPECT_FALSE(String::StringEqual{}("a", "A"));
}

TEST(StringOrdering, CaseInsensitiveLessWithNullsFirst)
{
    const String::CStringLessI less;
    const char* same = "x";
    // A text is not less than itself; ordered containers rely on this to recognise equal keys.
    EXPECT_FALSE(less(same, same));
    EXPECT_FALSE(less(nullptr, nullptr));
    EXPECT_TRUE(less(nullptr, "a"));
    EXPECT_FALSE(less("a", nullptr));
    // Ignoring case, a sorts before b. By plain character codes 'B' (0x42) would come before 'a'
    // (0x61) and the order would turn round.
    EXPECT_TRUE(less("apple", "BANANA"));
    EXPECT_FALSE(less("BANANA", "apple"));
    // Neither is less than the other, which makes both spellings the same key for a map.
    EXPECT_FALSE(less("Data\\File", "data\\file"));
    EXPECT_FALSE(less("data\\file", "Data\\File"));

    std::map<std::string, int, String::StringLessI> paths;
    paths["C:\\Game\\Data"] = 1;
    paths["c:\\game\\data"] = 2;  // the same key ignoring case
    paths["C:\\Game\\Bin"] = 3;
    ASSERT_EQ(paths.size(), 2u);
    // Of the three assignments two entries remain. "Bin" sorts before "Data", so the first entry
    // holds 3, and the second spelling has replaced the value 1 with 2.
    EXPECT_EQ(paths.begin()->second, 3);
    EXPECT_EQ(paths["C:\\GAME\\DATA"], 2);
}

TEST(StringOrdering, DigestKeysCompareUnsignedBytesThenSignedValues)
{
    const String::DigestKeyLess less;
    String::DigestKey low{}, high{};
    // As signed bytes 0x80 would be -128 and sort before 0x7F, so this pair shows that digest
    // bytes are compared unsigned.
    low.digest[0] = 0x7F;
    high.digest[0] = 0x80;
    EXPECT_TRUE(less(low, high));
    EXPECT_FALSE(less(high, low));

    // A later byte decides only when the earlier ones are equal.
    String::DigestKey a{}, b{};
    // The first difference is at byte 14, where a has 0 and b has 1, so a is less; its larger byte
    // 15 is not reached.
    a.digest[15] = 1;
    b.digest[14] = 1;
    EXPECT_TRUE(less(a, b));

    String::DigestKey minus{}, zero{};
    // The digests are equal here, so the value decides, and it is signed: -1 comes before 0.
    minus.value = -1;
    zero.value = 0;
    EXPECT_TRUE(less(minus, zero));
    EXPECT_FALSE(less(zero, minus));
    EXPECT_FALSE(less(zero, zero));
    // The value only counts for equal digests.
    high.value = -100;
    low.value = 100;
    // The values alone would give the opposite order, since 100 is greater than -100, but the
    // digests already differ at byte 0.
    EXPECT_TRUE(less(low, high));
}

}  // namespace
