/*
 * Checks the path string helpers in Varnholt::Path with tables of inputs, buffer sizes and
 * expected results. The helpers work on text alone: both '/' and '\' count as separators, and no
 * case needs a file to exist. Buffer sizes include the terminator, and results that do not fit are
 * cut. Output buffers are filled with '#' beforehand, so that a missing terminator or a write to a
 * buffer meant to stay untouched shows up.
 */
#include "System/Path/Path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Path = Varnholt::Path;

namespace {

// Makes a null table entry printable in failure messages. The null test has to come first, because
// a std::string cannot be built from a null pointer.
std::string Show(const char* text)
{
    return text == nullptr ? "(null)" : text;
}

TEST(PathComponents, FileNameAndExtension)
{
    struct Case {
        const char* path;
        const char* fileName;
        const char* extension;
    };
    // The file name starts after the last separator of either kind, and the extension after the
    // last '.' in that name: "c.tar.gz" gives "gz", ".hidden" gives "hidden", and "file." gives an
    // empty one.
    const Case cases[] = {
        {"name", "name", ""},
        {"a/b/c.txt", "c.txt", "txt"},
        {"a\\b\\c.tar.gz", "c.tar.gz", "gz"},
        {"a/b\\mixed", "mixed", ""},
        {"a\\b\\", "", ""},
        {"file.", "file.", ""},
        {".hidden", ".hidden", "hidden"},
        {"dir.d/file", "file", ""},  // a '.' in a folder name does not count
        {"dir.d\\name.ext", "name.ext", "ext"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Path::GetFileName(c.path), c.fileName) << c.path;
        EXPECT_STREQ(Path::GetExtension(c.path), c.extension) << c.path;
        // Both answers point into the path itself.
        const char* name = Path::GetFileName(c.path);
        // The answer lies between the first character and the terminator, so it lives only as long
        // as the caller's path does.
        EXPECT_GE(name, c.path);
        EXPECT_LE(name, c.path + std::strlen(c.path));
    }
    // Without an extension the answer is the path's own terminator.
    const char* noExtension = "dir.d/file";
    EXPECT_EQ(Path::GetExtension(noExtension), noExtension + std::strlen(noExtension));
    // A null path gives an empty string, not null, so the result can be used as text without a
    // check.
    EXPECT_STREQ(Path::GetFileName(static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(Path::GetExtension(static_cast<const char*>(nullptr)), "");
}

TEST(PathComponents, FindLastSeparatorWithinMaximumLength)
{
    // Separators stand at offsets 1 and 3.
    const char* path = "a/b\\c";
    struct Case {
        std::uint32_t maxLength;
        int offset;
    };
    // The maximum is the number of characters looked at: 4 covers offsets 0 to 3 and finds 3, 3
    // stops before it and finds 1, and 1 sees only 'a' and finds nothing.
    const Case cases[] = {{100, 3}, {4, 3}, {3, 1}, {2, 1}, {1, -1}, {0, -1}};
    for (const Case& c : cases) {
        const char* found = Path::FindLastSeparator(path, c.maxLength);
        // An offset of -1 stands for a null result.
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - path), c.offset) << c.maxLength;
    }
    EXPECT_EQ(Path::FindLastSeparator("abc", 100), nullptr);
    EXPECT_EQ(Path::FindLastSeparator(static_cast<const char*>(nullptr), 100), nullptr);
}

TEST(PathConvert, SlashConversionIsBoundedAndTerminated)
{
    struct Case {
        const char* source;
        std::int32_t size;
        const char* forward;
        const char* backward;
    };
    // With size 4 there is room for three characters and the terminator, so "a\b/c\d" becomes
    // "a/b". Size 1 leaves the terminator alone, and a null source counts as empty text.
    const Case cases[] = {
        {"a\\b/c\\d", 16, "a/b/c/d", "a\\b\\c\\d"},
        {"a\\b/c\\d", 4, "a/b", "a\\b"},
        {"a\\b", 1, "", ""},
        {nullptr, 8, "", ""},
        {"", 8, "", ""},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(Path::ToForwardSlashes(c.source, out, c.size), out);
        EXPECT_STREQ(out, c.forward) << Show(c.source) << " " << c.size;
        // The first byte beyond the given size must keep its '#'. A size of 16 is the whole array,
        // so there is no such byte to look at.
        if (c.size < 16) {
            EXPECT_EQ(out[c.size], '#');
        }
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(Path::ToBackslashes(c.source, out, c.size), out);
        EXPECT_STREQ(out, c.backward) << Show(c.source) << " " << c.size;
    }
    // A size of 0 or below writes nothing, not even a terminator.
    char untouched[4] = {'#', '#', '#', '#'};
    Path::ToForwardSlashes("a\\b", untouched, 0);
    Path::ToBackslashes("a/b", untouched, -5);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(Path::ToForwardSlashes("a", nullptr, 8), nullptr);
}

TEST(PathConvert, UnifySeparatorsTakesTheFirstKind)
{
    struct Case {
        const char* source;
        std::int32_t size;
        const char* expected;
    };
    // The first separator in the source decides for all others: "a\b/c/d" starts with '\' and gets
    // '\' throughout. Text without any separator passes unchanged.
    const Case cases[] = {
        {"a\\b/c/d", 16, "a\\b\\c\\d"},
        {"/a\\b\\c", 16, "/a/b/c"},
        {"abc", 16, "abc"},
        {"a/b\\c", 4, "a/b"},
        {"a/b", 1, ""},
        {nullptr, 8, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(Path::UnifySeparators(c.source, out, c.size), out);
        EXPECT_STREQ(out, c.expected) << Show(c.source) << " " << c.size;

        // The same buffer may be source and destination.
        if (c.source != nullptr) {
            // The in-place run obeys the same size, so "a/b\c" with size 4 is cut to "a/b" within
            // its own buffer.
            char inPlace[16];
            std::strcpy(inPlace, c.source);
            EXPECT_EQ(Path::UnifySeparators(inPlace, inPlace, c.size), inPlace);
            EXPECT_STREQ(inPlace, c.expected) << Show(c.source) << " in place";
        }
    }
    char out[4] = {'#', '#', '#', '#'};
    // Without room the result is null, unlike Combine below, which returns its buffer for size 0.
    EXPECT_EQ(Path::UnifySeparators("a/b", out, 0), nullptr);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(Path::UnifySeparators("a/b", nullptr, 8), nullptr);
}

TEST(PathTrailingSeparator, EnsureTrailingSeparatorRules)
{
    struct Case {
        const char* initial;
        std::int32_t size;
        // A value of 0 leaves the choice to the path: the kind of its first separator, or '/' when
        // it has none.
        char separator;
        const char* expected;
        // Expected return value: false when the separator could not be added without losing text,
        // or at all.
        bool intact;
    };
    // Adding to "abc" takes 5 bytes. With 4, the 'c' gives way and the result is "ab/"; "a/bcdef"
    // with size 5 is first too long by itself and ends as "a/b/".
    const Case cases[] = {
        {"", 1, 0, "", false},  // no room: nothing written
        {"", 2, 0, "/", true},  // empty path: the separator alone
        {"", 2, '\\', "\\", true},
        {"a\\b", 16, 0, "a\\b\\", true},  // the path's own kind
        {"abc", 16, 0, "abc/", true},     // no separator yet: '/'
        {"a/b/", 16, 0, "a/b/", true},    // already there
        {"a/b\\", 16, 0, "a/b/", true},   // the other kind is replaced
        {"a\\b/", 16, '\\', "a\\b\\", true},
        {"a/b", 16, '\\', "a/b\\", true},  // an explicit kind wins
        {"abc", 5, 0, "abc/", true},       // exactly fits
        {"abc", 4, 0, "ab/", false},       // a full buffer loses its last character
        {"a/bcdef", 5, 0, "a/b/", false},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // Copies into the full 16 bytes whatever the row's size says, so a row can start with text
        // longer than the size it passes.
        std::strcpy(buffer, c.initial);
        EXPECT_EQ(Path::EnsureTrailingSeparator(buffer, c.size, c.separator), c.intact) << c.initial << " " << c.size;
        EXPECT_STREQ(buffer, c.expected) << c.initial << " " << c.size;
        EXPECT_LT(std::strlen(buffer), static_cast<std::size_t>(c.size));
    }
    EXPECT_FALSE(Path::EnsureTrailingSeparator(nullptr, 16, '/'));
}

TEST(PathCombine, JoinsWithOneSeparatorOfTheFirstKind)
{
    struct Case {
        const char* directory;
        const char* name;
        std::uint32_t size;
        const char* expected;
    };
    // The kind comes from the first separator in the directory and is applied to the name too.
    // Leading separators of the name are dropped, so "\\name" without a directory is just "name".
    // When the directory alone overflows, its last kept character becomes the separator:
    // "directory" with size 4 gives "di/".
    const Case cases[] = {
        {"C:\\Game\\Data", "/Sub/File.txt", 64, "C:\\Game\\Data\\Sub\\File.txt"},
        {"/usr/share/", "file", 64, "/usr/share/file"},   // no second separator
        {"/usr/share\\", "file", 64, "/usr/share/file"},  // last character takes the kind
        {"", "name/x", 64, "name/x"},                     // empty directory: no separator in front
        {nullptr, "\\\\name", 64, "name"},
        {"dir", nullptr, 64, "dir/"},
        {"dir", "", 64, "dir/"},
        {"dir", "name", 6, "dir/n"},
        {"directory", "name", 4, "di/"},
        {"dir", "//", 64, "dir/"},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(Path::Combine(out, c.size, c.directory, c.name), out);
        EXPECT_STREQ(out, c.expected) << Show(c.directory) << " + " << Show(c.name);
    }
    EXPECT_EQ(Path::Combine(nullptr, 64, "a", "b"), nullptr);
    char untouched[4] = {'#', '#', '#', '#'};
    // Size 0 writes nothing but still returns the buffer.
    EXPECT_EQ(Path::Combine(untouched, 0, "a", "b"), untouched);
    EXPECT_EQ(untouched[0], '#');
}

TEST(PathSplit, DirectoryKeepsItsSeparator)
{
    struct Case {
        const char* path;
        std::int32_t directorySize, nameSize;
        const char* directory;
        const char* name;
    };
    // The cut falls after the last separator of either kind, so directory and name put together
    // give the path again when both fit. Each part is cut by its own size: 3 and 3 turn "a/b/"
    // into "a/" and "c.txt" into "c.".
    const Case cases[] = {
        {"a/b/c.txt", 32, 32, "a/b/", "c.txt"},
        {"name", 32, 32, "", "name"},
        {"a\\b\\", 32, 32, "a\\b\\", ""},
        {"a/b\\c", 32, 32, "a/b\\", "c"},
        {"a/b/c.txt", 3, 3, "a/", "c."},
        {"a/b/c.txt", 1, 1, "", ""},
        {nullptr, 32, 32, "", ""},
    };
    for (const Case& c : cases) {
        char directory[32], name[32];
        std::memset(directory, '#', sizeof(directory));
        std::memset(name, '#', sizeof(name));
        Path::Split(c.path, directory, c.directorySize, name, c.nameSize);
        EXPECT_STREQ(directory, c.directory) << Show(c.path);
        EXPECT_STREQ(name, c.name) << Show(c.path);
    }
    // Either buffer may be left out.
    char name[32];
    Path::Split("x/y", nullptr, 0, name, sizeof(name));
    EXPECT_STREQ(name, "y");
    char directory[32];
    Path::Split("x/y", directory, sizeof(directory), nullptr, 0);
    EXPECT_STREQ(directory, "x/");
    char untouched[2] = {'#', '#'};
    // A size of 0 leaves a buffer alone even when the pointer is valid.
    Path::Split("x/y", untouched, 0, untouched, 0);
    EXPECT_EQ(untouched[0], '#');
}

}  // namespace
