// The installer program end to end: build/bin/installer copied into a
// fixture game's Installer.app and started with posix_spawn, its per-user
// folders pointing into the test's temporary folder, a product name of its
// own per test (the single-instance name comes from it).

#include "FrontEnd/SingleInstance.h"

#include "gamebuilder/GameFolderBuilder.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/TestSupport.h"
#include "streaming/Support/ControllerPeer.h"
#include "streaming/Support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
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
        if (m_game.empty()) {
            m_game = m_root / "game";
            m_bundle = m_game + "/Installer.app";
        }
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

namespace Containers = Varnholt::Test::PatchContainerBuilder;

std::string Container(const std::string& source, const std::string& target)
{
    const Containers::Bytes bytes = Containers::SimpleContainer(Containers::Bytes(source.begin(), source.end()),
                                                                Containers::Bytes(target.begin(), target.end()));
    return std::string(bytes.begin(), bytes.end());
}

const char k_executable[] = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";
const char k_login[] = "Interface\\Login.xml";
const std::string k_oldExecutable = "executable of version 2.0.0 " + std::string(2000, 'e');
const std::string k_newExecutable = "executable of version 2.0.1 " + std::string(2000, 'e') + " more";
const std::string k_oldLogin = "<login version=\"1\"/>" + std::string(500, ' ');
const std::string k_newLogin = "<login version=\"2\"/>" + std::string(480, ' ');

// A generation-2 game of one locale with the installer's bundle inside it and
// a patch beside the bundle that changes the game executable and a member of
// the locale archive.
class PatchRunTest : public UnattendedProgramTest {
protected:
    void SetUp() override
    {
        m_gameFolder = std::make_unique<VarnholtTest::GameFolder>();
        m_game = m_gameFolder->Folder();
        m_bundle = m_game + "/Installer.app";
        UnattendedProgramTest::SetUp();
        WriteText(m_bundle + "/Contents/Resources/Data/Settings/DefaultSignatureKey.txt",
                  ReadText(VARNHOLT_TEST_DATA "/Keys/TestSigningKey.public.txt"));
        m_gameFolder->WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});
        WriteText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold", m_oldExecutable);
        VarnholtTest::PatchArchiveBuilder locale =
            VarnholtTest::GameFolder::DefaultArchiveMembers("Data/enUS/locale-enUS.KRV");
        locale.AddText(k_login, k_oldLogin);
        ASSERT_TRUE(m_gameFolder->WriteDataArchive("Data/enUS/locale-enUS.KRV", locale));
    }

    bool WritePatch(bool damaged = false)
    {
        VarnholtTest::PatchArchiveBuilder patch;
        patch.AddList("patch.lst", {std::string(k_executable) + ";Patch\\Zyrhold.ptc;base",
                                    std::string(k_login) + ";Patch\\enUS\\Login.xml.ptc;enUS"})
            .AddList("hdfiles.lst", {std::string(k_executable) + ";base"})
            .AddList("revert.lst", {})
            .AddList("delete.lst", {})
            .AddText("Patch\\Zyrhold.ptc", Container(m_oldExecutable, m_newExecutable))
            .AddText("Patch\\enUS\\Login.xml.ptc",
                     damaged ? std::string("damaged container") : Container(k_oldLogin, k_newLogin))
            .AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1"})
            .AddText("InstallCD\\Localization.xml", ReadText(VARNHOLT_TEST_DATA "/PatchGenerator/Localization.xml"))
            .AddText("InstallCD\\ProductData.xml", "<product_data>\nProductName " + m_product + "\n</product_data>");
        return patch.Write(m_game + "/zyr-patch.KRV", true);
    }

    // The patched member, read with krvtool from the locale's patch
    // archive, which the game reads before its locale archive.
    std::string LoginMember()
    {
        const std::string out = m_root / "login.out";
        const std::string command = std::string(VARNHOLT_BIN_DIR) + "/krvtool extract '" + m_game +
                                    "/Data/enUS/patch-enUS.KRV' '" + k_login + "' '" + out + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return "(not extracted)";
        return ReadText(out);
    }

    // Every file of the game folder with its bytes (links by their target).
    std::map<std::string, std::string> Snapshot() const { return Snapshot(m_game); }
    static std::map<std::string, std::string> Snapshot(const std::string& folder)
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = fs::relative(entry.path(), folder).string();
            if (entry.is_symlink())
                files[name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file())
                files[name] = ReadText(entry.path().string());
            else
                files[name] = "(folder)";
        }
        return files;
    }

    bool IsPatched() const
    {
        return ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold") == m_newExecutable;
    }

    static bool HasExited(pid_t child)
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }

    bool HasProgressAbove(int percent) const
    {
        std::istringstream lines(ReadText(m_root / "stdout"));
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("Progress: ", 0) == 0 && std::atoi(line.c_str() + 10) > percent)
                return true;
        return false;
    }

    enum class Moment { afterStart, duringRun };

    // A stop at the moment either keeps the game as it was (status 1) or
    // lets the committed run complete (status 0); never anything between.
    void InterruptAt(Moment moment)
    {
        ASSERT_TRUE(WritePatch());
        const auto before = Snapshot();
        const pid_t child = Start({"--errors=" + MessageLog()});
        ASSERT_GT(child, 0);
        // The temporary root appears once start-up is under way, after the
        // program has taken the signals over.
        while (!fs::exists(TemporaryRoot()) && !HasExited(child))
            usleep(1000);
        while (moment == Moment::duringRun && !HasProgressAbove(2) && !HasExited(child))
            usleep(1000);
        kill(child, SIGINT);
        const Outcome outcome = Wait(child);
        if (outcome.status == 0) {
            EXPECT_TRUE(IsPatched());
        } else {
            EXPECT_EQ(outcome.status, 1) << outcome.err;
            EXPECT_EQ(Snapshot(), before);
        }
        EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
    }

    std::unique_ptr<VarnholtTest::GameFolder> m_gameFolder;
    // The game executable before and after the patch; a fixture may make
    // them larger before SetUp.
    std::string m_oldExecutable = k_oldExecutable;
    std::string m_newExecutable = k_newExecutable;
};

