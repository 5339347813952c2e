// The installer program end to end: build/bin/installer copied into a
// fixture game's Installer.app and started with posix_spawn, its per-user
// folders pointing into the test's temporary folder, a product name of its
// own per test (the single-instance name comes from it).

#include "FrontEnd/SingleInstance.h"

#include "Support/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using Varnholt::Test::TempFolder;

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry below the folder, relative, sorted.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> entries;
    if (!fs::exists(folder))
        return entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(fs::relative(entry.path(), folder).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

class UnattendedProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_root.Path().empty());
        m_game = m_root / "game";
        m_bundle = m_game + "/Installer.app";
        m_product = "Zyrhold Test " + std::to_string(getpid()) + " " +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_bundle + "/Contents/MacOS");
        fs::create_directories(m_bundle + "/Contents/Resources");
        fs::copy_file(std::string(VARNHOLT_BIN_DIR) + "/installer", Program());
        WriteText(m_bundle + "/Contents/Info.plist",
                  "<plist><dict><key>CFBundleExecutable</key><string>installer</string>"
                  "<key>CFBundleName</key><string>Installer</string></dict></plist>");
        for (const char* folder : {"home", "data", "config", "cache"})
            fs::create_directories(m_root / folder);
    }

    std::string Program() const { return m_bundle + "/Contents/MacOS/installer"; }
    std::string MessageLog() const { return m_root / "messages.log"; }
    std::string TemporaryRoot() const { return m_root / "cache/Varnholt/Temporary"; }

    // The internal archive with the texts start-up needs.
    void WriteInternalArchive()
    {
        VarnholtTest::PatchArchiveBuilder archive;
        archive.AddText("InstallCD\\Localization.xml",
                        "<localization>\nUnableToStartUp Unable to start up.\nOK OK\n</localization>");
        archive.AddText("InstallCD\\ProductData.xml", "<product_data>\nProductName " + m_product + "\n</product_data>");
        ASSERT_TRUE(archive.Write(m_bundle + "/Contents/Resources/standalone.KRV"));
    }

    pid_t Start(std::vector<std::string> arguments)
    {
        std::vector<std::string> environment = {
            "HOME=" + (m_root / "home"),           "XDG_DATA_HOME=" + (m_root / "data"),
            "XDG_CONFIG_HOME=" + (m_root / "config"), "XDG_CACHE_HOME=" + (m_root / "cache"),
            "PATH=/usr/bin:/bin",
        };
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*variable, "UBSAN_OPTIONS=", 14) == 0)
                environment.push_back(*variable);
        arguments.insert(arguments.begin(), Program());
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (m_root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (m_root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, m_root.Path().c_str());
        pid_t child = -1;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        return spawned == 0 ? child : -1;
    }

    Outcome Wait(pid_t child)
    {
        Outcome outcome;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        outcome.out = ReadText(m_root / "stdout");
        outcome.err = ReadText(m_root / "stderr");
        return outcome;
    }

    Outcome Run(std::vector<std::string> arguments) { return Wait(Start(std::move(arguments))); }

    TempFolder m_root;
    std::string m_game;
    std::string m_bundle;
    std::string m_product;
};

TEST_F(UnattendedProgramTest, NoInternalArchiveEndsWithStatusOneAndTheReasonInTheLog)
{
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(ReadText(MessageLog()).find("There is no patch file to apply."), std::string::npos);
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{}) << "the temporary data folder is gone";
}

TEST_F(UnattendedProgramTest, BadCommandLineEndsWithStatusOneAndChangesNothing)
{
    WriteInternalArchive();
    const std::vector<std::string> before = Entries(m_game);
    const Outcome outcome = Run({"--errors=" + MessageLog(), "--no-such-option=1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(ReadText(MessageLog()).find("ERROR"), std::string::npos);
    EXPECT_EQ(Entries(m_game), before);
}

TEST_F(UnattendedProgramTest, WithoutMessageLogTheFailureListGoesToStandardError)
{
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("ERROR: There is no patch file to apply."), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Answered: OK"), std::string::npos) << outcome.err;
}

struct WakeSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
};

TEST_F(UnattendedProgramTest, SecondInstanceEndsAtOnceAndWakesTheFirst)
{
    WriteInternalArchive();
    WakeSignal wake;
    FrontEnd::InstanceEndpoint first;
    ASSERT_FALSE(first.FindOrRegister("(Varnholt Entertainment) " + m_product + " Installer", [&] {
        std::lock_guard<std::mutex> lock(wake.mutex);
        wake.woken = true;
        wake.changed.notify_all();
    }));
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    std::unique_lock<std::mutex> lock(wake.mutex);
    wake.changed.wait(lock, [&] { return wake.woken; });
    EXPECT_TRUE(wake.woken);
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
}

TEST_F(UnattendedProgramTest, HiddenProcessingEndsStartUpAsAFailedConnect)
{
    WriteInternalArchive();
    const Outcome outcome = Run({"--errors=" + MessageLog(), "--hiddenProcessing=1", "--hiddenPort=1"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
}

}  // namespace
