/*
 * Checks how mount table text becomes volumes, and what is then asked of them. The first tests
 * hand text to the line and table parsers, then write it to a temporary file and read it back, so
 * that both ways can be compared. The later ones run on a fixture that keeps a fake device tree in
 * a temporary folder: a test adds mounts to the fake, lists the volumes through its sources, and
 * asks the entries for names, labels and root paths. Lookups by path take the device from a
 * function that the test puts into the same sources. The mounts must be in place before the list
 * is read, because the entries are a snapshot.
 */
#include "Platform/Volumes.h"

#include "Support/FakeVolumes.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace Varnholt::Platform;
using VarnholtTest::FakeVolumes;
using VarnholtTest::TempFolder;

namespace {

// ---------------------------------------------------------------------------
// The mount-table reader

struct LineCase {
    // Shown by SCOPED_TRACE when a check fails, since the loop makes all cases share the same
    // source lines.
    const char* what;
    std::string line;
    // The second number of a line has no field here: in "36 35 98:0" the 36 is the mount id and
    // 98:0 gives major and minor, while the 35 is not checked.
    std::uint32_t mountId, major, minor;
    std::string root, mountPoint, type, source;
};

TEST(MountTableTest, LinesAsTheKernelWritesThem)
{
    // The doubled backslashes are for the C++ compiler, so the parser sees one backslash and three
    // octal digits. "\040" is 4 * 8 = 32, a space; "\011" is 9, a tab; "\012" is 10, a newline;
    // "\134" is 92, the backslash itself. Fields are split at spaces, so an escaped space must be
    // decoded after the split and not before it.
    const std::vector<LineCase> cases = {
        {"optional fields", "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:2 - ext3 /dev/root rw", 36, 98, 0,
         "/mnt1", "/mnt/parent", "ext3", "/dev/root"},
        {"no optional field", "25 1 11:0 / /media/cd ro - iso9660 /dev/sr0 ro", 25, 11, 0, "/", "/media/cd", "iso9660",
         "/dev/sr0"},
        {"space", "25 1 11:0 / /media/user/Game\\040Disc ro - iso9660 /dev/sr0 ro", 25, 11, 0, "/",
         "/media/user/Game Disc", "iso9660", "/dev/sr0"},
        {"tab", "25 1 11:0 / /m/a\\011b ro - iso9660 /dev/sr0 ro", 25, 11, 0, "/", "/m/a\tb", "iso9660", "/dev/sr0"},
        {"newline", "25 1 11:0 / /m/a\\012b ro - iso9660 /dev/sr0 ro", 25, 11, 0, "/", "/m/a\nb", "iso9660",
         "/dev/sr0"},
        {"backslash", "25 1 11:0 / /m/a\\134b ro - iso9660 /s\\134rc ro", 25, 11, 0, "/", "/m/a\\b", "iso9660",
         "/s\\rc"},
        {"escaped source", "25 1 7:0 / /m ro - iso9660 /tmp/My\\040Image.iso ro", 25, 7, 0, "/", "/m", "iso9660",
         "/tmp/My Image.iso"},
        {"bind mount keeps its root", "40 1 8:17 /home/x /srv rw - ext4 /dev/sdb1 rw", 40, 8, 17, "/home/x", "/srv",
         "ext4", "/dev/sdb1"},
        {"a lone dash in the optional fields ends them", "25 1 11:0 / /m ro shared:1 - iso9660 - ro", 25, 11, 0, "/",
         "/m", "iso9660", "-"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh entry for each line, so no value left by the case before can satisfy a check.
        MountEntry entry;
        ASSERT_TRUE(ParseMountInfoLine(c.line, entry));
        EXPECT_EQ(entry.mountId, c.mountId);
        EXPECT_EQ(entry.major, c.major);
        EXPECT_EQ(entry.minor, c.minor);
        EXPECT_EQ(entry.root, c.root);
        EXPECT_EQ(entry.mountPoint, c.mountPoint);
        EXPECT_EQ(entry.fileSystemType, c.type);
        EXPECT_EQ(entry.source, c.source);
    }

    // Lines that must be refused whole and not half filled in. The octal cases mark the edges of
    // an escape: "\04" is followed by a space, which ends the field after two digits, 8 is no
    // octal digit, and "\400" is 256, one more than a byte can hold.
    const std::pair<const char*, const char*> skipped[] = {
        {"short line", "25 1 11:0 / /m"},
        {"no separator", "25 1 11:0 / /m ro shared:1 iso9660 /dev/sr0 ro"},
        {"separator but no type", "25 1 11:0 / /m ro -"},
        {"bad escape: two digits", "25 1 11:0 / /m\\04 ro - iso9660 /dev/sr0 ro"},
        {"bad escape: not octal", "25 1 11:0 / /m\\08x ro - iso9660 /dev/sr0 ro"},
        {"bad escape: above a byte", "25 1 11:0 / /m\\400 ro - iso9660 /dev/sr0 ro"},
        {"bad escape at the end", "25 1 11:0 / /m ro - iso9660 /dev/sr0\\"},
        {"device without colon", "25 1 110 / /m ro - iso9660 /dev/sr0 ro"},
        {"device not a number", "25 1 1x:0 / /m ro - iso9660 /dev/sr0 ro"},
        {"mount id not a number", "x 1 11:0 / /m ro - iso9660 /dev/sr0 ro"},
        {"empty", ""},
    };
    for (const auto& [what, line] : skipped) {
        MountEntry entry;
        EXPECT_FALSE(ParseMountInfoLine(line, entry)) << what;
    }
}

TEST(MountTableTest, TableKeepsOrderSkipsBadLinesAndNeedsNoFinalNewline)
{
    // Well formed apart from its length: the run of x alone fills the limit and the other fields
    // push the line past it. If it is dropped, length is the only reason.
    std::string overlong = "26 1 11:1 / /" + std::string(k_maximumMountLine, 'x') + " ro - iso9660 /dev/sr1 ro";
    // Five lines: a good one, garbage, the overlong one, an empty one, and a good one without a
    // final newline. Two entries must come out, in the order of the text.
    std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "garbage\n" +
                       overlong +
                       "\n"
                       "\n"
                       "2 1 11:0 / /media/cd ro - iso9660 /dev/sr0 ro";
    std::vector<MountEntry> entries = ParseMountTable(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[1].mountPoint, "/media/cd");

    // The same table read from a file drops the overlong line while reading.
    TempFolder folder;
    VarnholtTest::WriteFile(folder / "mountinfo", text);
    VolumeSources sources;
    sources.mountTable = folder / "mountinfo";
    std::string read;
    ASSERT_TRUE(ReadMountTable(sources, read));
    // Only the overlong mount point has several x in a row; "ext4" has just one, so the search
    // cannot hit a line that was kept.
    EXPECT_EQ(read.find("xxxx"), std::string::npos);
    EXPECT_EQ(ParseMountTable(read).size(), 2u);

    // A table that cannot be read is an error for the reader, but the volume list simply comes
    // back empty.
    sources.mountTable = folder / "missing";
    EXPECT_FALSE(ReadMountTable(sources, read));
    EXPECT_TRUE(ListVolumes(sources).empty());
}

// Gathers the lines that ForEachMountLine reports. Comparing these lists, and not the raw bytes,
// is what allows a text read from a file to lack the overlong lines that the original still holds.
std::vector<std::string> LinesOf(std::string_view text)
{
    std::vector<std::string> lines;
    ForEachMountLine(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(MountTableTest, ReadingInPiecesKeepsTheLinesTheReaderKeeps)
{
    // Lines at the limit and just past it, across the pieces the file is
    // read in, with and without a final newline.
    const std::size_t limit = k_maximumMountLine;
    // Each run has its own letter so that a leftover can be traced: b and c appear in overlong
    // lines only, while a stays exactly at the limit and must survive.
    const std::string atLimit(limit, 'a'), pastLimit(limit + 1, 'b'), far(3 * limit, 'c');
    const std::vector<std::string> texts = {
        atLimit + "\n" + pastLimit + "\nshort\n",
        pastLimit,
        "x\n" + far + "\n" + atLimit,
        far + "\n\nlast",
        std::string(limit - 1, 'd') + "\n" + std::string(limit + 2, 'e') + "\n" + atLimit + "\n",
    };
    TempFolder folder;
    VolumeSources sources;
    sources.mountTable = folder / "mountinfo";
    // Every round writes over the same file, so the path set in the sources stays valid
    // throughout.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        VarnholtTest::WriteFile(sources.mountTable, texts[i]);
        std::string read;
        ASSERT_TRUE(ReadMountTable(sources, read));
        // Whether overlong lines are dropped while the file is read or while the text is walked,
        // the same lines must remain.
        EXPECT_EQ(LinesOf(read), LinesOf(texts[i]));
        // Equal lists would also result if both sides kept an overlong line, so its letters are
        // looked for directly.
        EXPECT_EQ(read.find('b'), std::string::npos);
        EXPECT_EQ(read.find('c'), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Over a fake sysfs tree

class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The members, the fake among them, are built before SetUp runs. This stops a test that
        // has no folder before any device is added.
        ASSERT_FALSE(m_folder.Path().empty());
        m_fake.AddStandardDevices();
        // A partition on an optical drive counts as the drive.
        m_fake.AddPartition("sr1", "sr1p1", 259, 7);
    }
    // Must stay above m_fake: members are initialized in the order of declaration, and the fake
    // takes its path from this folder. They are destroyed in reverse, so the folder also outlives
    // the fake.
    TempFolder m_folder;
    FakeVolumes m_fake{m_folder.Path()};
};

TEST_F(VolumesTest, OpticalTestLooksAtTheWholeDisk)
{
    struct Case {
        unsigned major, minor;
        bool optical;
        const char* what;
    };
    // The major number alone must not decide. 259:7 is optical because its parent is sr1, while
    // 259:0 with the same major is not; 11:9 shares its major with the drives but has no device in
    // the tree, so the answer is false.
    const Case cases[] = {
        {11, 0, true, "sr0"},
        {11, 1, true, "sr1"},
        {259, 7, true, "partition of sr1"},
        {8, 17, false, "partition of a disk"},
        {8, 16, false, "disk"},
        {7, 0, false, "loop device"},
        {259, 0, false, "NVMe"},
        {0, 42, false, "anonymous"},
        {11, 9, false, "no such device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsOpticalDevice(c.major, c.minor, m_fake.Sources()), c.optical);
    }
}

TEST_F(VolumesTest, DeviceNamesAndNumbers)
{
    std::string name;
    // 8:17 is a partition, and its own name is wanted here, not that of the whole disk.
    ASSERT_TRUE(BlockDeviceName(8, 17, name, m_fake.Sources()));
    EXPECT_EQ(name, "sdb1");
    EXPECT_FALSE(BlockDeviceName(11, 9, name, m_fake.Sources()));

    std::uint32_t major = 0, minor = 0;
    // The name is accepted with the "/dev/" prefix and, further down, without it.
    ASSERT_TRUE(BlockDeviceNumbers("/dev/sr1", major, minor, m_fake.Sources()));
    EXPECT_EQ(major, 11u);
    EXPECT_EQ(minor, 1u);
    ASSERT_TRUE(BlockDeviceNumbers("sdb1", major, minor, m_fake.Sources()));
    EXPECT_EQ(minor, 17u);
    // Names that would leave the class folder, or name nothing.
    for (const char* bad : {"", "..", ".", "../block/sr0", "sr0/..", "/dev/", "sr9"})
        EXPECT_FALSE(BlockDeviceNumbers(bad, major, minor, m_fake.Sources())) << bad;
}

TEST_F(VolumesTest, VolumesAreWholeFileSystemsInOrder)
{
    m_fake.Mount(8, 17, "/", "/dev/sdb1", "ext4");
    // The last argument is the root inside the file system. It is "/home/data" here, so this mount
    // shows only a part of sdb1 and must not be listed as a volume: three mounts give two volumes.
    m_fake.Mount(8, 17, "/srv/data", "/dev/sdb1", "ext4", "/home/data");
    m_fake.Mount(11, 0, "/media/user/Game Disc", "/dev/sr0");
    std::vector<MountEntry> volumes = ListVolumes(m_fake.Sources());
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].mountPoint, "/");
    // The root path ends in exactly one slash. "/" already has it and stays as it is, where
    // "/media/user/Game Disc" gets one added.
    EXPECT_EQ(VolumeRootPath(volumes[0]), "/");
    EXPECT_EQ(volumes[1].mountPoint, "/media/user/Game Disc");
    EXPECT_EQ(VolumeRootPath(volumes[1]), "/media/user/Game Disc/");
}

TEST_F(VolumesTest, LabelsFromImagesAndTheMountPointAsFallback)
{
    std::string content = m_folder / "content";
    ASSERT_TRUE(VarnholtTest::MakeFolders(content));
    VarnholtTest::WriteFile(content + "/file.txt", "x");
    std::string joliet = m_folder / "joliet.iso", plain = m_folder / "plain.iso";
    // The last argument chooses Joliet, whose label can hold small letters and a space. The plain
    // image is given capitals and an underscore, so the two results show which kind of label was
    // read.
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(joliet, "Game Disc", content, true));
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(plain, "GAME_DISC", content, false));

    std::string label;
    ASSERT_TRUE(ReadFileSystemLabel(joliet, label));
    EXPECT_EQ(label, "Game Disc");
    ASSERT_TRUE(ReadFileSystemLabel(plain, label));
    EXPECT_EQ(label, "GAME_DISC");
    // A file that holds no file system, and a path that does not exist.
    EXPECT_FALSE(ReadFileSystemLabel(content + "/file.txt", label));
    EXPECT_FALSE(ReadFileSystemLabel(m_folder / "missing.iso", label));

    // The source is an image file in place of a device node, so the label can be read without a
    // drive. The second mount names a missing image, which leaves the last part of its mount
    // point, "Fallback Name", as the name.
    m_fake.Mount(11, 0, m_folder / "mnt/first", joliet);
    m_fake.Mount(11, 1, m_folder / "mnt/Fallback Name", m_folder / "missing.iso");
    std::vector<MountEntry> volumes = ListVolumes(m_fake.Sources());
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(VolumeName(volumes[0]), "Game Disc");
    EXPECT_EQ(VolumeName(volumes[1]), "Fallback Name");

    // The label is read once per mount: replacing the image under the same
    // mount keeps the name; a new mount at the same place reads it again.
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(joliet, "Other Disc", content, true));
    EXPECT_EQ(VolumeName(volumes[0]), "Game Disc");
    m_fake.UnmountAll();
    m_fake.Mount(11, 0, m_folder / "mnt/first", joliet);
    // The old entries describe the mount that is gone, so the list is read again before the name
    // is asked for.
    volumes = ListVolumes(m_fake.Sources());
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(VolumeName(volumes[0]), "Other Disc");
}