TEST_F(PatchRunTest, PatchRunCompletesAndLeavesNoTemporaryData)
{
    ASSERT_TRUE(WritePatch());
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
    EXPECT_EQ(LoginMember(), k_newLogin);
    EXPECT_NE(outcome.out.find("Progress: 100%"), std::string::npos) << outcome.out;
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
}

TEST_F(PatchRunTest, DamagedLastContainerFailsAndLeavesTheGameAsItWas)
{
    ASSERT_TRUE(WritePatch(true));
    const auto before = Snapshot();
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_EQ(Snapshot(), before) << "the game folder is byte-identical, no working or trash file left";
    EXPECT_NE(ReadText(MessageLog()).find("  ERROR: "), std::string::npos) << ReadText(MessageLog());
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
}

TEST_F(PatchRunTest, DamagedPatchWithoutMessageLogListsTheErrorOnStandardError)
{
    ASSERT_TRUE(WritePatch(true));
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("  ERROR: "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Answered: "), std::string::npos) << outcome.err;
}

TEST_F(PatchRunTest, InterruptRightAfterTheStartRollsBackOrCompletes) { InterruptAt(Moment::afterStart); }

TEST_F(PatchRunTest, InterruptDuringTheRunRollsBackOrCompletes) { InterruptAt(Moment::duringRun); }

// Runs under a controlling process: the test's peer on 127.0.0.1, its port
// passed as --hiddenPort.
class HiddenRunTest : public PatchRunTest {
protected:
    pid_t StartHidden()
    {
        return Start({"--errors=" + MessageLog(), "--hiddenProcessing=1",
                      "--hiddenPort=" + std::to_string(m_peer.Port())});
    }

    // Waits until the peer has received a progress report.
    bool WaitForProgress()
    {
        for (size_t count = 3;; ++count) {
            if (!m_peer.WaitForMessages(count))
                return false;
            for (const Testing::PeerMessage& message : m_peer.Messages())
                if (message.header.type == CommChannel::kTypeProgress)
                    return true;
        }
    }

    // A run the controller ended either rolled back (status 1, the game as
    // it was) or had already committed and completed (status 0).
    void ExpectCompletedOrRolledBack(const Outcome& outcome, const std::map<std::string, std::string>& before)
    {
        if (outcome.status == 0) {
            EXPECT_TRUE(IsPatched());
        } else {
            EXPECT_EQ(outcome.status, 1) << outcome.err;
            EXPECT_EQ(Snapshot(), before);
        }
        EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
    }

    Testing::ControllerPeer m_peer;
};

TEST_F(HiddenRunTest, ControllerFollowsTheRunInOrder)
{
    ASSERT_TRUE(WritePatch());
    m_peer.Start();
    const pid_t child = StartHidden();
    const Outcome outcome = Wait(child);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    EXPECT_TRUE(m_peer.WaitForClosed());

    const std::vector<Testing::PeerMessage> messages = m_peer.Messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0].header.type, CommChannel::kTypeHandshake);
    EXPECT_EQ(messages[1].header.type, CommChannel::kTypeHello);
    EXPECT_EQ(messages[1].header.args[0], 1001);
    EXPECT_EQ(messages[1].header.args[1], child) << "the hello carries the program's process id";
    EXPECT_EQ(messages.back().header.type, CommChannel::kTypeComplete) << "the completion comes last";
    int32_t last = 0;
    size_t progress = 0;
    size_t texts = 0;
    for (size_t index = 2; index + 1 < messages.size(); ++index) {
        const CommChannel::CommBuf& header = messages[index].header;
        if (header.type == CommChannel::kTypeProgress) {
            ++progress;
            EXPECT_GE(header.args[0], last) << "the bar never goes back";
            EXPECT_EQ(header.args[1], 1000000);
            last = header.args[0];
        } else {
            EXPECT_EQ(header.type, CommChannel::kTypeMessage) << "message " << index;
            EXPECT_EQ(header.args[0], 0) << "progress texts are of kind 0";
            ++texts;
        }
    }
    EXPECT_GT(progress, 0u);
    EXPECT_GT(texts, 0u);
    EXPECT_EQ(last, 1000000);
}

