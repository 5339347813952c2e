// The registry interface of the installer, served by the preference files.
#include "RegistryTestSupport.h"

#include "Shared/QRegCompat/QRegRegistry.h"

#include "Engine/Shutdown.h"
#include "System/Error/Error.h"

#include <cstring>

namespace RegistryTest
{
namespace
{

class QRegRegistryTest : public RegistryFixture
{
  public:
    void SetUp() override
    {
        RegistryFixture::SetUp();
        m_previous = SetRegistry(&m_registry);
    }
    void TearDown() override
    {
        SetRegistry(m_previous);
        RegistryFixture::TearDown();
    }

  private:
    QRegCompat::PreferenceFileRegistry m_registry;
    Registry* m_previous = nullptr;
};

// The installer's shutdown writes the cached values to their files.
TEST_F(QRegRegistryTest, ShutdownWritesThePreferenceFiles)
{
    ASSERT_TRUE(::QRegSaveString("Software\\Varnholt\\Zyrhold", "InstallPath", 0, "/home/p/Zyrhold"));
    EXPECT_FALSE(Has(k_softwareFile));
    Engine::InstallerShutdown();
    Varnholt::Error::SetReporting(true);
    EXPECT_TRUE(Has(k_softwareFile));
    EXPECT_NE(Read(k_softwareFile).find("/home/p/Zyrhold"), std::string::npos);
}

// Values saved through the interface's free functions reach the preference
// file at the flush and read back through the interface in a later run.
TEST_F(QRegRegistryTest, InterfaceCallsReachThePreferenceFiles)
{
    ASSERT_TRUE(::QRegSaveString("Software\\Varnholt\\Zyrhold", "InstallPath", 0, "/home/p/Zyrhold"));
    ASSERT_TRUE(::QRegSaveDword("Software\\Varnholt\\Zyrhold", "Build", 0, 0xFFFFFFFEu));
    const unsigned char bytes[] = {0x00, 0x01, 0xFF};
    ASSERT_TRUE(::QRegSaveData("Software\\Varnholt\\Zyrhold", "Blob", 0, bytes, sizeof bytes));
    ASSERT_TRUE(::QRegSaveString("Software\\Varnholt\\Zyrhold", "Gone", 0, "x"));
    ASSERT_TRUE(::QRegDeleteValue("Software\\Varnholt\\Zyrhold", "Gone", 0));
    QRegCompat::QRegFlush();
    ASSERT_TRUE(Has(k_softwareFile));

    QRegCompat::Testing::Reset(); // the next run reads the file afresh
    char text[64];
    ASSERT_TRUE(::QRegLoadString("software\\varnholt\\zyrhold", "installpath", 0, text, sizeof text));
    EXPECT_STREQ(text, "/home/p/Zyrhold");
    std::uint32_t count = 0;
    ASSERT_TRUE(::QRegLoadData("Software\\Varnholt\\Zyrhold", "Blob", 0, nullptr, 0, &count));
    EXPECT_EQ(count, 3u);
    unsigned char back[3] = {};
    ASSERT_TRUE(::QRegLoadData("Software\\Varnholt\\Zyrhold", "Blob", 0, back, sizeof back, &count));
    EXPECT_EQ(0, std::memcmp(back, bytes, sizeof bytes));
    EXPECT_FALSE(::QRegLoadString("Software\\Varnholt\\Zyrhold", "Gone", 0, text, sizeof text));
    // A number is not a string.
    EXPECT_FALSE(::QRegLoadString("Software\\Varnholt\\Zyrhold", "Build", 0, text, sizeof text));
    EXPECT_NE(Read(k_softwareFile).find("-2"), std::string::npos);
}

} // namespace
} // namespace RegistryTest