TEST_F(VolumesTest, LabelAloneHasNoFallback)
{
    std::string content = m_folder / "content";
    ASSERT_TRUE(VarnholtTest::MakeFolders(content));
    std::string image = m_folder / "labelled.iso";
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(image, "Game Disc", content, true));
    m_fake.Mount(11, 0, m_folder / "mnt/first", image);
    m_fake.Mount(11, 1, m_folder / "mnt/second", m_folder / "missing.iso");
    std::vector<MountEntry> volumes = ListVolumes(m_fake.Sources());
    ASSERT_EQ(volumes.size(), 2u);
    // Starts with a text that no image carries, so a call that leaves the string alone would show.
    std::string label = "stale";
    EXPECT_TRUE(VolumeLabel(volumes[0], label));
    EXPECT_EQ(label, "Game Disc");
    EXPECT_FALSE(VolumeLabel(volumes[1], label));
    // The failed call has to clear the string; otherwise the caller would go on with "Game Disc"
    // from the volume before.
    EXPECT_EQ(label, "");
    // The second call answers from what was read, as the name does.
    EXPECT_FALSE(VolumeLabel(volumes[1], label));
    // Only the name falls back to the mount point. The label of the same volume stays missing.
    EXPECT_EQ(VolumeName(volumes[1]), "second");

    // A source without a path, like "tmpfs", is not looked for in the
    // current folder, even when a labelled image there has its name.
    m_fake.UnmountAll();
    // This source is exactly the file name of the image made above, but it has no slash.
    m_fake.Mount(0, 45, m_folder / "mnt/third", "labelled.iso", "tmpfs");
    // The current folder belongs to the whole process, so the old one is kept to return to at the
    // end.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // From here a relative open of "labelled.iso" would succeed and give "Game Disc", so the
    // failure checked below means that the file was not tried.
    ASSERT_EQ(chdir(m_folder.Path().c_str()), 0);
    volumes = ListVolumes(m_fake.Sources());
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_FALSE(VolumeLabel(volumes[0], label));
    EXPECT_EQ(VolumeName(volumes[0]), "third");
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(VolumesTest, VolumeOfAPathIsTheDeepestMountOfItsDevice)
{
    m_fake.Mount(8, 17, "/", "/dev/sdb1", "ext4");
    m_fake.Mount(8, 17, "/srv/data", "/dev/sdb1", "ext4", "/home/data");  // a bind mount: no volume
    m_fake.Mount(11, 0, "/media/disc", "/dev/sr0");
    m_fake.Mount(11, 0, "/media/disc2", "/dev/sr0");
    m_fake.Mount(11, 1, "/media/disc", "/dev/sr1");  // mounted over the first disc
    // Stands in for asking the system, since none of these paths needs to exist. The comparisons
    // take the path itself or the path with a slash after it, because a bare prefix test would
    // count "/media/disc2" as part of "/media/disc".
    m_fake.Sources().deviceOfPath = [](const char* path, std::uint32_t& major, std::uint32_t& minor) {
        const std::string p = path;
        if (p == "/media/disc2" || p.starts_with("/media/disc2/"))
            major = 11, minor = 0;
        else if (p == "/media/disc" || p.starts_with("/media/disc/"))
            major = 11, minor = 1;
        else if (p == "/media/discless")
            major = 11, minor = 0;  // a device no volume of that place holds
        else if (p.starts_with("/missing"))
            return false;
        else
            major = 8, minor = 17;
        return true;
    };
    // The minor number tells apart the two discs mounted at "/media/disc": 1 is the later one,
    // which covers the first. "/media/discless" begins with the same text but does not lie below
    // it, and "/" is on another device, so nothing is found. For "relative" the lookup would
    // answer 8:17, so the refusal comes from the path not being absolute.
    struct Case {
        const char* path;
        bool found;
        const char* mountPoint;
        std::uint32_t minor;
    } cases[] = {
        {"/home/user", true, "/", 17},
        {"/", true, "/", 17},
        {"/srv/data/x", true, "/", 17},
        {"/media/disc/Data", true, "/media/disc", 1},
        {"/media/disc", true, "/media/disc", 1},
        {"/media/disc2/Data", true, "/media/disc2", 0},
        {"/media/discless", false, "", 0},
        {"/missing/x", false, "", 0},
        {"relative", false, "", 0},
    };
    for (const Case& c : cases) {
        MountEntry volume;
        EXPECT_EQ(VolumeOfPath(c.path, volume, m_fake.Sources()), c.found) << c.path;
        // Where nothing is found, the mount point and minor in the table are only fillers.
        if (c.found) {
            EXPECT_EQ(volume.mountPoint, c.mountPoint) << c.path;
            EXPECT_EQ(volume.minor, c.minor) << c.path;
        }
    }
    MountEntry volume;
    EXPECT_FALSE(VolumeOfPath(nullptr, volume, m_fake.Sources()));
}