TEST_F(HiddenRunTest, ControllerRefusingTheHelloEndsStartUpWithoutAMessage)
{
    ASSERT_TRUE(WritePatch());
    const auto before = Snapshot();
    Testing::PeerScript script;
    script.helloVerdict = 1;
    m_peer.Start(script);
    const Outcome outcome = Wait(StartHidden());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(ReadText(MessageLog()), "") << "no message is shown";
    EXPECT_EQ(Snapshot(), before);
    const std::vector<Testing::PeerMessage> messages = m_peer.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].header.type, CommChannel::kTypeHello);
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
}

TEST_F(HiddenRunTest, QuitFromTheControllerMidRunCompletesOrRollsBack)
{
    ASSERT_TRUE(WritePatch());
    const auto before = Snapshot();
    m_peer.Start();
    const pid_t child = StartHidden();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WaitForProgress());
    EXPECT_TRUE(m_peer.SendCommand(CommChannel::kTypeQuit));
    ExpectCompletedOrRolledBack(Wait(child), before);
}

TEST_F(HiddenRunTest, ControllerClosingMidRunEndsTheRunInOrder)
{
    ASSERT_TRUE(WritePatch());
    const auto before = Snapshot();
    m_peer.Start();
    const pid_t child = StartHidden();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WaitForProgress());
    m_peer.Close();
    ExpectCompletedOrRolledBack(Wait(child), before);
}

// The patch archive is not on disk: "Installer.mfil" beside it lists it on
// the loopback server, and the run reads it through the streaming layer.
class StreamedPatchTest : public PatchRunTest {
protected:
    void StreamPatch()
    {
        ASSERT_TRUE(WritePatch());
        m_archive = ReadText(m_game + "/zyr-patch.KRV");
        ASSERT_FALSE(m_archive.empty());
        const std::string& archive = m_archive;
        fs::remove(m_game + "/zyr-patch.KRV");
        ASSERT_TRUE(server.Start());
        server.AddResource("/zyr-patch.KRV", archive);
        WriteText(m_game + "/Installer.mfil",
                  "server=loopback\nlocation=" + server.Url("/") + "\nmaxretry=1\ncandeactivate=0\n" +
                      "file=zyr-patch.KRV\nname=zyr-patch.KRV\nsize=" + std::to_string(archive.size()) +
                      "\nfileversion=v1\nflags=0\n");
    }

    Varnholt::Test::LoopbackHttpServer server;
    std::string m_archive;  // the bytes the server streams
};

TEST_F(StreamedPatchTest, StreamedPatchRunsAsFromALocalArchive)
{
    StreamPatch();
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    EXPECT_EQ(LoginMember(), k_newLogin);
    EXPECT_FALSE(fs::exists(m_game + "/zyr-patch.KRV")) << "only its .part file holds what streamed";
    const std::vector<Varnholt::Test::LoopbackHttpServer::Request> requests = server.Requests();
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests)
        EXPECT_NE(request.Header("Range"), nullptr) << request.target << " is a ranged request";
}

