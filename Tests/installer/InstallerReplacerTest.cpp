#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Conditions.h"
#include "Engine/InstallerReplacer.h"
#include "Engine/StartupState.h"
#include "Platform/Bundle.h"
#include "Seams/UIBridge.h"
#include "Shared/Pellam/Prepatch.h"
#include "Support/PatchArchiveBuilder.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedTransport.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/Log/Log.h"

namespace
{

using Varnholt::Test::TempFolder;
using VarnholtTest::PatchArchiveBuilder;
using Varnholt::Test::RecordingBridge;
using VarnholtTest::ScriptedResponse;
using VarnholtTest::ScriptedTransport;

const char* const k_query = "http://updates.example/q?p=ZYR&b=5&os=Linux";
const char* const k_copyUrl = "http://updates.example/copy.KRV";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string Plist(const std::string& version)
{
    return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable</key><string>installer</string>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>";
}

// The archive of a replacement: a fake Installer.app whose executable is the
// launch-test helper, and the list that extracts it.
PatchArchiveBuilder ReplacementArchive(const std::string& version)
{
    PatchArchiveBuilder builder;
    builder
        .AddText("prepatch.lst", "extract Installer.app\\Contents\\Info.plist\r\n"
                                 "extract Installer.app\\Contents\\MacOS\\installer\r\nexecute never-run\r\n")
        .AddText("Installer.app\\Contents\\Info.plist", Plist(version))
        .AddText("Installer.app\\Contents\\MacOS\\installer", ReadText(std::string(VARNHOLT_BIN_DIR) + "/helperapp"));
    return builder;
}

class Replacer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Varnholt::Error::SetContinueAfterAssert(true);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        setenv("VARNHOLT_HELPER_OUTPUT", Marker().c_str(), 1);
        mkdir((m_root / "Own.app").c_str(), 0700);
        mkdir((m_root / "Own.app/Contents").c_str(), 0700);
        WriteText(m_root / "Own.app/Contents/Info.plist", Plist("1.0.0.5"));
        Varnholt::Platform::SetMainBundlePathOverride((m_root / "Own.app").c_str());
        Pellam::SetReplacementKeyPath((std::string(VARNHOLT_TEST_DATA) + "/Keys/TestSigningKey.public.txt").c_str());
        InstallerProductDefs.SetSymbol("ProductCode", "ZYR");
        InstallerProductData.SetSymbol("ReplacementInstallerURL", "http://updates.example/q?p=%s&b=%d&os=%s");
        Engine::InstallerSetBootstrapExecutable("/games/Zyrhold/Zyrhold");
        InstallerReplacer::ResetForTesting();
        Conditions::Set(InstallerReplacer::k_conditionName, false);
    }

    void TearDown() override
    {
        Varnholt::Log::CloseAll(InstallerReplacer::k_logKind);
        InstallerReplacer::ResetForTesting();
        InstallerProductDefs.ResetToDefaults();
        InstallerProductData.ResetToDefaults();
        Pellam::SetReplacementKeyPath(nullptr);
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        Engine::InstallerSetBootstrapExecutable("");
        unsetenv("VARNHOLT_HELPER_OUTPUT");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
    }

    // The download folders left in the temporary root.
    int DownloadFolders() const
    {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_root / "cache/Varnholt/Temporary/Varnholt", error))
            count += entry.path().filename().string().rfind("Installer_", 0) == 0;
        return count;
    }

    std::string Marker() const { return m_root / "launched.txt"; }
    std::string Cache() const { return m_root / "data/Varnholt/Varnholt/InstallerReplacements/ZYR"; }

    std::string Log()
    {
        Varnholt::Log::CloseAll(InstallerReplacer::k_logKind);
        return ReadText(m_root / "data/Varnholt/Varnholt/InstallerReplacements/InstallerReplacement.log");
    }

    void ScriptDownload(const std::string& version, bool sign = true)
    {
        const std::string archive = m_root / ("source-" + version + ".KRV");
        ASSERT_TRUE(ReplacementArchive(version).Write(archive, sign));
        const std::string bytes = ReadText(archive);
        m_transport.Script(k_query, {200, {std::string(k_copyUrl) + "\r\nhttp://updates.example/second\r\n"}, 0});
        m_transport.Script(k_copyUrl, {200, {bytes.substr(0, 1000), bytes.substr(1000)}, 0});
    }

    // Downloads a copy into the cache through the thread's body, with the
    // launch step left out (a run has begun).
    void CacheCopy(const std::string& version)
    {
        ScriptDownload(version);
        InstallerReplacer::NoteRunBegun();
        InstallerReplacer::DownloadThread();
        InstallerReplacer::ResetForTesting();
        ASSERT_TRUE(Exists(Cache() + "/" + version + "/Installer.app/Contents/MacOS/installer")) << Log();
    }

    bool WaitForMarker()
    {
        for (int i = 0; i < 6000 && !Exists(Marker()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Exists(Marker());
    }

    TempFolder m_root;
    ScriptedTransport m_transport;
    RecordingBridge m_bridge;
    Varnholt::Test::ScopedUIBridge m_scopedBridge{m_bridge};
};

TEST_F(Replacer, DownloadsChecksCachesAndLaunchesTheNewCopy)
{
    ScriptDownload("2.0.0.7");
    InstallerReplacer::DownloadThread();
    const std::string log = Log();
    EXPECT_NE(log.find("Looking for replacement installer information at '" + std::string(k_query) + "'."), std::string::npos);
    EXPECT_NE(log.find("File download succeeded."), std::string::npos);
    EXPECT_NE(log.find("Prepatch file parsing succeeded."), std::string::npos);
    EXPECT_NE(log.find("Kept karvo archive"), std::string::npos);
    EXPECT_NE(log.find("Replacement installer's version is '2.0.0.7'."), std::string::npos);
    EXPECT_NE(log.find("Move succeeded.\n"), std::string::npos);
    EXPECT_NE(log.find("Launching replacement installer version '2.0.0.7'"), std::string::npos) << log;
    EXPECT_TRUE(Conditions::IsSet(InstallerReplacer::k_conditionName));
    // Only the answer's first line was fetched.
    EXPECT_EQ(m_transport.Requests(), (std::vector<std::string>{k_query, k_copyUrl}));
    EXPECT_EQ(m_bridge.CallsOf("InstallerReleaseInstanceName").size(), 1u);
    EXPECT_EQ(m_bridge.CallsOf("InstallerCancelAndQuit").size(), 1u);

    struct stat info;
    ASSERT_EQ(stat((Cache() + "/2.0.0.7/Installer.app/Contents/MacOS/installer").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((Cache() + "/2.0.0.7/Installer.app/Contents/Info.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(WaitForMarker());
    EXPECT_NE(ReadText(Marker()).find("--path=/games/Zyrhold/Zyrhold"), std::string::npos);
}

TEST_F(Replacer, GivesUpWithoutLeavingAnythingBehind)
{
    struct Case
    {
        const char* what;
        bool productUrl;
        ScriptedResponse query;
        bool sign;
        const char* logged;
        bool conditionAfter;
        size_t requests;
    } cases[] = {
        {"no query url", false, {}, true, "This installer's data does not support downloadable replacements.", true, 0},
        {"204", true, {204, {"http://updates.example/copy.KRV"}, 0}, true,
         "Server reports no replacement installer currently available", false, 1},
        {"404", true, {404, {}, 0}, true, "Server reports no replacement installer currently available", false, 1},
        {"not a url", true, {200, {"ftp://x/y"}, 0}, true, "Server reports no replacement", false, 1},
        {"a blank in the url", true, {200, {"http://x/a b"}, 0}, true, "Server reports no replacement", false, 1},
        {"cut transfer", true, {200, {std::string(k_copyUrl)}, 1}, true, "Server reports no replacement", false, 1},
        {"unbuildable", true, {200, {}, 0, true}, true, "Server reports no replacement", false, 1},
        {"unsigned", true, {200, {std::string(k_copyUrl)}, 0}, false, "Failed to authenticate archive.\n", true, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InstallerReplacer::ResetForTesting();
        Varnholt::Test::RemoveTree(m_root / "data");
        Conditions::Set(InstallerReplacer::k_conditionName, true);
        if (!c.productUrl)
            InstallerProductData.ResetToDefaults();
        else
            InstallerProductData.SetSymbol("ReplacementInstallerURL", "http://updates.example/q?p=%s&b=%d&os=%s");
        ScriptDownload("2.0.0.7", c.sign);
        m_transport.Script(k_query, c.query);
        const size_t before = m_transport.Requests().size();
        InstallerReplacer::DownloadThread();
        const std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Conditions::IsSet(InstallerReplacer::k_conditionName), c.conditionAfter);
        EXPECT_EQ(m_transport.Requests().size() - before, c.requests);
        EXPECT_FALSE(Exists(Cache()));
        if (!c.sign)
        {
            EXPECT_NE(log.find("Prepatch file parsing failed!\n"), std::string::npos);
        }
        // The failed download's temporary folder is gone.
        EXPECT_EQ(DownloadFolders(), 0);
    }
    EXPECT_FALSE(Exists(Marker()));
}

TEST_F(Replacer, QueryFormats)
{
    struct Case
    {
        const char* format;
        bool valid;
    } cases[] = {
        {"http://h/?p=%s&b=%d&os=%s", true}, {"http://h/%%20?%s%d%s", true}, {"http://h/%s%s%s", false},
        {"http://h/%n%d%s", false},          {"http://h/%s%d", false},       {"http://h/%s%d%s%s", false},
        {"http://h/%s%d%s%", false},         {"http://h/%10s%d%s", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstallerReplacer::IsValidQueryFormat(c.format), c.valid) << c.format;

    InstallerProductData.SetSymbol("ReplacementInstallerURL", "http://h/%s%s%s");
    Conditions::Set(InstallerReplacer::k_conditionName, true);
    EXPECT_EQ(InstallerReplacer::GetReplacementURL(), "");
    EXPECT_TRUE(m_transport.Requests().empty());
    EXPECT_TRUE(Conditions::IsSet(InstallerReplacer::k_conditionName));
    EXPECT_NE(Log().find("This installer's replacement query is not valid.\n"), std::string::npos);
}

TEST_F(Replacer, ChoosesTheNewestVersionFolder)
{
    for (const char* name : {"/1.2.3.4/Installer.app", "/1.10.0.0/Installer.app", "/notes/Installer.app"})
        std::filesystem::create_directories(Cache() + name);
    EXPECT_EQ(InstallerReplacer::GetLocalReplacementPath("ZYR"), Cache() + "/1.10.0.0/Installer.app");
    EXPECT_EQ(InstallerReplacer::GetLocalReplacementPath("OTHER"), "");
}

TEST_F(Replacer, RelaunchArguments)
{
    struct Case
    {
        std::vector<const char*> argv;
        const char* expected;
    } cases[] = {
        {{"/prog", "--path=/other/Game", "--x"}, "--path=/other/Game\n--x"},
        {{"/prog", "--conditions=\"A,B\""}, "--conditions=A,B\n--path=/games/Zyrhold/Zyrhold"},
        {{"/prog"}, "--path=/games/Zyrhold/Zyrhold"},
        {{"/prog", "\"--path=/q\""}, "--path=/q"},
    };
    for (const Case& c : cases)
    {
        const Varnholt::System::CommandLine line(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(InstallerReplacer::BuildRelaunchArguments(line), c.expected);
    }
}

TEST_F(Replacer, CachedCopiesAreCheckedBeforeEveryLaunch)
{
    CacheCopy("2.0.0.7");
    const std::string copy = Cache() + "/2.0.0.7";
    const std::string executable = copy + "/Installer.app/Contents/MacOS/installer";
    const std::string pristine = ReadText(executable);
    ASSERT_TRUE(InstallerReplacer::VerifyCachedCopy(copy));

    struct Case
    {
        const char* what;
        void (*spoil)(const std::string& copy);
    } cases[] = {
        {"a byte changed",
         [](const std::string& c) {
             std::fstream f(c + "/Installer.app/Contents/MacOS/installer", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             f.put('\x7f');
         }},
        {"an extra file", [](const std::string& c) { WriteText(c + "/Installer.app/Contents/extra", "x"); }},
        {"the archive removed", [](const std::string& c) { unlink((c + "/replacement-installer.KRV").c_str()); }},
        {"a group-writable folder", [](const std::string& c) { chmod((c + "/Installer.app").c_str(), 0770); }},
        {"a loose product folder", [](const std::string& c) { chmod((c + "/..").c_str(), 0777); }},
        {"a link for a file",
         [](const std::string& c) {
             const std::string plist = c + "/Installer.app/Contents/Info.plist";
             rename(plist.c_str(), (c + "/../Info.plist").c_str());
             symlink((c + "/../Info.plist").c_str(), plist.c_str());
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Varnholt::Test::RemoveTree(Cache());
        InstallerReplacer::ResetForTesting();
        CacheCopy("2.0.0.7");
        c.spoil(copy);
        EXPECT_FALSE(InstallerReplacer::VerifyCachedCopy(copy));
        EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
        EXPECT_NE(Log().find("failed verification.  Ignoring."), std::string::npos);
    }
    EXPECT_FALSE(Exists(Marker()));
    chmod(Cache().c_str(), 0700);

    // The intact copy is launched.
    Varnholt::Test::RemoveTree(Cache());
    InstallerReplacer::ResetForTesting();
    CacheCopy("2.0.0.7");
    EXPECT_TRUE(InstallerReplacer::CheckLocalReplacement());
    ASSERT_TRUE(WaitForMarker());
    EXPECT_EQ(ReadText(executable), pristine);
}

TEST_F(Replacer, NoTakeoverDuringARunAndNoSecondCopyOfAVersion)
{
    CacheCopy("2.0.0.7");
    EXPECT_NE(Log().find("A run has begun; the replacement installer will be used at the next start.\n"),
              std::string::npos);
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_TRUE(m_bridge.CallsOf("InstallerCancelAndQuit").empty());

    // The same version once more: the move fails and nothing is replaced.
    ScriptDownload("2.0.0.7");
    InstallerReplacer::NoteRunBegun();
    InstallerReplacer::DownloadThread();
    EXPECT_NE(Log().find("Failed to move replacement installer from '"), std::string::npos);
    EXPECT_TRUE(InstallerReplacer::VerifyCachedCopy(Cache() + "/2.0.0.7"));
}

TEST_F(Replacer, ACopyNotNewerIsIgnored)
{
    CacheCopy("1.0.0.5");
    EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
    EXPECT_NE(Log().find("Newest replacement installer (1.0.0.5) is not newer than this installer (1.0.0.5).  Ignoring.\n"),
              std::string::npos);
    InstallerProductDefs.ResetToDefaults();
    EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
    EXPECT_FALSE(Exists(Marker()));
}

TEST_F(Replacer, StartupLaunchesANewerCopyOrStartsTheThread)
{
    // Without a cached copy: the thread starts (its query gets no answer) and
    // start-up goes on.
    m_transport.Script(k_query, {204, {}, 0});
    EXPECT_TRUE(InstallerReplacer::RunStartupStep());
    EXPECT_TRUE(InstallerReplacer::StopDownloadThread(120000));
    EXPECT_NE(Log().find("No local replacement installer.\n"), std::string::npos);
    EXPECT_TRUE(m_bridge.CallsOf("InstallerReleaseInstanceName").empty());

    InstallerReplacer::ResetForTesting();
    CacheCopy("2.0.0.7");
    EXPECT_FALSE(InstallerReplacer::RunStartupStep());
    EXPECT_EQ(m_bridge.CallsOf("InstallerReleaseInstanceName").size(), 1u);
    ASSERT_TRUE(WaitForMarker());
}

TEST_F(Replacer, TheShippedAnswerOfAnUnbuildableRequestEndsTheThread)
{
    // False without a completion: nothing to wait for.
    m_transport.Script(k_query, {200, {}, 0, true});
    EXPECT_EQ(InstallerReplacer::GetReplacementURL(), "");
    EXPECT_FALSE(Conditions::IsSet(InstallerReplacer::k_conditionName));
}

TEST_F(Replacer, TheThreadStopsWhenTheShutdownAsks)
{
    ScriptDownload("2.0.0.7");
    ScriptedResponse blocking{200, {"partial"}, 0};
    blocking.blockUntilCancelled = true;
    m_transport.Script(k_copyUrl, blocking);
    ASSERT_TRUE(InstallerReplacer::StartDownloadThread());
    while (!m_transport.IsBlocking())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(InstallerReplacer::StopDownloadThread(120000));
    EXPECT_FALSE(Exists(Cache()));
    EXPECT_NE(Log().find("File download failed.\n"), std::string::npos);
}

} // namespace
