/*
 * Checks how the base install location is chosen, probed and remembered, using real folders under
 * a temporary root. A defined product location comes first, then the tested folders in order, and
 * home is the last resort. Counting folder entries afterwards shows that the write probes leave
 * nothing behind.
 */
#include "FrontEnd/PlatformQueries.h"

#include "Support/TestSupport.h"

#include "StringUtilities.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

using Varnholt::Test::TempFolder;

namespace {

// Entries of a folder, "." and ".." not counted.
int CountEntries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives -1, so it cannot pass for an empty one, which gives 0.
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            ++count;
    }
    closedir(dir);
    return count;
}

std::string Internal(const std::string& slashPath) { return ToBackslashPath(slashPath); }

// CI runs as root, for whom permission bits make nothing unwritable: an
// unwritable candidate is a missing folder or a plain file in its place.
class BaseInstallLocationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(m_root.File("product").c_str(), 0755);
        mkdir(m_root.File("opt").c_str(), 0755);
        mkdir(m_root.File("home").c_str(), 0755);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test uses it.
        std::ofstream(m_root.File("file")) << "not a folder";
    }

    TempFolder m_root;
};

TEST_F(BaseInstallLocationTest, Candidates)
{
    const std::string product = Internal(m_root.File("product/"));
    const std::string opt = Internal(m_root.File("opt/"));
    const std::string home = Internal(m_root.File("home/"));
    const std::string missing = Internal(m_root.File("missing/"));
    const std::string file = Internal(m_root.File("file/"));
    // A chosen location keeps its closing separator or its lack of one, but "/" comes back as a
    // backslash. In the last row missing fails as the product location, then missing and file fail
    // as tested folders, so home is returned without a probe.
    struct Case {
        const char* what;
        bool defined;
        std::string location;
        std::vector<std::string> tested;
        std::string expected;
    } cases[] = {
        {"defined and writable", true, product, {opt}, product},
        {"no trailing separator, probed inside", true, Internal(m_root.File("product")), {opt},
         Internal(m_root.File("product"))},
        {"'/' form", true, m_root.File("product/"), {opt}, product},
        {"relative is skipped", true, "product\\", {opt}, opt},
        {"empty is skipped", true, "", {opt}, opt},
        {"not defined", false, product, {opt}, opt},
        {"missing falls through", true, missing, {opt}, opt},
        {"a file falls through", true, file, {missing, opt}, opt},
        {"none writable: home untested", true, missing, {missing, file}, home},
    };
    for (const Case& c : cases) {
        FrontEnd::BaseLocationCandidates candidates;
        candidates.productDefined = c.defined;
        candidates.productLocation = c.location;
        candidates.tested = c.tested;
        candidates.home = home;
        EXPECT_EQ(FrontEnd::ChooseBaseInstallLocation(candidates), c.expected) << c.what;
    }
    // The probes are gone, and the one without a separator went inside.
    EXPECT_EQ(CountEntries(m_root.File("product")), 0);
    EXPECT_EQ(CountEntries(m_root.File("opt")), 0);
    // A probe name joined straight onto "product" would create a neighbour of that folder, a fifth
    // entry in the root.
    EXPECT_EQ(CountEntries(m_root.Path()), 4) << "product, opt, home, file and nothing beside them";
}

TEST_F(BaseInstallLocationTest, ComputedOnce)
{
    const std::string product = m_root.File("product");
    FrontEnd::BaseInstallLocation location([&] {
        FrontEnd::BaseLocationCandidates candidates;
        candidates.productDefined = true;
        candidates.productLocation = Internal(product + "/");
        candidates.home = Internal(m_root.File("home/"));
        return candidates;
    });
    const std::string first = location.Get();
    EXPECT_EQ(first, Internal(product + "/"));
    // With product gone and no tested folders, a second computation would give home, so an equal
    // answer proves that the first was kept. rmdir removes only empty folders, so it also relies
    // on the probe having been cleaned up.
    rmdir(product.c_str());
    EXPECT_EQ(location.Get(), first) << "the first answer is kept after the folders changed";
}

TEST(BaseInstallLocationDefaults, OptThenHome)
{
    // The home folder differs between machines, so only its form is checked: not empty,
    // backslashes only, and one at the end.
    const FrontEnd::BaseLocationCandidates candidates = FrontEnd::DefaultBaseLocationCandidates();
    ASSERT_EQ(candidates.tested.size(), 1u);
    EXPECT_EQ(candidates.tested[0], "\\opt\\");
    EXPECT_FALSE(candidates.home.empty());
    EXPECT_EQ(candidates.home.back(), '\\');
    EXPECT_EQ(candidates.home.find('/'), std::string::npos);
}

TEST_F(BaseInstallLocationTest, WritableProbe)
{
    // The probe accepts a folder with or without its closing separator. A missing folder and a
    // plain file both simply give false.
    EXPECT_TRUE(FrontEnd::IsFolderWritable(Internal(m_root.File("opt"))));
    EXPECT_TRUE(FrontEnd::IsFolderWritable(Internal(m_root.File("opt/"))));
    EXPECT_FALSE(FrontEnd::IsFolderWritable(Internal(m_root.File("missing/"))));
    EXPECT_FALSE(FrontEnd::IsFolderWritable(Internal(m_root.File("file/"))));
    EXPECT_EQ(CountEntries(m_root.File("opt")), 0);
}

}  // namespace