// A server that fails every request leaves start-up without a patch to
// apply and changes nothing; the next run, served again, completes.
TEST_F(StreamedPatchTest, FailingServerChangesNothingAndTheNextRunCompletes)
{
    StreamPatch();
    const auto before = Snapshot();
    Varnholt::Test::LoopbackHttpServer::Behaviour failing;
    failing.failFirst = 1000000;
    server.SetBehaviour("/zyr-patch.KRV", failing);
    const Outcome failed = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_NE(ReadText(MessageLog()).find("ERROR: There is no patch file to apply."), std::string::npos)
        << ReadText(MessageLog());
    auto after = Snapshot();
    after.erase("zyr-patch.KRV.part");
    EXPECT_EQ(after, before) << "nothing but the .part file changed";
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});

    server.SetBehaviour("/zyr-patch.KRV", Varnholt::Test::LoopbackHttpServer::Behaviour());
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    EXPECT_EQ(LoginMember(), k_newLogin);
}

}  // namespace

namespace {

// Bytes that do not compress, so that a container made of them spans many
// streaming blocks.
std::string Noise(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

constexpr std::uint64_t k_blockSize = 16384;

std::uint64_t LittleEndian(const std::string& bytes, size_t offset, size_t size)
{
    std::uint64_t value = 0;
    for (size_t index = size; index-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + index]);
    return value;
}

// The blocks a ".part" file holds, by index, each with the bytes stored for
// it (the last block of the file without its padding). Empty for a file
// whose header or records are cut short.
std::map<std::uint64_t, std::string> PartBlocks(const std::string& path)
{
    std::map<std::uint64_t, std::string> blocks;
    const std::string bytes = ReadText(path);
    if (bytes.size() < 52)
        return blocks;
    const std::uint64_t size = LittleEndian(bytes, 40, 8);
    const std::uint64_t count = (size + k_blockSize - 1) / k_blockSize;
    if (bytes.size() < 52 + 20 * count)
        return {};
    for (std::uint64_t index = 0; index < count; ++index) {
        const size_t record = 52 + 20 * index;
        if (LittleEndian(bytes, record, 4) == 0)
            continue;
        const std::uint64_t location = LittleEndian(bytes, record + 4, 8);
        const std::uint64_t length = std::min(k_blockSize, size - index * k_blockSize);
        blocks[index] = location < bytes.size() ? bytes.substr(location, length) : std::string();
    }
    return blocks;
}

// The blocks a ranged request asks for ("bytes=first-last"); none for a
// request without a range.
std::vector<std::uint64_t> RequestedBlocks(const Varnholt::Test::LoopbackHttpServer::Request& request)
{
    std::vector<std::uint64_t> blocks;
    const std::string* range = request.Header("Range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (range == nullptr || std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2)
        return blocks;
    for (std::uint64_t block = first / k_blockSize; block <= last / k_blockSize; ++block)
        blocks.push_back(block);
    return blocks;
}

// A streamed patch large enough that its download takes many requests:
// the container of the game executable spans some sixty blocks.
class LargeStreamedPatchTest : public StreamedPatchTest {
protected:
    void SetUp() override
    {
        m_oldExecutable = "executable of version 2.0.0 " + Noise(1000000, 1);
        m_newExecutable = "executable of version 2.0.1 " + Noise(1000000, 2);
        StreamedPatchTest::SetUp();
    }

    std::string PartFile() const { return m_game + "/zyr-patch.KRV.part"; }

    // Requests the server answers before it misbehaves: start-up reads the
    // archive's header, tables and texts in fewer, so the trouble comes
    // once the install is under way.
    static constexpr int k_served = 6;
};

// The server stops serving after a few requests, once the install is under
// way: the run fails with the download's reason, rolls back, and keeps in
// its ".part" file what arrived. The next run, served again, asks for none
// of those blocks and completes.
TEST_F(LargeStreamedPatchTest, CutRunRollsBackAndTheNextRunResumes)
{
    StreamPatch();
    const auto before = Snapshot();
    Varnholt::Test::LoopbackHttpServer::Behaviour cut;
    cut.serveFirst = k_served;
    server.SetBehaviour("/zyr-patch.KRV", cut);

    const Outcome failed = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("<PreparingToInstall>"), std::string::npos) << "the cut came after start-up";
    EXPECT_NE(failed.out.find("<StoppingInstallation>"), std::string::npos) << failed.out;
    const std::string messages = ReadText(MessageLog());
    EXPECT_NE(messages.find("ERROR: DownloadURL failed - " + server.Url("/zyr-patch.KRV")), std::string::npos)
        << messages;
    auto after = Snapshot();
    after.erase("zyr-patch.KRV.part");
    EXPECT_EQ(after, before) << "rolled back: nothing but the .part file changed";
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});

    // The .part file keeps only served blocks, byte for byte, and every
    // block start-up read (its requests came first and were answered in
    // full before the install began).
    const auto firstRequests = server.Requests();
    std::set<std::uint64_t> served;
    std::set<std::uint64_t> readByStartup;
    for (size_t index = 0; index < firstRequests.size() && index < size_t(k_served); ++index)
        for (std::uint64_t block : RequestedBlocks(firstRequests[index])) {
            served.insert(block);
            if (index < 2)
                readByStartup.insert(block);
        }
    const std::map<std::uint64_t, std::string> stored = PartBlocks(PartFile());
    std::set<std::uint64_t> storedIndexes;
    for (const auto& [index, bytes] : stored) {
        storedIndexes.insert(index);
        EXPECT_EQ(served.count(index), 1u) << "block " << index << " was never served";
        EXPECT_EQ(bytes, m_archive.substr(index * k_blockSize, bytes.size())) << "block " << index;
    }
    EXPECT_TRUE(std::includes(storedIndexes.begin(), storedIndexes.end(), readByStartup.begin(), readByStartup.end()));

    server.SetBehaviour("/zyr-patch.KRV", Varnholt::Test::LoopbackHttpServer::Behaviour());
    const size_t firstRun = firstRequests.size();
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    EXPECT_EQ(LoginMember(), k_newLogin);
    const auto requests = server.Requests();
    EXPECT_GT(requests.size(), firstRun);
    for (size_t index = firstRun; index < requests.size(); ++index)
        for (std::uint64_t block : RequestedBlocks(requests[index]))
            EXPECT_EQ(storedIndexes.count(block), 0u) << requests[index].target << " asks again for block " << block;
}


