// The fixture of the self-replacement tests: a private shared user-data and
// temporary root, this installer as a fake "Own.app" of version 1.0.0.5, the
// product code "ZYR" and a query format in the tables, the test signing key as
// the download key, a scripted transport and a recording bridge. A
// replacement is a fake Installer.app whose executable is the launch-test
// helper, so a launch shows as its marker file with its arguments.
#pragma once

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
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedTransport.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/Log/Log.h"

namespace VarnholtTest::Replacer
{

using Varnholt::Test::TempFolder;
using VarnholtTest::PatchArchiveBuilder;
using Varnholt::Test::RecordingBridge;
using VarnholtTest::ScriptedResponse;
using VarnholtTest::ScriptedTransport;

inline const char* const k_query = "http://updates.example/q?p=ZYR&b=5&os=Linux";
inline const char* const k_copyUrl = "http://updates.example/copy.KRV";

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

inline std::string Plist(const std::string& version)
{
    return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable</key><string>installer</string>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>";
}

// The archive of a replacement: a fake Installer.app whose executable is the
// launch-test helper, and the list that extracts it.
inline PatchArchiveBuilder ReplacementArchive(const std::string& version)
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

} // namespace VarnholtTest::Replacer
