// The line format of manifests and the ';' records of the flat kinds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Streaming/Manifests/ManifestText.h"

using namespace Varnholt::File::Manifests;

namespace
{

// The functions under test write NULs into the text they are given, so a literal can't be passed
// directly. The added '\0' ends the text and isn't part of its length, which is why callers pass
// size() - 1.
std::vector<char> Writable(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

// One call of GetItemTag and its expected results. When ok is false, the loop checks neither key,
// value nor consumed.
struct TagCase
{
    const char* text;
    LastLine lastLine;
    bool ok;
    const char* key; // null: the line has no key
    const char* value;
    uint32_t consumed;
};

TEST(ManifestText, GetItemTagTakesOneLine)
{
    // In "a=b=c" the key ends at the first '=' and the value starts after the last, so "b" is
    // lost. Line ends after a line are swallowed as one run: "a=b\r\n\r\n\nnext=1\n" consumes 3 +
    // 5 = 8 characters. A line end at the very start is an empty line of its own with no key.
    const TagCase cases[] = {
        {"a=b=c\n", LastLine::MustEnd, true, "a", "c", 6},
        {"a=b=c\n", LastLine::MayBeOpen, true, "a", "c", 6},
        {"no equals\n", LastLine::MustEnd, true, nullptr, "no equals", 10},
        {"=v\n", LastLine::MustEnd, true, "", "v", 3},
        {"k=\n", LastLine::MustEnd, true, "k", "", 3},
        {"", LastLine::MustEnd, false, nullptr, nullptr, 0},
        {"", LastLine::MayBeOpen, false, nullptr, nullptr, 0},
        {"a=b", LastLine::MustEnd, false, nullptr, nullptr, 0},
        {"a=b", LastLine::MayBeOpen, true, "a", "b", 3},
        {"a=b\r\n\r\n\nnext=1\n", LastLine::MustEnd, true, "a", "b", 8},
        {"a=b\r\rnext", LastLine::MustEnd, true, "a", "b", 5},
        {"\r\nx=y\n", LastLine::MustEnd, true, nullptr, "", 2},
        {"\n", LastLine::MustEnd, true, nullptr, "", 1},
        {" spaced = kept \n", LastLine::MustEnd, true, " spaced ", " kept ", 16},
    };
    for (const TagCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        std::vector<char> text = Writable(c.text);
        char* key = nullptr;
        char* value = nullptr;
        uint32_t consumed = 0;
        // The value comes before the key in the parameter list. Both are char**, so swapping them
        // would compile.
        const bool ok = GetItemTag(text.data(), uint32_t(text.size() - 1), &value, &key, &consumed, c.lastLine);
        // Fatal, because after an unexpected failure value would still be null and the comparisons
        // below would read it.
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        if (c.key == nullptr)
            EXPECT_EQ(key, nullptr);
        else
            EXPECT_STREQ(key != nullptr ? key : "<none>", c.key);
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(ManifestText, GetItemTagStopsAtTheLengthAndWritesNuls)
{
    // The length ends the text even where more characters follow.
    std::vector<char> text = Writable("a=b\nc=d\n");
    char* key = nullptr;
    char* value = nullptr;
    uint32_t consumed = 0;
    // The length 3 stops right before the '\n', so the line counts as open: MustEnd refuses it and
    // MayBeOpen takes it.
    EXPECT_FALSE(GetItemTag(text.data(), 3, &value, &key, &consumed, LastLine::MustEnd));
    ASSERT_TRUE(GetItemTag(text.data(), 3, &value, &key, &consumed, LastLine::MayBeOpen));
    EXPECT_EQ(consumed, 3u);

    std::vector<char> line = Writable("k=x=y\r\nrest");
    ASSERT_TRUE(GetItemTag(line.data(), uint32_t(line.size() - 1), &value, &key, &consumed, LastLine::MustEnd));
    // Each '=' and both characters of the line end have become NULs. The length 7 is given
    // explicitly because a string built from the literal alone would stop at the first one.
    EXPECT_EQ(std::string(line.data(), 7), std::string("k\0x\0y\0\0", 7));
    EXPECT_STREQ(line.data() + consumed, "rest");
}

TEST(ManifestText, TrimCutsSpacesTabsAndLineEnds)
{
    // Blanks are cut at both ends and kept inside. A text of nothing but blanks becomes empty
    // rather than null, while null is passed through.
    std::vector<char> text = Writable(" \t a b \r\n\t");
    EXPECT_STREQ(TrimItemText(text.data()), "a b");
    std::vector<char> blank = Writable(" \t ");
    EXPECT_STREQ(TrimItemText(blank.data()), "");
    EXPECT_EQ(TrimItemText(nullptr), nullptr);
}

// Here entries is the number of list entries after the fourth field, not the number of fields.
struct TransportCase
{
    const char* text;
    const char* name;
    int32_t md5size;
    int32_t splitsize;
    uint32_t entries;
};

TEST(ManifestText, TransportRecords)
{
    const TransportCase cases[] = {
        {"t;16;32", "t", 16, 0, 0},            // three fields: the last is not taken
        {"t;16;32;x", "t", 16, 32, 0},         // a fourth field takes splitsize
        {"t;16;32;", "t", 16, 32, 0},          // so does a trailing ';'
        {"t;16;32;x;e1;e2", "t", 16, 32, 2},   // list entries after four fields
        {"t;16;32;x;e1;", "t", 16, 32, 1},
        {"t;;;16;;32;;;x;", "t", 16, 32, 0},   // a run of ';' is one separator
        {"t", "", 0, 0, 0},                    // no ';' sets nothing
        {"t;abc;-7;", "t", 0, -7, 0},          // numbers that are no numbers are 0
    };
    for (const TransportCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<char> text = Writable(c.text);
        // A new record for each case, so that a field the text doesn't set shows its starting
        // value, "" or 0, and not the one from the case before.
        TransportRecord record;
        // Too few fields are no failure: "t" alone answers true with nothing set.
        ASSERT_TRUE(ReadTransportRecord(text.data(), &record));
        EXPECT_STREQ(record.name, c.name);
        EXPECT_EQ(record.md5size, c.md5size);
        EXPECT_EQ(record.splitsize, c.splitsize);
        EXPECT_EQ(record.entries, c.entries);
    }
}

struct FileCase
{
    const char* text;
    const char* name;
    int64_t size;
    const char* fileversion;
    int32_t flags;
};

TEST(ManifestText, FileRecords)
{
    // A field is taken once a ';' closes it, so the last open one is dropped: "a;10" has no size
    // and "a;10;v" no version. Flags are the exception, being the open text after three fields.
    // 5000000000 doesn't fit 32 bits, hence the int64_t size, and -5 passes because the reader
    // checks no range.
    const FileCase cases[] = {
        {"a;10", "a", 0, "", 0},                 // two fields: the name only
        {"a;10;v", "a", 10, "", 0},              // three: name and size
        {"a;10;v;2", "a", 10, "v", 2},           // four: flags after exactly three
        {"a;10;v;2;", "a", 10, "v", 2},          // a trailing ';' ends the record
        {"a;10;v;2;9", "a", 10, "v", 2},         // further text is not flags
        {"a;;;10;;v;;;3", "a", 10, "v", 3},      // runs of ';'
        {"Data;0", "Data", 0, "", 0},
        {"a;5000000000;v;0", "a", 5000000000ll, "v", 0},
        {"a;-5;v;x", "a", -5, "v", 0},
        {"a", "", 0, "", 0},
    };
    for (const FileCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<char> text = Writable(c.text);
        FileRecord record;
        ASSERT_TRUE(ReadFileRecord(text.data(), &record));
        EXPECT_STREQ(record.name, c.name);
        EXPECT_EQ(record.size, c.size);
        EXPECT_STREQ(record.fileversion, c.fileversion);
        EXPECT_EQ(record.flags, c.flags);
    }
}

TEST(ManifestText, SourceRecords)
{
    // With the url the open last field is taken, unlike the size of "a;10" in a file record.
    const struct
    {
        const char* text;
        const char* id;
        const char* url;
    } cases[] = {
        {"x;http://h/p/", "x", "http://h/p/"}, // exactly one field before the url
        {"x;u;more;", "x", "u"},                // further fields are ignored
        {"x;;u", "x", "u"},
        {"x;u;", "x", "u"},
        {"x", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<char> text = Writable(c.text);
        SourceRecord record;
        ASSERT_TRUE(ReadSourceRecord(text.data(), &record));
        EXPECT_STREQ(record.id, c.id);
        EXPECT_STREQ(record.url, c.url);
    }
}

TEST(ManifestText, EmptyRecordsAreRefused)
{
    // The buffer holds just the terminating NUL, so the text is empty but not null. The last check
    // below covers null.
    std::vector<char> empty = Writable("");
    SourceRecord source;
    TransportRecord transport;
    FileRecord file;
    EXPECT_FALSE(ReadSourceRecord(empty.data(), &source));
    EXPECT_FALSE(ReadTransportRecord(empty.data(), &transport));
    EXPECT_FALSE(ReadFileRecord(empty.data(), &file));
    EXPECT_FALSE(ReadFileRecord(nullptr, &file));
}

} // namespace
