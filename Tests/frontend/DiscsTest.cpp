/*
 * Checks how discs are found, listed and recognised against a fake mount table and a fake device
 * tree. A test mounts folders under chosen device numbers, with ISO images or missing files as
 * their sources, then asks for a disc by volume name and check file and compares the returned
 * root. The sources object is shared by the fixture and read at each search, so mounts must be
 * made before the call that should see them. The last test compares volume names alone and needs
 * no fixture.
 */
#include "Installer/Source/FrontEnd/Discs.h"

#include "platform/Support/FakeVolumes.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace FrontEnd;
using VarnholtTest::FakeVolumes;
using VarnholtTest::MakeFolders;
using VarnholtTest::TempFolder;
using VarnholtTest::WriteFile;

namespace {

// InstallerFindDisc answers with backslashes: a mount point /tmp/a/mnt/one is expected as
// \tmp\a\mnt\one, to which the tests add the closing backslash.
std::string Internal(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Devices sr0, sr1 (optical), sdb1 (a USB partition), loop0 (an image) and
// nvme0n1; two ISO 9660 images, one with the Joliet label "Game Disc" and one
// labelled "GAME_DISC", that the mount table names as sources; mount points
// are folders of the test that hold the check files.
class DiscsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_fake.AddStandardDevices();
        std::string content = m_folder / "content";
        ASSERT_TRUE(MakeFolders(content));
        WriteFile(content + "/readme.txt", "disc");
        // The label keeps its blank and mixed case here, while the other image carries capitals
        // and an underscore. Both have to match the same requested name.
        ASSERT_TRUE(VarnholtTest::MakeIsoImage(m_joliet, "Game Disc", content, true));
        ASSERT_TRUE(VarnholtTest::MakeIsoImage(m_plain, "GAME_DISC", content, false));
    }

    // A mount point folder holding the given files.
    std::string MountPoint(const std::string& name, const std::vector<std::string>& files = {})
    {
        std::string folder = m_folder / ("mnt/" + name);
        EXPECT_TRUE(MakeFolders(folder));
        for (const std::string& file : files) {
            std::string path = folder + "/" + file;
            // Creates the parent folders first: "Data/Setup.KRV" needs Data. For a file at the top
            // level the cut gives the mount point itself, which already exists.
            MakeFolders(path.substr(0, path.rfind('/')));
            WriteFile(path, "x");
        }
        return folder;
    }

    std::string Find(const char* name, const char* check) { return InstallerFindDisc(name, check, m_fake.Sources()); }

    TempFolder m_folder;
    FakeVolumes m_fake{m_folder.Path()};
    // Initialised from m_folder, so it has to be declared after it.
    std::string m_joliet = m_folder / "joliet.iso";
    std::string m_plain = m_folder / "plain.iso";
};

TEST_F(DiscsTest, NameMatchesBothSpellingsOfTheLabel)
{
    std::string first = MountPoint("Game Disc");
    m_fake.Mount(11, 0, first, m_joliet);
    EXPECT_EQ(Find("GAME DISC", ""), Internal(first) + "\\");
    // A null check file means the same as an empty one: the name alone decides.
    EXPECT_EQ(Find("game_disc", nullptr), Internal(first) + "\\");
    EXPECT_EQ(Find("Other Disc", ""), "");

    m_fake.UnmountAll();
    std::string second = MountPoint("GAME_DISC");
    m_fake.Mount(11, 1, second, m_plain);
    EXPECT_EQ(Find("GAME DISC", ""), Internal(second) + "\\");
    EXPECT_EQ(Find("Game Disc", ""), Internal(second) + "\\");
}

TEST_F(DiscsTest, TheCheckFileDecidesBetweenDiscs)
{
    std::string first = MountPoint("one", {"Install/Other.KRV"});
    std::string second = MountPoint("two", {"Data/Setup.KRV"});
    m_fake.Mount(11, 0, first, m_joliet);
    m_fake.Mount(11, 1, second, m_plain);

    // Both labels match this name and the disc in sr0 is mounted first, but it lacks the file, so
    // the search goes on to sr1.
    EXPECT_EQ(Find("GAME DISC", "Data\\Setup.KRV"), Internal(second) + "\\");
    // Any name: the first disc holding the file wins.
    EXPECT_EQ(Find("", "Data/Setup.KRV"), Internal(second) + "\\");
    EXPECT_EQ(Find("", "Install\\Other.KRV"), Internal(first) + "\\");
    // With neither name nor check file there is nothing to reject a disc, so the first optical
    // volume is returned.
    EXPECT_EQ(Find("", ""), Internal(first) + "\\");
    // The right name without the file is the wrong disc, and a folder is no
    // plain file.
    EXPECT_EQ(Find("GAME DISC", "Data\\Missing.KRV"), "");
    EXPECT_EQ(Find("", "Data"), "");
}

