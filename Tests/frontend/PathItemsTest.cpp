/*
 * Turns folder paths into lists of names and icons and compares them, written out as one string,
 * with the expected lines. A path is walked up to the top of its volume, and a folder still to be
 * created is added at the end. The walk is tested first on an in-memory file system with fixed
 * answers, then on the host's real folders, and last on real folders whose devices and volume
 * labels are supplied by a fake. The height of the view that shows the lines is checked along with
 * the first.
 */
#include "FrontEnd/Desktop/Views/PathItems.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A file system of named folders: "/" is the volume "Disk", every other
// existing folder shows its name in capitals with the icon "folder".
class FakeFileSystem : public FrontEnd::PathFileSystem {
public:
    // Paths are compared as exact strings. A parent has to be listed itself: having "/mnt/usb"
    // here does not make "/mnt" exist.
    std::set<std::string> existing{"/"};
    std::set<std::string> volumeRoots;
    std::set<std::string> undescribable;

    bool Exists(const std::string& path) const override { return existing.count(path) != 0; }
    // The root counts as a volume even when volumeRoots is empty, so a walk from an absolute path
    // has an end.
    bool IsVolumeRoot(const std::string& path) const override { return path == "/" || volumeRoots.count(path) != 0; }
    bool Describe(const std::string& path, std::string& name, std::string& icon) const override
    {
        // Checked before anything else, and it leaves name and icon as they were, so the caller
        // has to provide its own fallback.
        if (undescribable.count(path) != 0)
            return false;
        if (IsVolumeRoot(path)) {
            name = path == "/" ? "Disk" : "Volume";
            icon = "drive-harddisk";
            return true;
        }
        // The capitals reveal where a name came from: "GAMES" was given by this function, while a
        // name in its original letters was taken from the path.
        name = path.substr(path.rfind('/') + 1);
        for (char& c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // The cast to unsigned char is needed because toupper is undefined for the negative values
        // a plain char may have.
        icon = "folder";
        return true;
    }
};

// Writes an item as name, colon, icon and bar, so a missing icon stays visible, as in "odd:|". An
// empty list gives an empty string.
std::string Show(const std::vector<FrontEnd::PathItem>& items)
{
    std::string text;
    for (const FrontEnd::PathItem& item : items)
        text += item.name + ":" + item.icon + "|";
    return text;
}

TEST(PathItemsTest, Lines)
{
    // The fake knows "/Applications" but nothing below it. In "/Applications/a/b" the folders a
    // and b therefore keep their own names and get the folder-open icon, just like the new folder
    // c.
    FakeFileSystem fs;
    fs.existing = {"/", "/Applications", "/mnt", "/mnt/usb", "/mnt/usb/games", "/odd"};
    fs.volumeRoots = {"/mnt/usb"};
    fs.undescribable = {"/odd"};
    const int base = 100;
    struct Case {
        const char* path;
        const char* newFolder;
        const char* expected;
    } cases[] = {
        {"/Applications", "", "Disk:drive-harddisk|APPLICATIONS:folder|"},
        {"/Applications/", "", "Disk:drive-harddisk|APPLICATIONS:folder|"},
        {"/Applications", "Game", "Disk:drive-harddisk|APPLICATIONS:folder|Game:folder-open|"},
        {"/Applications/a/b", "c", "Disk:drive-harddisk|APPLICATIONS:folder|a:folder-open|b:folder-open|c:folder-open|"},
        {"/", "", "Disk:drive-harddisk|"},
        {"/", "Game", "Disk:drive-harddisk|Game:folder-open|"},
        // Another volume ends the walk at its own top folder.
        {"/mnt/usb/games", "Zyr", "Volume:drive-harddisk|GAMES:folder|Zyr:folder-open|"},
        // A folder that cannot be described keeps its name, without an icon.
        {"/odd", "", "Disk:drive-harddisk|odd:|"},
        {"", "Game", ""},
        {"relative/path", "Game", ""},
    };
    for (const Case& c : cases) {
        const std::vector<FrontEnd::PathItem> items = FrontEnd::BuildPathItems(c.path, c.newFolder, fs);
        // An empty or relative path gives no lines at all, not even one for the new folder.
        EXPECT_EQ(Show(items), c.expected) << c.path << " + " << c.newFolder;
    }
    EXPECT_EQ(FrontEnd::PathViewHeight(base, 0), base) << "an empty list keeps one line's height";
    EXPECT_EQ(FrontEnd::PathViewHeight(base, 1), base);
    EXPECT_EQ(FrontEnd::PathViewHeight(base, 2), base + 24);
    // One line is already part of the base height and each further one adds 24, so five lines give
    // 100 + 4 * 24 = 196.
    EXPECT_EQ(FrontEnd::PathViewHeight(base, 5), base + 4 * 24);
}

}  // namespace

