// Ejecting discs through a fake udisks2 service on a private system bus.
#include "Installer/Source/FrontEnd/Discs.h"

#include "Support/FakeUDisks.h"
#include "platform/Support/FakeVolumes.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FrontEnd;
using VarnholtTest::FakeUDisks;
using VarnholtTest::FakeVolumes;
using VarnholtTest::TempFolder;

namespace {

using Call = FakeUDisks::Call;

const std::string k_blocks = "/org/freedesktop/UDisks2/block_devices/";
const std::string k_drives = "/org/freedesktop/UDisks2/drives/";

class DiscEjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        // The bus comes first: GDBus looks up the system bus once.
        ASSERT_FALSE(VarnholtTest::RequirePrivateSystemBus().empty());
        m_fake.AddStandardDevices();
    }
    // Sources that cannot be read fall back to the mount point's name.
    void MountDisc(unsigned minor, const std::string& name)
    {
        m_fake.Mount(11, minor, m_folder / name, m_folder / "no-device");
    }

    TempFolder m_folder;
    FakeVolumes m_fake{m_folder.Path()};
};

TEST_F(DiscEjectTest, EveryOpticalVolumeOnceInCollectionOrder)
{
    FakeUDisks udisks({{"sr0", "DVD_A"}, {"sr1", "DVD_B"}, {"sdb1", "USB"}});
    ASSERT_TRUE(udisks.IsServing());
    MountDisc(0, "first");
    m_fake.Mount(8, 17, m_folder / "usb", "/dev/sdb1", "vfat");
    MountDisc(1, "second");

    EjectOpticalVolumes(m_fake.Sources());
    ASSERT_TRUE(VarnholtTest::WaitForEjects());
    // One volume after the other, each unmounted before its drive ejects.
    EXPECT_EQ(udisks.Calls(), (std::vector<Call>{{"Unmount", k_blocks + "sr0", true},
                                                 {"Eject", k_drives + "DVD_A", true},
                                                 {"Unmount", k_blocks + "sr1", true},
                                                 {"Eject", k_drives + "DVD_B", true}}));

    // The next tick sees the same mounts (the drives kept their discs):
    // nothing is started again.
    EjectOpticalVolumes(m_fake.Sources());
    EXPECT_EQ(Varnholt::Platform::PendingEjects(), 0u);
    EXPECT_EQ(udisks.Calls().size(), 4u);

    // A disc mounted anew is a new mount, ejected once more.
    m_fake.UnmountAll();
    MountDisc(1, "second");
    EjectOpticalVolumes(m_fake.Sources());
    ASSERT_TRUE(VarnholtTest::WaitForEjects());
    std::vector<Call> calls = udisks.Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4], (Call{"Unmount", k_blocks + "sr1", true}));
    EXPECT_EQ(calls[5], (Call{"Eject", k_drives + "DVD_B", true}));
}

TEST_F(DiscEjectTest, ABlockWithoutADriveIsOnlyUnmounted)
{
    FakeUDisks udisks(std::vector<FakeUDisks::Block>{{"sr0", ""}});
    ASSERT_TRUE(udisks.IsServing());
    MountDisc(0, "first");
    EjectOpticalVolumes(m_fake.Sources());
    ASSERT_TRUE(VarnholtTest::WaitForEjects());
    EXPECT_EQ(udisks.Calls(), (std::vector<Call>{{"Unmount", k_blocks + "sr0", true}}));
}

TEST_F(DiscEjectTest, NoServiceMeansNoEjectAndNoError)
{
    // The bus is there, udisks2 is not: the calls fail and are dropped.
    MountDisc(0, "first");
    MountDisc(1, "second");
    EjectOpticalVolumes(m_fake.Sources());
    EXPECT_TRUE(VarnholtTest::WaitForEjects());
    // An object udisks2 does not know is answered with an error: dropped.
    FakeUDisks udisks(std::vector<FakeUDisks::Block>{{"sr9", "DVD_Z"}});
    ASSERT_TRUE(udisks.IsServing());
    m_fake.UnmountAll();
    MountDisc(0, "again");
    EjectOpticalVolumes(m_fake.Sources());
    EXPECT_TRUE(VarnholtTest::WaitForEjects());
    EXPECT_TRUE(udisks.Calls().empty());
}

TEST(DiscEjectNoBusTest, NoSystemBusMeansNoEjectAndNoError)
{
    // This process never reaches a bus: the address names no socket.
    TempFolder folder;
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder / "none").c_str(), 1), 0);
    FakeVolumes fake(folder.Path());
    fake.AddStandardDevices();
    fake.Mount(11, 0, folder / "disc", "/dev/sr0");
    EjectOpticalVolumes(fake.Sources());
    EXPECT_TRUE(VarnholtTest::WaitForEjects());
}

} // namespace