TEST_F(DiscsTest, CheckFileIsFoundIgnoringLetterCase)
{
    std::string disc = MountPoint("disc", {"data/setup.krv"});
    m_fake.Mount(11, 0, disc, m_joliet);
    EXPECT_EQ(Find("Game Disc", "Data\\Setup.KRV"), Internal(disc) + "\\");
    EXPECT_EQ(Find("Game Disc", "DATA/SETUP.KRV"), Internal(disc) + "\\");
}

TEST_F(DiscsTest, ImagesDisksAndUsbSticksAreNeverDiscs)
{
    std::string image = MountPoint("image", {"Data/Setup.KRV"});
    std::string usb = MountPoint("usb", {"Data/Setup.KRV"});
    std::string nvme = MountPoint("nvme", {"Data/Setup.KRV"});
    // These three mounts have a matching label and the check file, so only the device type can
    // rule them out: 7:0 is loop0, 8:17 is sdb1 and 259:0 is nvme0n1.
    m_fake.Mount(7, 0, image, m_joliet);
    m_fake.Mount(8, 17, usb, m_plain);
    m_fake.Mount(259, 0, nvme, m_plain);
    EXPECT_EQ(Find("Game Disc", "Data\\Setup.KRV"), "");
    EXPECT_EQ(Find("", ""), "");

    // A real disc after them is the one found.
    std::string disc = MountPoint("disc", {"Data/Setup.KRV"});
    m_fake.Mount(11, 1, disc, m_plain);
    EXPECT_EQ(Find("Game Disc", "Data\\Setup.KRV"), Internal(disc) + "\\");
}

TEST_F(DiscsTest, UnreadableSourceFallsBackToTheMountPointName)
{
    // CI runs as root, for whom no file is unreadable: the source does not
    // exist instead.
    std::string disc = MountPoint("GAME DISC");
    m_fake.Mount(11, 0, disc, m_folder / "no-such-device");
    EXPECT_EQ(Find("Game_Disc", ""), Internal(disc) + "\\");
    // The whole name has to match: "GAME DISC" is not accepted for a longer name that starts with
    // it.
    EXPECT_EQ(Find("Game Disc 2", ""), "");
}

TEST_F(DiscsTest, BindMountsOfAFolderAreNoVolumes)
{
    std::string disc = MountPoint("bound", {"Data/Setup.KRV"});
    // The last argument is the folder of the file system that is mounted. Anything but its root
    // makes the mount a bind mount, even on an optical drive.
    m_fake.Mount(11, 0, disc, m_joliet, "iso9660", "/Data");
    EXPECT_EQ(Find("", ""), "");
}

TEST_F(DiscsTest, CheckFilesThatLeaveTheDiscMatchNothing)
{
    std::string disc = MountPoint("disc", {"Data/Setup.KRV"});
    // Lies one level above the disc and really exists, so "../secret.txt" finds nothing because
    // the path is refused, not because the file is absent.
    WriteFile(m_folder / "mnt/secret.txt", "x");
    m_fake.Mount(11, 0, disc, m_joliet);
    for (const char* check : {"/etc/passwd", "\\Data\\Setup.KRV", "../secret.txt", "..\\secret.txt",
                              "Data/../../secret.txt", "Data\\..\\Setup.KRV", ".."})
        EXPECT_EQ(Find("", check), "") << check;
    // A name that merely begins with dots is a name.
    WriteFile(disc + "/..data", "x");
    EXPECT_EQ(Find("", "..data"), Internal(disc) + "\\");
}

TEST_F(DiscsTest, NoOpticalVolumeFindsNothingAndEjectsNothing)
{
    m_fake.Mount(8, 17, MountPoint("usb", {"Data/Setup.KRV"}), m_plain);
    EXPECT_EQ(Find("", ""), "");
    // Nothing optical: no eject is started, so nothing reaches the bus.
    EjectOpticalVolumes(m_fake.Sources());
    EXPECT_EQ(Varnholt::Platform::PendingEjects(), 0u);
}