#include "Support/TestSupport.h"

#include <sys/stat.h>

namespace {

TEST(PathItemsTest, HostFileSystem)
{
    Varnholt::Test::TempFolder root;
    mkdir(root.File("games").c_str(), 0755);
    const FrontEnd::HostPathFileSystem fs;
    const std::vector<FrontEnd::PathItem> items = FrontEnd::BuildPathItems(root.File("games"), "Zyr", fs);
    // How deep the temporary folder lies depends on the host, so just a minimum is asked for:
    // volume, games and Zyr. It also keeps the index size() - 2 below from going wrong.
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items.front().icon, "drive-harddisk");
    EXPECT_EQ(items[items.size() - 2].name, "games");
    // The name of this icon depends on the host, so the test asks only that there is one.
    EXPECT_FALSE(items[items.size() - 2].icon.empty());
    EXPECT_EQ(items.back().name, "Zyr");
    EXPECT_EQ(items.back().icon, "folder-open");
    EXPECT_TRUE(fs.IsVolumeRoot("/"));
    // Building the lines creates nothing: Zyr is listed but does not exist on disk.
    EXPECT_FALSE(fs.Exists(root.File("games/Zyr")));
}

}  // namespace

#include "platform/Support/FakeVolumes.h"

#include <sys/sysmacros.h>

namespace {

// Folders of the test's tree standing for mounted volumes: "disc" on an
// optical drive and "usb" on a USB partition, both labelled, and "bare" on
// the USB partition's twin without a readable label. Their devices come from
// the injected lookup, the rest of the tree's from stat.
TEST(PathItemsTest, VolumeLineShowsTheLabelAndTheKindOfDrive)
{
    Varnholt::Test::TempFolder root;
    VarnholtTest::FakeVolumes fake(root.File("fake"));
    fake.AddStandardDevices();
    // The twin partition gets the device number 8:18, which is used below for the volume without a
    // label.
    fake.AddPartition("sdb", "sdb2", 8, 18);
    ASSERT_TRUE(VarnholtTest::MakeFolders(root.File("content")));
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(root.File("disc.iso"), "GAME DISC", root.File("content")));
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(root.File("usb.iso"), "Stick", root.File("content")));
    for (const char* folder : {"disc/Data", "usb/games", "bare/games"})
        ASSERT_TRUE(VarnholtTest::MakeFolders(root.File(folder)));
    fake.Mount(11, 0, root.File("disc"), root.File("disc.iso"));
    fake.Mount(8, 17, root.File("usb"), root.File("usb.iso"), "ext4");
    // The image named here is never created, so no label can be read and the line has to fall back
    // on the folder's name.
    fake.Mount(8, 18, root.File("bare"), root.File("missing.img"), "ext4");
    const std::string top = root.Path();
    // The three folders really lie on one device, so stat would not show where a volume begins.
    // This lookup gives them different device numbers.
    fake.Sources().deviceOfPath = [top](const char* path, std::uint32_t& major, std::uint32_t& minor) {
        const std::string p = path;
        const auto under = [&](const char* name) {
            const std::string folder = top + "/" + name;
            // The slash is part of the comparison so that a neighbour such as disc.iso is not
            // taken for something inside disc.
            return p == folder || p.starts_with(folder + "/");
        };
        struct stat info;
        // A path that does not exist has no device, even below one of the mounted folders.
        if (stat(path, &info) != 0)
            return false;
        major = under("disc") ? 11 : under("usb") ? 8 : under("bare") ? 8 : ::major(info.st_dev);
        minor = under("disc") ? 0 : under("usb") ? 17 : under("bare") ? 18 : ::minor(info.st_dev);
        return true;
    };
    // Built after the mounts and the lookup are complete, so it sees them all.
    const FrontEnd::HostPathFileSystem fs(fake.Sources());
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"disc/Data", "GAME DISC:media-optical|Data:|Zyr:folder-open|"},
        {"usb/games", "Stick:drive-harddisk|games:|Zyr:folder-open|"},
        {"bare/games", "bare:drive-harddisk|games:|Zyr:folder-open|"},
    };
    for (const Case& c : cases) {
        std::vector<FrontEnd::PathItem> items = FrontEnd::BuildPathItems(root.File(c.path), "Zyr", fs);
        // Three lines prove that the walk stopped at the mounted folder; otherwise the folders
        // above it would be listed as well.
        ASSERT_EQ(items.size(), 3u) << c.path;
        // The folder's own icon is the theme's business; that it has one is ours.
        EXPECT_FALSE(items[1].icon.empty()) << c.path;
        // Emptied after the check so that the rest of the line can be compared exactly, as in
        // "Data:|".
        items[1].icon.clear();
        EXPECT_EQ(Show(items), c.expected) << c.path;
    }
}

}  // namespace
