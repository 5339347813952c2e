/*
 * Checks a table-driven parser that walks name/value pairs, finds each name in a fixed table and
 * calls the matching member function on a target object. The handlers record what they receive, so
 * the rows can compare the calls made as well as the status returned. Statuses are folded over a
 * list: a later one replaces an earlier one of equal level, and a lower one never displaces a
 * higher one. Further tests cover handlers inherited from a second base, the reading of numbers
 * and flags, and the table's capacity.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AttributeParser.h"

namespace {

// Handlers on two bases, as the file-list parser's tables name handlers of
// its bases; the second base sits at a non-zero offset in the derived class.
class FirstBase {
public:
    virtual ~FirstBase() = default;
    std::vector<std::string> firstCalls;
    InstallerStatus SetLabel(const char* value)
    {
        firstCalls.push_back(std::string("label=") + value);
        return InstallerStatus();
    }
};

class SecondBase {
public:
    virtual ~SecondBase() = default;
    // Starts at -1 so that a size never set differs from text that parses as 0.
    int32_t size = -1;
    InstallerStatus SetSize(const char* value)
    {
        size = ParseAttributeNumber(value);
        return InstallerStatus();
    }
};

class Operation : public FirstBase, public SecondBase {
public:
    std::vector<std::string> calls;
    InstallerStatus SetPath(const char* value)
    {
        calls.push_back(std::string("path=") + value);
        return InstallerStatus();
    }
    InstallerStatus SetOther(const char* value)
    {
        calls.push_back(std::string("other=") + value);
        return InstallerStatus();
    }
    // Returns the value as the status text, so a test can tell which of several warnings was kept.
    InstallerStatus Warn(const char* value) { return InstallerStatus(WARNING, value); }
};

const AttributeParser<Operation>& Table()
{
    // Built once and shared by the tests. The parse calls take the target object as an argument,
    // so handler results land in that object and not here.
    static const AttributeParser<Operation> table({
        {"path", &Operation::SetPath},
        {"label", &FirstBase::SetLabel},
        {"size", &SecondBase::SetSize},
        {"warn", &Operation::Warn},
        {"path", &Operation::SetOther},  // registered twice: the first stays
    });
    return table;
}

InstallerStatus ParseAll(Operation& op, std::vector<const char*> pairs)
{
    // The parser finds the end of the list by a null name. The vector is taken by value, so the
    // terminator never reaches the caller's row; an empty row becomes a list holding only the
    // null.
    pairs.push_back(nullptr);
    return Table().ParseAll(op, pairs.data());
}

TEST(AttributeParserTest, ParsesEveryPairAndKeepsTheWorstLastStatus)
{
    struct Row {
        const char* what;
        std::vector<const char*> pairs;
        InstallerStatus expected;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"empty list", {}, InstallerStatus(), {}},
        {"two unknown names", {"colour", "red", "shape", "round"},
         InstallerStatus(ERROR, "Unrecognized attribute \"shape\". (AttributeParser::Parse)"), {}},
        {"unknown then valid", {"colour", "red", "path", "Data\\x"},
         InstallerStatus(ERROR, "Unrecognized attribute \"colour\". (AttributeParser::Parse)"), {"path=Data\\x"}},
        {"miscased name", {"Path", "x"}, InstallerStatus(ERROR, "Unrecognized attribute \"Path\". (AttributeParser::Parse)"),
         {}},
        {"registered twice", {"path", "p"}, InstallerStatus(), {"path=p"}},
        {"a later error outranks a warning", {"warn", "w", "bad", "b", "warn", "w2"},
         InstallerStatus(ERROR, "Unrecognized attribute \"bad\". (AttributeParser::Parse)"), {}},
    };
    for (const Row& row : rows) {
        // A fresh object per row keeps the calls of one row out of the next comparison.
        Operation op;
        EXPECT_EQ(ParseAll(op, row.pairs), row.expected) << row.what;
        EXPECT_EQ(op.calls, row.calls) << row.what;
    }
    Operation op;
    // A null name is an error for a single pair, whereas a null list counts as empty and succeeds.
    // Count includes the second "path", hence 5 for four distinct names.
    EXPECT_EQ(Table().Parse(op, nullptr, "x").GetLevel(), ERROR);
    EXPECT_EQ(Table().ParseAll(op, nullptr), InstallerStatus());
    EXPECT_EQ(Table().Count(), 5u);
}

TEST(AttributeParserTest, HandlersOfBaseClassesGetTheirPartOfTheObject)
{
    // SetSize needs a pointer to the SecondBase part; without that adjustment, 42 would be written
    // elsewhere in the object and op.size would stay -1.
    Operation op;
    EXPECT_EQ(ParseAll(op, {"label", "Zyrhold", "size", "42", "warn", "careful"}),
              InstallerStatus(WARNING, "careful"));
    EXPECT_EQ(op.firstCalls, (std::vector<std::string>{"label=Zyrhold"}));
    EXPECT_EQ(op.size, 42);
}

TEST(AttributeParserTest, ValueReadersFollowTheCLibrariesReadingWithoutOverflow)
{
    struct Row {
        const char* text;
        int32_t number;
    };
    // The smallest value is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus is applied. Out-of-range text is clamped to the nearest limit.
    const Row rows[] = {
        {"", 0},           {"abc", 0},          {"12abc", 12},
        {" 42", 42},       {"\t\n+7", 7},       {"-5", -5},
        {"+", 0},          {"- 5", 0},          {"2147483647", 2147483647},
        {"2147483648", 2147483647},             {"-2147483648", -2147483647 - 1},
        {"-99999999999", -2147483647 - 1},      {"99999999999999999999999", 2147483647},
    };
    for (const Row& row : rows) EXPECT_EQ(ParseAttributeNumber(row.text), row.number) << row.text;
    EXPECT_EQ(ParseAttributeNumber(nullptr), 0);

    struct Flag {
        const char* text;
        bool value;
    };
    // The flag follows the number read, not the text: "00" reads as 0 and is false, while "-1" is
    // nonzero and true.
    const Flag flags[] = {{"0", false}, {"00", false}, {"1", true}, {"x", false}, {"-1", true}, {"", false}};
    for (const Flag& flag : flags) EXPECT_EQ(ParseAttributeFlag(flag.text), flag.value) << flag.text;
}

// One handler, registered under many names.
class Many {
public:
    int64_t calls = 0;
    InstallerStatus Handle(const char*)
    {
        ++calls;
        return InstallerStatus();
    }
};

TEST(AttributeParserDeathTest, MoreNamesThanATableHoldsIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::vector<std::string> names;
    // The list must be complete before any c_str() is taken, since growing the vector moves the
    // strings and can leave earlier pointers dangling.
    for (int i = 0; i < 1025; ++i) names.push_back("name" + std::to_string(i));
    std::vector<AttributeParser<Many>::Entry> entries;
    for (const std::string& name : names) entries.push_back({name.c_str(), &Many::Handle});
    entries.push_back({nullptr, nullptr});
    EXPECT_DEATH({ AttributeParser<Many> table(entries.data()); }, "index < k_maximumAttributes.*index = 1024");

    // Exactly the limit is fine.
    entries[1024] = {nullptr, nullptr};
    AttributeParser<Many> full(entries.data());
    EXPECT_EQ(full.Count(), 1024u);
    Many many;
    EXPECT_EQ(full.Parse(many, "name1023", "").GetLevel(), SUCCESS);
    EXPECT_EQ(many.calls, 1);
}

}  // namespace
