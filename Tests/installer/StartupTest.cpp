#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/ProgramServices.h"
#include "Engine/Startup.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "Support/EngineTestBridge.h"
#include "Support/PatchArchiveBuilder.h"
#include "Support/ScopedSeam.h"
#include "SymbolTable.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"
#include "Support/TestSupport.h"

using Varnholt::Test::TempFolder;

namespace
{

constexpr const char* k_localization = "<localization>\nUnableToStartUp Unable to start up.\nOK OK\n</localization>";
constexpr const char* k_productData = "<product_data>\nProductName Zyrhold\n</product_data>";

void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

VarnholtTest::PatchArchiveBuilder InternalArchive(bool withLocalization = true)
{
    VarnholtTest::PatchArchiveBuilder members;
    if (withLocalization)
        members.AddText("InstallCD\\Localization.xml", k_localization);
    members.AddText("InstallCD\\ProductData.xml", k_productData);
    return members;
}

// The per-user folders of the whole test program, in its own temporary
// folder, set before the first use makes the run's temporary data folder.
void UseTestUserFolders()
{
    static TempFolder s_home;
    static const bool s_set = [] {
        setenv("XDG_CACHE_HOME", (s_home.Path() + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_home.Path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (s_home.Path() + "/data").c_str(), 1);
        return true;
    }();
    (void)s_set;
}

// A bundle "Installer.app" in a game folder, placed with the bundle
// override; the start-up's messages go to a message log.
class StartupTest : public ::testing::Test
{
  protected:
    StartupTest() : m_services(Engine::GetProgramServices()), m_bridgeSeam(m_bridge) {}

    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        UseTestUserFolders();
        Engine::ResetStartupState();
        m_game = m_folder.Path();
        m_bundle = m_game + "/Installer.app";
        WriteText(m_bundle + "/Contents/MacOS/installer", "#!/bin/sh\n");
        WriteText(m_bundle + "/Contents/Info.plist", "<plist><dict></dict></plist>");
        std::filesystem::create_directories(m_bundle + "/Contents/Resources");
        Varnholt::Platform::SetMainBundlePathOverride(m_bundle.c_str());
        ::Symbols.Clear();
    }

    void TearDown() override
    {
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        Engine::ResetStartupState();
        QFileSetBasePath("");
    }

    // Start-up with the arguments after the program's path and the message
    // log.
    bool Start(std::vector<std::string> arguments)
    {
        std::vector<std::string> all = {m_bundle + "/Contents/MacOS/installer", "--errors=" + Log()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<const char*> pointers;
        for (const std::string& argument : all)
            pointers.push_back(argument.c_str());
        const Varnholt::System::CommandLine line(int(pointers.size()), pointers.data());
        return Engine::InstallerStartup(line);
    }

    std::string Log() const { return m_folder.Path() + "/messages.log"; }
    std::string LogText() const { return ReadText(Log()); }
    // The definition in '/' form: paths below the bootstrap folder keep its
    // internal '\\' form.
    std::string Defined(const char* name) const
    {
        const std::string* value = ::Symbols.Find(name);
        if (value == nullptr)
            return "(none)";
        std::string path = *value;
        for (char& c : path)
            if (c == '\\')
                c = '/';
        return path;
    }

    TempFolder m_folder;
    std::string m_game;
    std::string m_bundle;
    Varnholt::Test::ScopedEngineServices m_services;
    Varnholt::Test::EngineTestBridge m_bridge;
    Varnholt::Test::ScopedUIBridge m_bridgeSeam;
};

// An archive appended to the launcher at a multiple of 512 bytes.
void WriteAppended(const std::string& launcher, const std::string& archive)
{
    const std::string bytes = ReadText(archive);
    WriteText(launcher, std::string(1024, 'x') + bytes);
}

TEST_F(StartupTest, NoArchiveEndsStartUpWithItsReason)
{
    EXPECT_FALSE(Start({}));
    const std::string log = LogText();
    EXPECT_NE(log.find("  ERROR: There is no patch file to apply."), std::string::npos) << log;
    EXPECT_NE(log.find("CLICKED: &OK"), std::string::npos) << log;
}

TEST_F(StartupTest, CandidatesAreTriedInOrder)
{
    const std::string launcher = m_bundle + "/Contents/MacOSClassic/InstallerLauncher";
    const std::string standalone = m_bundle + "/Contents/Resources/standalone.KRV";
    const std::string patch = m_game + "/zyr-patch.KRV";
    const std::string final = m_game + "/zyr-final.KRV";
    const std::string scratch = m_folder.Path() + "/scratch.KRV";
    ASSERT_TRUE(InternalArchive().Write(scratch));
    std::filesystem::create_directories(m_bundle + "/Contents/MacOSClassic");
    WriteAppended(launcher, scratch);
    ASSERT_TRUE(InternalArchive().Write(standalone));
    ASSERT_TRUE(InternalArchive().Write(patch));
    ASSERT_TRUE(InternalArchive(false).Write(m_game + "/zyr-final-without.KRV"));
    ASSERT_TRUE(InternalArchive().Write(final));

    // Each candidate is found once the ones before it are gone; the
    // generator then fails for want of a game, after the definitions.
    const std::vector<std::string> order = {launcher, standalone, patch, final};
    for (const std::string& expected : order)
    {
        SCOPED_TRACE(expected);
        ::Symbols.Clear();
        EXPECT_FALSE(Start({}));
        EXPECT_EQ(Defined("InternalArchive"), expected);
        std::filesystem::remove(expected);
    }
    // A candidate without the localisation is skipped.
    std::filesystem::rename(m_game + "/zyr-final-without.KRV", final);
    std::filesystem::remove(Log());
    EXPECT_FALSE(Start({}));
    EXPECT_NE(LogText().find("There is no patch file to apply."), std::string::npos);
}

TEST_F(StartupTest, PatchListNamesTheArchive)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    ASSERT_TRUE(InternalArchive().Write(m_game + "/a.KRV"));

    // The first value is opened; the candidates are not tried when it fails.
    EXPECT_FALSE(Start({"--patchlist=missing.KRV", "--patchlist=a.KRV"}));
    EXPECT_NE(LogText().find("There is no patch file to apply."), std::string::npos);
    ::Symbols.Clear();
    EXPECT_FALSE(Start({"--patchlist=a.KRV", "--patchlist=b.KRV"}));
    EXPECT_EQ(Defined("InternalArchive"), m_game + "/a.KRV");
    // An empty last value leaves the option unset: the candidates are tried.
    ::Symbols.Clear();
    EXPECT_FALSE(Start({"--patchlist=a.KRV", "--patchlist="}));
    EXPECT_EQ(Defined("InternalArchive"), m_game + "/zyr-patch.KRV");
}

TEST_F(StartupTest, BadCommandLinesEndStartUp)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    EXPECT_FALSE(Start({"--unknown=1", "--destination=/Games/Example"}));
    EXPECT_NE(LogText().find("  ERROR: Unknown command-line option \"--unknown\"."), std::string::npos)
        << LogText();
    EXPECT_EQ(Defined("InternalArchive"), "(none)");