TEST_F(VolumesTest, DeviceOfPathThroughStatOrTheInjectedLookup)
{
    std::uint32_t major = 99, minor = 99;
    // Without sources the real folder is asked. Its device differs between machines, so only
    // success is checked and not the numbers.
    EXPECT_TRUE(DeviceOfPath(m_folder.Path().c_str(), major, minor));
    EXPECT_FALSE(DeviceOfPath((m_folder / "missing").c_str(), major, minor));
    EXPECT_FALSE(DeviceOfPath(nullptr, major, minor));
    EXPECT_FALSE(DeviceOfPath("", major, minor));

    // Knows a single path, so any other answer shows that the path was not passed on unchanged.
    m_fake.Sources().deviceOfPath = [](const char* path, std::uint32_t& ma, std::uint32_t& mi) {
        if (std::string(path) != "/disc/file")
            return false;
        ma = 11;
        mi = 0;
        return true;
    };
    ASSERT_TRUE(DeviceOfPath("/disc/file", major, minor, m_fake.Sources()));
    EXPECT_EQ(major, 11u);
    EXPECT_EQ(minor, 0u);
    // A false from the injected lookup is the final answer; the real file system is not asked
    // instead.
    EXPECT_FALSE(DeviceOfPath("/elsewhere", major, minor, m_fake.Sources()));
}

}  // namespace
