/*
 * Each test builds a small tree in a temporary folder, registers some of its paths in a
 * DeleteAtExitList, calls RunPasses once and checks what is left on disk. Together the tests cover
 * slashes in either direction, trailing separators, registration order, duplicates, empty and
 * missing entries, folders that still hold something, and symbolic links.
 */
#include "FrontEnd/DeleteAtExit.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using FrontEnd::DeleteAtExitList;
using Varnholt::Test::TempFolder;

namespace {

// Uses lstat, not stat, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

std::string Internal(std::string path)
{
    // Changes the by-value copy in place: "/tmp/d/sub/" becomes "\tmp\d\sub\", with the trailing
    // separator kept.
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

class DeleteAtExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so nothing is registered from an
        // empty base path.
        ASSERT_FALSE(m_folder.Path().empty());
        m_data = m_folder / "data";
        ASSERT_EQ(mkdir(m_data.c_str(), 0700), 0);
    }
    TempFolder m_folder;
    std::string m_data;
    DeleteAtExitList m_list;
};

TEST_F(DeleteAtExitTest, RegisteredFileThenItsFolderAreBothRemoved)
{
    Touch(m_data + "/a.txt");
    ASSERT_EQ(mkdir((m_data + "/sub").c_str(), 0700), 0);
    Touch(m_data + "/sub/b.txt");
    // Internal form, a folder with its trailing separator, as the shutdown
    // registers them.
    m_list.Register(Internal(m_data + "/sub/b.txt").c_str());
    m_list.Register(Internal(m_data + "/sub/").c_str());
    m_list.Register((m_data + "/a.txt").c_str());
    m_list.Register(Internal(m_data + "/").c_str());
    m_list.RunPasses();
    // The folder can go only after a.txt and sub have gone, so this one check covers all four
    // entries.
    EXPECT_FALSE(Exists(m_data));
    EXPECT_EQ(m_list.Size(), 0u);
}

TEST_F(DeleteAtExitTest, FolderHoldingAnUnregisteredFileStays)
{
    Touch(m_data + "/registered");
    Touch(m_data + "/kept");
    m_list.Register((m_data + "/registered").c_str());
    m_list.Register(m_data.c_str());
    m_list.RunPasses();
    EXPECT_FALSE(Exists(m_data + "/registered"));
    EXPECT_TRUE(Exists(m_data + "/kept"));
    EXPECT_TRUE(Exists(m_data));
}

TEST_F(DeleteAtExitTest, EntryRegisteredTwiceIsHandledOnceAndFolderBeforeFileStillGoes)
{
    Touch(m_data + "/twice");
    // The folder is registered first: the file pass runs over the whole
    // list before any folder is removed.
    m_list.Register(m_data.c_str());
    m_list.Register((m_data + "/twice").c_str());
    m_list.Register((m_data + "/twice").c_str());
    m_list.Register("");
    m_list.Register(nullptr);
    m_list.Register((m_folder / "never-existed").c_str());
    m_list.RunPasses();
    EXPECT_FALSE(Exists(m_data));
}

TEST_F(DeleteAtExitTest, LinksAreRemovedAsLinksAndTheirTargetsStay)
{
    const std::string outside = m_folder / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Touch(outside + "/precious");
    ASSERT_EQ(symlink(outside.c_str(), (m_data + "/to-folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (m_data + "/to-file").c_str()), 0);
    // A trailing separator on a link must not make it count as the folder
    // it names.
    m_list.Register(Internal(m_data + "/to-folder/").c_str());
    m_list.Register((m_data + "/to-file").c_str());
    m_list.Register(m_data.c_str());
    m_list.RunPasses();
    // The folder being gone also shows that both links inside it were removed.
    EXPECT_FALSE(Exists(m_data));
    EXPECT_TRUE(Exists(outside + "/precious"));
    EXPECT_TRUE(Exists(outside));
}

}  // namespace