    std::filesystem::remove(Log());
    const std::string nothing = m_folder.Path() + "/nothing";
    EXPECT_FALSE(Start({"--path=" + nothing}));
    EXPECT_NE(LogText().find("The file \"" + nothing + "\" given with --path does not exist."), std::string::npos)
        << LogText();
}

TEST_F(StartupTest, MissingLocalizationAndUnreadableProductData)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    WriteText(m_folder.Path() + "/broken.xml", "<product_data>");
    EXPECT_FALSE(Start({"--externallocalizationxml=" + m_folder.Path() + "/none.xml"}));
    EXPECT_NE(LogText().find("The file \"Localization.xml\" could not be loaded."), std::string::npos) << LogText();

    std::filesystem::remove(Log());
    EXPECT_FALSE(Start({"--externalproductdataxml=" + m_folder.Path() + "/broken.xml"}));
    EXPECT_NE(LogText().find("ProductData.xml"), std::string::npos) << LogText();
}

TEST_F(StartupTest, ExpansionRepairRemovesOnlyTheLocaleFolder)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    WriteText(m_game + "/Data/expansion.KRV", "x");
    WriteText(m_game + "/Data/ruRU/locale-ruRU.KRV", "x");
    WriteText(m_folder.Path() + "/outside/kept.txt", "kept");
    std::filesystem::create_directory_symlink(m_folder.Path() + "/outside", m_game + "/Data/ruRU/link");

    EXPECT_FALSE(Start({})); // the generator finds no game afterwards
    EXPECT_FALSE(std::filesystem::exists(m_game + "/Data/ruRU"));
    EXPECT_TRUE(std::filesystem::exists(m_game + "/Data/expansion.KRV"));
    EXPECT_EQ(ReadText(m_folder.Path() + "/outside/kept.txt"), "kept");
    EXPECT_NE(LogText().find("ruRUExpansionCorrupted"), std::string::npos) << LogText();
}

} // namespace
