#pragma once
// Whole install runs for the engine's tests: a game folder made by the test
// (a bundle with an executable, plain files), the installer data archive
// beside a bootstrap folder, the run's temporary data folder emptied, the
// program's engine services and the flow test bridge. Run writes the file
// list where the generator would, calls Begin on the test's thread (the main
// thread) and serves it until the finish step asked to quit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InterfaceData.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "StringUtilities.h"
#include "Support/ConflictTree.h"
#include "Support/FlowTestBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "archive/Support/ArchiveBuilder.h"
#include "System/File/FileStack.h"

namespace Varnholt::Test::InstallRun {

using ConflictTest::Tree;

using Members = std::vector<std::pair<std::string, std::string>>;

inline void WriteArchive(const std::string& path, const Members& members)
{
    Varnholt::Test::ArchiveBuilder builder;
    builder.hashEntries = 256;
    for (const auto& [name, data] : members)
        builder.Add(name, std::vector<uint8_t>(data.begin(), data.end()), Varnholt::Karvo::KRV_FILE_COMPRESSED);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The list of every case: a file deleted, a folder made, a progress text.
inline std::string StandardList(const std::string& extra = "")
{
    return "<install><target location=\"user\">"
           "<delete path=\"old.txt\"/>"
           "<create_folder path=\"NewFolder\"/>"
           "<progress message=\"Working\"/>" +
           extra + "</target></install>";
}

class InstallFlowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(game.Valid());
        game.Mkdir("Zyrhold.app");
        game.Write("Zyrhold.app/Zyrhold", "#!/bin/sh\n", 0755);
        game.Write("old.txt", "old");
        game.Write("keep.txt", "keep");
        Engine::ResetStartupState();
        Engine::ForgetUnpackedFolders();
        Engine::UseProgramServices();
        InstallerProductData.Clear();
        InstallerLocalization.Clear();
        Symbols.ResetToDefaults();
        InstallerProductData.SetSymbol("LogFileName", "InstallLog");
        InstallerProductData.SetSymbol("DisplayProductName", "Zyrhold");
        InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc:ZYR:ui.KRV");
        Engine::InstallerSetBootstrapExecutable((boot.Path() + "/Installer").c_str());
        Engine::InstallerSetApplicationDirectory((application.Path() + "/").c_str());
        temporary = ToSlashPath(Engine::GetTemporaryDataFolder());
        ASSERT_FALSE(temporary.empty());
        ClearFolder(temporary);
        interfaceData = {{"InstallCD\\EULA\\EULA.html", "<p>licence</p>"}};
    }
    void TearDown() override
    {
        bridge.FinishThreads();
        Engine::GetInstallerEngine().Reset();
        g_conflictManager.Reset();
        InstallerProductData.Clear();
        Symbols.ResetToDefaults();
        Engine::ResetStartupState();
        Tree::RemoveAll(temporary);
    }

    static void ClearFolder(const std::string& folder)
    {
        Tree::RemoveAll(folder);
        ::mkdir(folder.c_str(), 0700);
    }

    void Options(std::vector<std::string> options)
    {
        std::vector<const char*> argv = {"Installer"};
        for (const std::string& option : options)
            argv.push_back(option.c_str());
        ASSERT_EQ(Engine::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), "/").GetLevel(), SUCCESS);
    }

    void PresetGamePath() { Engine::InstallerSetInstallPath((game.Key("") + "\\").c_str()); }

    // Runs Begin and serves the main thread until the finish step asked to
    // quit.
    void Run(const std::string& list, const char* conditions = "")
    {
        WriteArchive(boot.File("ui.KRV"), interfaceData);
        WriteText(temporary + "InstallerFileList.xml", list);
        before = game.Take();
        Engine::GetInstallerEngine().Begin(conditions);
        bridge.DrainUntil([this] { return bridge.QuitAsked(); });
        bridge.FinishThreads();
    }

    size_t CallsOf(const char* function) const { return bridge.CallsOf(function).size(); }
    std::vector<std::string> Titles() const
    {
        std::vector<std::string> titles;
        for (const auto& sheet : bridge.Sheets())
            titles.push_back(sheet.title);
        return titles;
    }
    // The folder as it was, but for the install log every run writes.
    bool Unchanged() const
    {
        Tree::Snapshot after = game.Take();
        after.erase("InstallLog.html");
        Tree::Snapshot was = before;
        was.erase("InstallLog.html");
        for (const auto& [path, entry] : after)
            if (!was.count(path) || !(was.at(path) == entry))
                ADD_FAILURE() << "changed: " << path;
        for (const auto& [path, entry] : was)
            if (!after.count(path))
                ADD_FAILURE() << "gone: " << path;
        return after == was;
    }

    // Every bar value, in order, inside [0, 1] and never falling; those
    // after the stop button was disabled in the postflight range, those
    // before it below (the bar shows each value a thousandth ahead).
    void ExpectBarFollowsThePhases() const
    {
        float last = 0.0f;
        bool postflight = false;
        for (const auto& call : bridge.Calls()) {
            if (call.function == "ProgressSheetDisableStop")
                postflight = true;
            if (call.function != "ProgressSheetUpdateBar")
                continue;
            const float value = std::stof(call.arguments[0]);
            if (value <= 0.0f)
                continue;
            EXPECT_GE(value + 1e-5f, last);
            EXPECT_LE(value, 1.0f + 1e-5f);
            if (postflight)
                EXPECT_GE(value + 1e-5f, 0.99f);
            else
                EXPECT_LE(value, 0.991f + 1e-5f);
            last = value;
        }
    }

    // The index of the first call of the function, or the call count.
    size_t FirstIndexOf(const char* function) const
    {
        const auto calls = bridge.Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].function == function)
                return i;
        return calls.size();
    }

    Tree game;
    Varnholt::Test::TempFolder boot;
    Varnholt::Test::TempFolder application;
    std::string temporary;
    Members interfaceData;
    FlowTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
    Tree::Snapshot before;
};

}  // namespace Varnholt::Test::InstallRun