TEST_F(DiscsTest, PathsOnDiscsByTheirDevice)
{
    // Stands in for stat and reports device numbers by path prefix. Returning false means the path
    // has no device, as for a missing file.
    m_fake.Sources().deviceOfPath = [](const char* path, std::uint32_t& major, std::uint32_t& minor) {
        const std::string p = path;
        if (p.starts_with("/disc/")) major = 11, minor = 0;
        else if (p.starts_with("/usb/")) major = 8, minor = 17;
        else if (p.starts_with("/image/")) major = 7, minor = 0;
        else if (p.starts_with("/tmpfs/")) major = 0, minor = 40;
        else return false;
        return true;
    };
    // Of the four devices reported, only 11:0 is an optical drive. The image at 7:0 does not
    // count, although it may hold a disc's content.
    EXPECT_TRUE(InstallerIsPathOnDisc("/disc/Data/Setup.KRV", m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc("/usb/Data/Setup.KRV", m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc("/image/Data/Setup.KRV", m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc("/tmpfs/file", m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc("/missing/file", m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc(nullptr, m_fake.Sources()));

    // Through stat: this test's folder is on no optical drive of the fake
    // tree, and a missing path is on none.
    m_fake.Sources().deviceOfPath = nullptr;
    EXPECT_FALSE(InstallerIsPathOnDisc(m_folder.Path().c_str(), m_fake.Sources()));
    EXPECT_FALSE(InstallerIsPathOnDisc((m_folder / "missing").c_str(), m_fake.Sources()));
}

struct Seen {
    std::vector<std::int32_t> volumes;
    std::vector<std::string> names;
    // Higher than the number of volumes mounted here, so by default the enumeration runs to its
    // end.
    std::size_t stopAfter = 99;
};

bool Record(std::int32_t volume, const char* name, void* context)
{
    auto* seen = static_cast<Seen*>(context);
    seen->volumes.push_back(volume);
    seen->names.push_back(name);
    // Returning true stops the enumeration. With stopAfter 1 the first volume gives 1 >= 1 and the
    // second is never reported.
    return seen->volumes.size() >= seen->stopAfter;
}

TEST_F(DiscsTest, EnumerationRootsAndDeviceNames)
{
    std::string first = MountPoint("first"), second = MountPoint("Second Disc");
    m_fake.Mount(8, 17, MountPoint("usb"), m_plain);
    m_fake.Mount(11, 0, first, m_joliet);
    m_fake.Mount(11, 1, second, m_folder / "missing");

    Seen all;
    EnumerateOpticalVolumes(Record, &all, m_fake.Sources());
    ASSERT_EQ(all.volumes.size(), 2u);
    // The first name is the label read from the image, although its folder is called "first". The
    // second source is missing, so the folder name is used. The USB mount is left out.
    EXPECT_EQ(all.names, (std::vector<std::string>{"Game Disc", "Second Disc"}));
    // Unlike InstallerFindDisc, this gives the root with forward slashes. A number that belongs to
    // no volume gives an empty text.
    EXPECT_EQ(GetVolumeRootPath(all.volumes[0], m_fake.Sources()), first + "/");
    EXPECT_EQ(GetVolumeRootPath(all.volumes[1], m_fake.Sources()), second + "/");
    EXPECT_EQ(GetVolumeRootPath(12345, m_fake.Sources()), "");

    Seen one;
    one.stopAfter = 1;
    EnumerateOpticalVolumes(Record, &one, m_fake.Sources());
    EXPECT_EQ(one.volumes.size(), 1u);
    // A null callback is accepted and simply reports nothing.
    EnumerateOpticalVolumes(nullptr, nullptr, m_fake.Sources());

    EXPECT_TRUE(IsOpticalMedia("sr0", m_fake.Sources()));
    EXPECT_TRUE(IsOpticalMedia("/dev/sr1", m_fake.Sources()));
    EXPECT_FALSE(IsOpticalMedia("sdb1", m_fake.Sources()));
    EXPECT_FALSE(IsOpticalMedia("loop0", m_fake.Sources()));
    EXPECT_FALSE(IsOpticalMedia("nvme0n1", m_fake.Sources()));
    // The device has to exist in the tree: a name that looks like an optical drive is not enough.
    EXPECT_FALSE(IsOpticalMedia("sr7", m_fake.Sources()));
    EXPECT_FALSE(IsOpticalMedia(nullptr, m_fake.Sources()));
}

TEST(VolumeNameTest, CaseAndBlanks)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Game Disc", "GAME_DISC", true}, {"game disc", "GAME DISC", true}, {"GAME_DISC", "game_disc", true},
        {"Game Disc", "Game Disc 2", false}, {"Game Disc", "GameDisc", false}, {"", "", true},
        {"Disc\xC3\xA9", "DISC\xC3\xA9", true}, {"Disc\xC3\xA9", "DISC\xC3\x89", false}, {"a-b", "a b", false},
    };
    // A blank and an underscore count as equal, a hyphen does not. Case is ignored for ASCII
    // letters only: the bytes C3 A9 and C3 89, small and capital e with acute, stay different.
    for (const auto& c : cases) EXPECT_EQ(SameVolumeName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

} // namespace