// Whether the signal waits for the process, not yet taken by a thread.
bool IsSignalPending(pid_t child, int signal)
{
    std::istringstream lines(ReadText("/proc/" + std::to_string(child) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// Whether one of the child's threads is blocked waiting for a signal.
bool HasThreadInSignalWait(pid_t child)
{
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child) + "/task", error))
        if (std::atol(ReadText(task.path() / "syscall").c_str()) == SYS_rt_sigtimedwait)
            return true;
    return false;
}

// A stop while the archive streams: the request the install waits on is
// held until the program has taken the signal (its signal thread has
// dequeued it and waits again, so the stop request is set). The run is
// halted with the streaming texts and rolled back.
TEST_F(LargeStreamedPatchTest, StopWhileTheArchiveStreamsHaltsTheRunAndRollsBack)
{
    StreamPatch();
    const auto before = Snapshot();
    Varnholt::Test::LoopbackHttpServer::Behaviour held;
    held.holdAfter = k_served;
    server.SetBehaviour("/zyr-patch.KRV", held);
    const pid_t child = Start({});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(server.WaitForRequests("/zyr-patch.KRV", k_served + 1, 60000));
    kill(child, SIGINT);
    bool taken = false;
    for (int wait = 0; wait < 60000 && !taken; ++wait) {
        taken = !IsSignalPending(child, SIGINT) && HasThreadInSignalWait(child);
        if (!taken)
            usleep(1000);
    }
    EXPECT_TRUE(taken) << "the signal thread took the stop";
    server.Release("/zyr-patch.KRV");

    const Outcome outcome = Wait(child);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("<StoppingInstallation>"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("<InstallStopped>"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("<InstallationHalted>"), std::string::npos) << outcome.err;
    auto after = Snapshot();
    after.erase("zyr-patch.KRV.part");
    EXPECT_EQ(after, before) << "rolled back: nothing but the .part file changed";
    EXPECT_EQ(Entries(TemporaryRoot()), std::vector<std::string>{});
}

// The game's locale archive is not on disk: "Zyr.mfil" in the game folder
// lists it on the loopback server, and the patch reads and patches its
// member through the streaming layer. Shutdown after such a run stops the
// downloads and resets the engine, which closes the streamed archive.
class GameStreamingTest : public PatchRunTest {
protected:
    // The locale archive gains a large member that the patch does not
    // touch, so that the run streams only some of its blocks.
    void SetUp() override
    {
        PatchRunTest::SetUp();
        VarnholtTest::PatchArchiveBuilder locale = VarnholtTest::GameFolder::DefaultArchiveMembers(k_localeArchive);
        locale.AddText(k_login, k_oldLogin).AddText("Interface\\Music.bin", Noise(1000000, 3));
        ASSERT_TRUE(m_gameFolder->WriteDataArchive(k_localeArchive, locale));
    }

    void StreamLocaleArchive()
    {
        const std::string path = m_game + "/" + k_localeArchive;
        m_archive = ReadText(path);
        ASSERT_FALSE(m_archive.empty());
        fs::remove(path);
        ASSERT_TRUE(server.Start());
        server.AddResource(std::string("/") + k_localeArchive, m_archive);
        WriteText(m_game + "/Zyr.mfil",
                  "server=loopback\nlocation=" + server.Url("/") + "\nmaxretry=1\ncandeactivate=0\n" + "file=" +
                      k_localeArchive + "\nname=" + k_localeArchive + "\nsize=" + std::to_string(m_archive.size()) +
                      "\nfileversion=v1\nflags=0\n");
    }

    static constexpr const char* k_localeArchive = "Data/enUS/locale-enUS.KRV";
    Varnholt::Test::LoopbackHttpServer server;
    std::string m_archive;  // the bytes the server streams
};

TEST_F(GameStreamingTest, PatchReadsTheStreamedGameArchiveAndShutsDownCleanly)
{
    ASSERT_TRUE(WritePatch());
    StreamLocaleArchive();
    const Outcome outcome = Run({"--errors=" + MessageLog()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    EXPECT_EQ(LoginMember(), k_newLogin) << "patched from the streamed member";
    EXPECT_FALSE(fs::exists(m_game + "/" + k_localeArchive)) << "the streamed archive stays in its .part file";
    const auto requests = server.Requests();
    EXPECT_FALSE(requests.empty()) << "the member was read through the streaming layer";
    for (const auto& request : requests)
        EXPECT_NE(request.Header("Range"), nullptr) << request.target << " is a ranged request";
    // Shutdown: nothing used after it was freed, no thread left behind
    // holding memory, and every block that arrived is in the .part file.
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
    const std::map<std::uint64_t, std::string> stored = PartBlocks(m_game + "/" + k_localeArchive + ".part");
    EXPECT_FALSE(stored.empty());
    for (const auto& [index, bytes] : stored)
        EXPECT_EQ(bytes, m_archive.substr(index * k_blockSize, k_blockSize)) << "block " << index;
}

// The names whose bytes differ between two snapshots, or that only one has.
std::vector<std::string> DifferingEntries(const std::map<std::string, std::string>& one,
                                          const std::map<std::string, std::string>& other)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : one) {
        const auto found = other.find(name);
        if (found == other.end() || found->second != bytes)
            names.push_back(name);
    }
    for (const auto& [name, bytes] : other)
        if (one.count(name) == 0)
            names.push_back(name);
    return names;
}

// The same patch applied from a local copy of the archive, in a copy of the
// game folder, leaves every file byte for byte as the streamed run does.
TEST_F(LargeStreamedPatchTest, StreamedRunPatchesExactlyAsALocalArchive)
{
    StreamPatch();
    const std::string local = m_root / "local";
    fs::copy(m_game, local, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(local + "/Installer.mfil");
    WriteText(local + "/zyr-patch.KRV", m_archive);
    const std::string streamedGame = m_game;
    const std::string streamedBundle = m_bundle;
    m_game = local;
    m_bundle = local + "/Installer.app";
    const Outcome fromDisk = Run({"--errors=" + MessageLog()});
    m_game = streamedGame;
    m_bundle = streamedBundle;
    ASSERT_EQ(fromDisk.status, 0) << fromDisk.out << fromDisk.err << ReadText(MessageLog());

    const Outcome streamed = Run({"--errors=" + MessageLog()});
    ASSERT_EQ(streamed.status, 0) << streamed.out << streamed.err << ReadText(MessageLog());
    EXPECT_TRUE(IsPatched());
    auto fromLocal = Snapshot(local);
    fromLocal.erase("zyr-patch.KRV");
    auto fromStream = Snapshot(m_game);
    fromStream.erase("Installer.mfil");
    fromStream.erase("zyr-patch.KRV.part");
    EXPECT_EQ(DifferingEntries(fromStream, fromLocal), std::vector<std::string>{});
}

}  // namespace
