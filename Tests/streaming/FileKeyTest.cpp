// The file key: absolute, '/' separators, lower case; relative texts are
// resolved again at every call; the empty key without the cache or for a
// path too long.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/Manifests.h"
#include "Support/ManifestFolder.h"

using FileStack_Streaming::GetFileKey;

namespace
{

// Turns path texts into keys with GetFileKey and compares them with keys built by hand from the
// fixture's folder, which Lower folds in the same ASCII-only way. The key cache is state shared by
// all calls: one test deletes and recreates it to show that GetFileKey depends on it. The last
// test follows an empty key into Manifests, where it must neither create nor find an item.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

class FileKey : public Varnholt::Test::ManifestFolder
{
};

TEST_F(FileKey, KeysOfPathTexts)
{
    // The key folds the whole path, folder included, so the expected prefix has to be folded too.
    const std::string folder = Lower(Folder());
    const struct
    {
        std::string path;
        std::string key;
    } cases[] = {
        {"a/B.txt", folder + "/a/b.txt"},
        {"Dir\\Sub\\File.KRV", folder + "/dir/sub/file.krv"},
        {"./x/../Y", folder + "/y"},
        {"/Some/ABSOLUTE\\Path", "/some/absolute/path"},
        {"\\Rooted\\Back", "/rooted/back"},
        {"Ünïcode-É", folder + "/Ünïcode-É"}, // ASCII letters only
        {"/" + std::string(1100, 'a'), ""},
        {std::string(1100, 'a'), ""},
    };
    for (const auto& c : cases)
    {
        // Cut to 30 characters because two of the paths are over 1100 long.
        SCOPED_TRACE(c.path.substr(0, 30));
        EXPECT_EQ(GetFileKey(c.path.c_str()), c.key);
        EXPECT_EQ(GetFileKey(c.path.c_str()), c.key); // the cached answer is the same
    }
    EXPECT_EQ(GetFileKey(nullptr), "");
}

TEST_F(FileKey, RelativeTextsFollowTheWorkingDirectory)
{
    ASSERT_EQ(::mkdir("Sub", 0700), 0);
    const std::string before = GetFileKey("File");
    EXPECT_EQ(before, Lower(Folder()) + "/file");
    // The same text "File" must now give another key, which a cache looked up by the text alone
    // would get wrong.
    ASSERT_EQ(::chdir("Sub"), 0);
    EXPECT_EQ(GetFileKey("File"), Lower(Folder()) + "/sub/file");
    EXPECT_EQ(GetFileKey("/Abs"), "/abs");
}

TEST_F(FileKey, NoCacheMeansTheEmptyKey)
{
    EXPECT_EQ(GetFileKey("/abs"), "/abs");
    FileStack_Streaming::DeleteKeyCache();
    // This path was answered just before, so the empty key comes from the missing cache and not
    // from the text.
    EXPECT_EQ(GetFileKey("/abs"), "");
    EXPECT_EQ(GetFileKey("relative"), "");
    FileStack_Streaming::CreateKeyCache();
    FileStack_Streaming::CreateKeyCache(); // a second creation keeps the cache
    EXPECT_EQ(GetFileKey("/abs"), "/abs");
}

TEST_F(FileKey, APathTooLongNamesNoItem)
{
    const std::string tooLong(1100, 'x');
    EXPECT_EQ(Manifests::CreateItem(Manifests::Instance(), "file", tooLong.c_str()), nullptr);
    EXPECT_EQ(Manifests::FindFile(GetFileKey(tooLong.c_str())), nullptr);
    // The refused creation must leave no half-made entry behind under the empty key.
    EXPECT_TRUE(Manifests::Instance()->files.empty());
}

} // namespace
