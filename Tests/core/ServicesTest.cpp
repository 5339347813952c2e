/*
 * Checks the system services against the real host: private data and temporary folders, command
 * line, bundle paths, machine figures, links and application launching. The folder tests redirect
 * HOME and the XDG variables into a temporary folder, so that expected paths can be computed and
 * created entries counted. The launch tests start a helper program that writes its arguments to a
 * file, then wait for an exit callback that arrives through ExitRecord, either directly on another
 * thread or through PostedQueue. The main-thread poster and the bundle path override are
 * process-wide settings, so the tests that set them also clear them.
 */
#include "System/Services/Services.h"

#include "Platform/Bundle.h"
#include "platform/Support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Varnholt;
using ::testing::MatchesRegex;
using VarnholtTest::FileExists;
using VarnholtTest::FolderEntries;
using VarnholtTest::ReadFile;
using VarnholtTest::ScopedEnvironment;
using VarnholtTest::TempFolder;

namespace {

// Keeps the permission bits together with set-id and sticky bits, so a comparison with 0700 also
// fails if one of those is set. A path that cannot be read gives 0, which does not match 0700
// either.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// HOME and the XDG folders point into a temporary folder.
class ServicesFolderTest : public ::testing::Test {
protected:
    // With the XDG variables cleared, the default locations derive from HOME: ".local/share" for
    // data and ".cache" for temporary items.
    void SetUp() override
    {
        ASSERT_FALSE(m_home.Path().empty());
        m_environment.Set("HOME", m_home.Path().c_str());
        m_environment.Set("XDG_DATA_HOME", nullptr);
        m_environment.Set("XDG_CONFIG_HOME", nullptr);
        m_environment.Set("XDG_CACHE_HOME", nullptr);
    }

    TempFolder m_home;
    ScopedEnvironment m_environment;
};

TEST_F(ServicesFolderTest, SharedUserDataFolderFollowsXdgAndIsPrivate)
{
    char buffer[1024];
    ASSERT_TRUE(System::GetSharedUserDataDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), m_home / ".local/share/Varnholt");
    // The folder exists when the call returns, and only its owner has access.
    EXPECT_EQ(ModeOf(buffer), 0700u);

    std::string data = m_home / "data";
    // An absolute XDG_DATA_HOME replaces the whole ".local/share" part; only "/Varnholt" is added
    // to it. The "data" folder does not exist beforehand, so missing parents are created too.
    m_environment.Set("XDG_DATA_HOME", data.c_str());
    ASSERT_TRUE(System::GetSharedUserDataDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), data + "/Varnholt");
    EXPECT_EQ(ModeOf(buffer), 0700u);

    // A relative variable is not a base folder.
    m_environment.Set("XDG_DATA_HOME", "relative/data");
    ASSERT_TRUE(System::GetSharedUserDataDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), m_home / ".local/share/Varnholt");
}

TEST_F(ServicesFolderTest, FolderBuffersBelow1024AreRefused)
{
    // 512 bytes are refused whatever the length of the path, because the limit applies to the
    // buffer size itself. The check comes before any folder is made, as the last expectation
    // shows.
    char small[512];
    EXPECT_FALSE(System::GetSharedUserDataDirectory(small, sizeof small));
    EXPECT_FALSE(System::GetChewableItemsDirectory(small, sizeof small));
    EXPECT_FALSE(System::GetSharedUserDataDirectory(nullptr, 1024));
    EXPECT_FALSE(System::GetChewableItemsDirectory(nullptr, 1024));
    EXPECT_FALSE(FileExists(m_home / ".local"));  // nothing was created
}

TEST_F(ServicesFolderTest, PlantedFoldersAreRefused)
{
    TempFolder other;
    // A link in place of our folder could send the data somewhere else.
    std::string data = m_home / "data";
    ASSERT_TRUE(VarnholtTest::MakeFolders(data));
    // The link leads to a real, writable folder, so a check that followed links would accept it.
    ASSERT_EQ(::symlink(other.Path().c_str(), (data + "/Varnholt").c_str()), 0);
    m_environment.Set("XDG_DATA_HOME", data.c_str());
    char buffer[1024];
    EXPECT_FALSE(System::GetSharedUserDataDirectory(buffer, sizeof buffer));

    // A plain file where the temporary root should be.
    std::string cache = m_home / "cache";
    ASSERT_TRUE(VarnholtTest::MakeFolders(cache + "/Varnholt"));
    // The name exists but is no folder, so both the query and the creation below it have to fail.
    VarnholtTest::WriteFile(cache + "/Varnholt/Temporary", "x");
    m_environment.Set("XDG_CACHE_HOME", cache.c_str());
    EXPECT_FALSE(System::GetChewableItemsDirectory(buffer, sizeof buffer));
    EXPECT_FALSE(System::CreateTemporaryDirectory(nullptr, buffer, sizeof buffer));

    // A link in place of the "Varnholt" folder below the temporary root.
    m_environment.Set("XDG_CACHE_HOME", nullptr);
    // This call creates the default temporary root, which must exist before a link can be placed
    // inside it.
    ASSERT_TRUE(System::GetChewableItemsDirectory(buffer, sizeof buffer));
    ASSERT_EQ(::symlink(other.Path().c_str(), (std::string(buffer) + "/Varnholt").c_str()), 0);
    EXPECT_FALSE(System::CreateTemporaryDirectory(nullptr, buffer, sizeof buffer));
    // Refusing is not enough: nothing may have been created through either link before the failure
    // was noticed.
    EXPECT_TRUE(FolderEntries(other.Path()).empty());
}

TEST_F(ServicesFolderTest, TemporaryFoldersAreNewAndNamedByPrefix)
{
    char chewable[1024];
    ASSERT_TRUE(System::GetChewableItemsDirectory(chewable, sizeof chewable));
    EXPECT_EQ(std::string(chewable), m_home / ".cache/Varnholt/Temporary");
    std::string parent = std::string(chewable) + "/Varnholt";

    struct Case {
        const char* prefix;
        const char* pattern;
    };
    // A null prefix stands for "Temp". The name then continues with an underscore and exactly
    // eight upper-case hexadecimal digits.
    const Case cases[] = {{nullptr, "Temp_[0-9A-F]{8}"}, {"Replacement", "Replacement_[0-9A-F]{8}"}};
    for (const Case& c : cases) {
        char first[1024], second[1024];
        ASSERT_TRUE(System::CreateTemporaryDirectory(c.prefix, first, sizeof first));
        ASSERT_TRUE(System::CreateTemporaryDirectory(c.prefix, second, sizeof second));
        // Two calls with the same prefix must give two different folders, not the same one again.
        EXPECT_STRNE(first, second);
        for (const char* path : {first, second}) {
            std::string text = path;
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test.
            ASSERT_EQ(text.rfind(parent + "/", 0), 0u) << text;
            EXPECT_THAT(text.substr(parent.size() + 1), MatchesRegex(c.pattern));
            EXPECT_EQ(ModeOf(text), 0700u);
            EXPECT_TRUE(FolderEntries(text).empty());
        }
    }
    // Two prefixes with two folders each make four entries, all side by side in one parent.
    EXPECT_EQ(FolderEntries(parent).size(), 4u);

    // Without a buffer the folder is still made; a buffer too small fails
    // and leaves nothing behind.
    EXPECT_TRUE(System::CreateTemporaryDirectory("NoBuffer", nullptr, 0));
    EXPECT_EQ(FolderEntries(parent).size(), 5u);
    // Eight bytes cannot hold the path. The entry count stays at five, so a caller that gets a
    // failure has no unnamed folder to clean up.
    char tiny[8];
    EXPECT_FALSE(System::CreateTemporaryDirectory("Tiny", tiny, sizeof tiny));
    EXPECT_EQ(FolderEntries(parent).size(), 5u);
}

TEST(ServicesTest, CommandLineDropsProcessSerialNumbers)
{
    // Arguments that begin with "-psn_" are dropped, even the bare "-psn_". "-ps" is too short to
    // match and the empty argument is kept, so 7 - 2 = 5 remain in their old order.
    const char* argv[] = {
        "/opt/Installer.app/Contents/MacOS/Installer", "-psn_0_12345", "--lang", "-psn_", "-ps", "", "last"};
    System::CommandLine line(7, argv);
    ASSERT_EQ(line.Count(), 5u);
    const std::vector<std::string> expected = {"/opt/Installer.app/Contents/MacOS/Installer", "--lang", "-ps", "",
                                               "last"};
    for (uint32_t i = 0; i < line.Count(); ++i)
        EXPECT_EQ(line[i], expected[i]);
    // The index just past the end gives null, so a caller may probe for an argument without
    // checking Count() first.
    EXPECT_EQ(line[5], nullptr);
    EXPECT_EQ(line.Arguments()[4], line[4]);

    // Copies stay valid after the original is gone.
    auto original = std::make_unique<System::CommandLine>(7, argv);
    // Starts out empty, so the assignment has to take over both the count and the texts.
    System::CommandLine assigned(0, nullptr);
    assigned = *original;
    System::CommandLine copy(*original);
    // The original is destroyed before the copies are read; copies that borrowed its storage would
    // now point to freed memory.
    original.reset();
    ASSERT_EQ(copy.Count(), 5u);
    ASSERT_EQ(assigned.Count(), 5u);
    for (uint32_t i = 0; i < copy.Count(); ++i) {
        EXPECT_EQ(copy[i], expected[i]);
        EXPECT_EQ(assigned.Arguments()[i], expected[i]);
    }

    // The default constructor takes the arguments of the running process, which is why the first
    // one contains the name of the test program.
    System::CommandLine own;
    ASSERT_GE(own.Count(), 1u);
    EXPECT_THAT(own[0], ::testing::HasSubstr("core_ServicesTest"));
    for (uint32_t i = 0; i < own.Count(); ++i)
        EXPECT_NE(std::string(own[i]).rfind("-psn_", 0), 0u);
}

TEST(ServicesTest, BundlePathAndApplicationFolder)
{
    TempFolder folder;
    std::string bundle = folder / "Zyrhold Installer.app";
    // The override makes the path predictable. It stays in force until it is cleared, so the
    // second half of the test depends on the call with nullptr below.
    Platform::SetMainBundlePathOverride(bundle.c_str());
    char buffer[1024];
    ASSERT_TRUE(System::GetApplicationBundlePath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), bundle);
    ASSERT_TRUE(System::GetApplicationDirectory(buffer, sizeof buffer));
    // The application folder is the one that contains the bundle, and it is returned with a
    // trailing slash.
    EXPECT_EQ(std::string(buffer), folder.Path() + "/");
    // Refused rather than cut.
    char small[10];
    EXPECT_FALSE(System::GetApplicationBundlePath(small, sizeof small));
    // On refusal the buffer holds the empty text, so no partial path can be mistaken for a result.
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(System::GetApplicationBundlePath(nullptr, 100));
    EXPECT_FALSE(System::GetApplicationBundlePath(buffer, 0));
    Platform::SetMainBundlePathOverride(nullptr);

    // The test program is no bundle: its own folder stands for it.
    ASSERT_TRUE(System::GetApplicationBundlePath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), VarnholtTest::BinFolder());
    ASSERT_TRUE(System::GetApplicationDirectory(buffer, sizeof buffer));
    // The folder ends in a slash, so adding "bin" must rebuild the bin folder's path; this checks
    // both the parent and the slash.
    EXPECT_EQ(std::string(buffer) + "bin", VarnholtTest::BinFolder());
}

TEST(ServicesTest, MachineNameAndHardwareFigures)
{
    char name[256];
    ASSERT_TRUE(System::GetMachineName(name, sizeof name));
    EXPECT_GT(std::string(name).size(), 0u);
    // Two bytes hold one character and the terminator. Unlike the bundle path, a machine name that
    // does not fit is cut and the call still succeeds.
    char two[2];
    ASSERT_TRUE(System::GetMachineName(two, sizeof two));
    EXPECT_EQ(std::string(two), std::string(name).substr(0, 1));
    EXPECT_FALSE(System::GetMachineName(nullptr, 10));

    System::CpuInfo info{};
    ASSERT_TRUE(System::GetCpuInfo(info));
    EXPECT_EQ(info.valid, 1u);
    EXPECT_GE(info.logicalProcessors, 1u);
    EXPECT_GE(info.physicalCores, 1u);
    // Several logical processors can share one core, so the core count may be lower but not
    // higher.
    EXPECT_LE(info.physicalCores, info.logicalProcessors);
    // The structure and the single-value functions must agree, since callers may use either.
    EXPECT_EQ(info.physicalCores, System::GetPhysicalCpuCount());
    EXPECT_EQ(info.features, System::GetCpuFeatures());
#if defined(__x86_64__)
    // Every 64-bit x86 processor has these.
    const uint32_t base = System::kCpuFeatureMMX | System::kCpuFeatureSSE | System::kCpuFeatureSSE2;
    EXPECT_EQ(info.features & base, base);
#endif
    EXPECT_EQ(info.features & System::kCpuFeatureAltivec, 0u);
    EXPECT_GT(System::GetPhysicalMemory(), 0u);
    EXPECT_TRUE(System::ShutdownStub());
}

TEST(ServicesTest, OpenUrlRefusesAllButWebAndMailLinks)
{
    // The rows cover null and empty text, schemes with no host or address after them, schemes
    // outside the accepted set, texts starting with a dash that a handler could read as an option,
    // and spaces, control characters or non-ASCII bytes.
    const char* refused[] = {
        nullptr,
        "",
        "http",
        "http://",
        "https://",
        "ftp://",
        "ftp:///pub",
        "mailto:",
        "mailto:?subject=x",
        "mailto",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "data:text/html,<p>x</p>",
        "steam://run/1",
        "x-scheme-handler://example.com/",
        "--help",
        "-http://example.com",
        "http:///path-without-host",
        "https://exa mple.com/",
        "http://example.com/\nsecond",
        "http://example.com/\t",
        "http://example.com/\x7f",
        "http://\xc3\xa9xample.com/",
        " https://example.com/",
    };
    for (const char* url : refused)
        EXPECT_FALSE(System::OpenURL(url)) << (url ? url : "(null)");
}

TEST(ServicesTest, OpenUrlHandsTheLinkToTheDesktopHandlerAsOneArgument)
{
    // A stand-in for xdg-open, first on PATH, writes its arguments to a file.
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    std::string output = folder / "opened.txt";
    // The script writes the argument count and then one argument per line. It writes to a ".tmp"
    // name and renames it, so the waiting test does not see a half-written file.
    VarnholtTest::WriteFile(folder / "xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$VARNHOLT_URL_OUTPUT.tmp\"\n"
                            "mv \"$VARNHOLT_URL_OUTPUT.tmp\" \"$VARNHOLT_URL_OUTPUT\"\n");
    ASSERT_EQ(::chmod((folder / "xdg-open").c_str(), 0755), 0);
    ScopedEnvironment environment;
    const char* path = std::getenv("PATH");
    environment.Set("PATH", (folder.Path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    environment.Set("VARNHOLT_URL_OUTPUT", output.c_str());

    // Characters a shell would act on arrive untouched.
    const char* urls[] = {
        "HTTPS://example.com/a?b=1&c=$(id);d=`id`|z>w#top",
        "ftp://ftp.example.com/pub/readme.txt",
        "mailto:support@example.com?subject=Install",
    };
    // The previous output is removed first; otherwise WaitForFile would succeed at once with the
    // text of the last link.
    for (const char* url : urls) {
        ::unlink(output.c_str());
        ASSERT_TRUE(System::OpenURL(url)) << url;
        ASSERT_TRUE(VarnholtTest::WaitForFile(output)) << url;
        // A count of 1 proves that the link was not split, and the exact text proves that "$(id)",
        // the backquotes and the upper-case scheme were not altered.
        EXPECT_EQ(VarnholtTest::Lines(ReadFile(output)), (std::vector<std::string>{"1", url}));
    }
}

// ---------------------------------------------------------------------------
// Launching: a helper program in a fake bundle writes its arguments to a file.

struct ExitRecord {
    // Guards calls and thread, which the callback may write on another thread while the test
    // waits.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::thread::id thread;

    // Has the plain function signature that the launcher accepts, so the record travels as the
    // data pointer. The record must stay alive until the callback has run.
    static void OnExit(void* data)
    {
        auto* self = static_cast<ExitRecord*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->calls;
        self->thread = std::this_thread::get_id();
        self->changed.notify_all();
    }
    // The condition is checked before sleeping, so a callback that came earlier is not missed.
    // Returns false if two minutes pass without a call.
    bool WaitForCall()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), [this] { return calls > 0; });
    }
};

// Collects posted functions; the test thread runs them, as a main loop would.
struct PostedQueue {
    // The state is static because the poster is a bare function pointer with no data of its own to
    // find a queue by.
    static std::mutex mutex;
    static std::condition_variable changed;
    static std::vector<std::pair<void (*)(void*), void*>> items;

    static void Post(void (*function)(void*), void* data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(function, data);
        changed.notify_all();
    }
    // Waits up to two minutes for an item, then runs the oldest one on the calling thread. Returns
    // false if none arrives.
    static bool RunOne()
    {
        std::pair<void (*)(void*), void*> item;
        {
            // The lock covers only the removal. The function runs after it is released, so it
            // could post another item without blocking on the same mutex.
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, std::chrono::minutes(2), [] { return !items.empty(); }))
                return false;
            item = items.front();
            items.erase(items.begin());
        }
        item.first(item.second);
        return true;
    }
};
std::mutex PostedQueue::mutex;
std::condition_variable PostedQueue::changed;
std::vector<std::pair<void (*)(void*), void*>> PostedQueue::items;

// Gives each launch test a fresh helper bundle and tells the helper through the environment where
// to write its arguments.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_bundle = VarnholtTest::MakeHelperBundle(m_folder.Path());
        ASSERT_FALSE(m_bundle.empty()) << "helper program missing in " VARNHOLT_BIN_DIR;
        m_output = m_folder / "arguments.txt";
        m_environment.Set("VARNHOLT_HELPER_OUTPUT", m_output.c_str());
        // The wait and exit settings are cleared so that the helper ends by itself unless a test
        // asks for something else.
        m_environment.Set("VARNHOLT_HELPER_WAIT_FOR", nullptr);
        m_environment.Set("VARNHOLT_HELPER_EXIT", nullptr);
    }
    // The poster outlives a single test. Left in place, it would put later exit callbacks into a
    // queue that nobody empties.
    void TearDown() override { System::SetMainThreadPoster(nullptr); }

    TempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_bundle;
    std::string m_output;
};

TEST_F(LaunchTest, ArgumentsArriveOnePerLineAndTheExitIsReported)
{
    ExitRecord exited;
    // The argument text is split at line breaks and empty lines are dropped, which leaves three
    // arguments here. Spaces do not split, and "$HOME", the backquotes and the bar must arrive
    // unexpanded.
    ASSERT_TRUE(System::LaunchApplication(m_bundle.c_str(), "-first\n\nsecond with spaces\n$HOME;`x`|y\n\n",
                                          ExitRecord::OnExit, &exited));
    ASSERT_TRUE(exited.WaitForCall());
    ASSERT_TRUE(FileExists(m_output));
    // The first line shows that the helper leads its own session; the second is its program path.
    const std::vector<std::string> expected = {"session-leader 1", m_bundle + "/Contents/MacOS/Helper", "-first",
                                               "second with spaces", "$HOME;`x`|y"};
    EXPECT_EQ(VarnholtTest::Lines(ReadFile(m_output)), expected);
    // Without a poster the callback runs on the thread that reaped the child.
    EXPECT_TRUE(exited.thread != std::this_thread::get_id());
    EXPECT_EQ(exited.calls, 1);
}

TEST_F(LaunchTest, ExitCallbackIsPostedToTheMainThread)
{
    System::SetMainThreadPoster(PostedQueue::Post);
    // A non-zero exit status must still lead to the callback.
    m_environment.Set("VARNHOLT_HELPER_EXIT", "3");
    ExitRecord exited;
    ASSERT_TRUE(System::LaunchApplication(m_bundle.c_str(), ExitRecord::OnExit, &exited));
    // Nothing has called OnExit until this point; running the queued item here is what puts the
    // callback on the test thread.
    ASSERT_TRUE(PostedQueue::RunOne());
    EXPECT_EQ(exited.calls, 1);
    EXPECT_TRUE(exited.thread == std::this_thread::get_id());
    EXPECT_EQ(VarnholtTest::Lines(ReadFile(m_output)),
              (std::vector<std::string>{"session-leader 1", m_bundle + "/Contents/MacOS/Helper"}));
}

TEST_F(LaunchTest, BundleExecutableComesFromInfoPlist)
{
    // The bundle is called "Other" but its program "RealName", so a launcher that derived the
    // program from the bundle's name would find nothing.
    std::string bundle = VarnholtTest::MakeHelperBundle(m_folder.Path(), "Other", "RealName");
    ASSERT_FALSE(bundle.empty());
    VarnholtTest::WriteFile(bundle + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleName</key><string>Other</string>"
                            "<key>CFBundleExecutable</key><string>RealName</string></dict></plist>\n");
    ExitRecord exited;
    // Internal paths with '\' separators are accepted.
    std::string backslashed = bundle;
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    ASSERT_TRUE(System::LaunchApplication(backslashed.c_str(), "x", ExitRecord::OnExit, &exited));
    ASSERT_TRUE(exited.WaitForCall());
    EXPECT_EQ(VarnholtTest::Lines(ReadFile(m_output))[1], bundle + "/Contents/MacOS/RealName");
}

TEST_F(LaunchTest, LaunchFailuresCallNothingBack)
{
    ExitRecord exited;
    std::string noExecutable = m_folder / "Empty.app";
    ASSERT_TRUE(VarnholtTest::MakeFolders(noExecutable + "/Contents/MacOS"));
    std::string notExecutable = m_folder / "data.txt";
    VarnholtTest::WriteFile(notExecutable, "#!/bin/sh\n");
    // Null, empty and missing paths, a bundle without a program, a file without execute permission
    // and a plain folder must all be refused by the call itself.
    const char* failures[] = {
        nullptr, "", "/nonexistent/Helper.app", noExecutable.c_str(), notExecutable.c_str(), m_folder.Path().c_str()};
    for (const char* path : failures)
        EXPECT_FALSE(System::LaunchApplication(path, "a", ExitRecord::OnExit, &exited)) << (path ? path : "(null)");
    EXPECT_EQ(exited.calls, 0);
    EXPECT_FALSE(FileExists(m_output));
}

TEST_F(LaunchTest, RunningCheckMatchesTheBundleAndWhatIsInsideIt)
{
    std::string release = m_folder / "release";
    // The helper stays alive until this file appears, which keeps it in the process table while
    // the cases are checked.
    m_environment.Set("VARNHOLT_HELPER_WAIT_FOR", release.c_str());
    // Lets the helper end whatever happens below.
    struct Release {
        std::string path;
        // Runs on each way out of the test, including an early return from a failed ASSERT, so the
        // helper is not left waiting.
        ~Release() { VarnholtTest::WriteFile(path, "go"); }
    } releaseAtEnd{release};
    ExitRecord exited;
    ASSERT_TRUE(System::LaunchApplication(m_bundle.c_str(), ExitRecord::OnExit, &exited));
    // The output file proves that the helper itself is running before the process table is
    // searched.
    ASSERT_TRUE(VarnholtTest::WaitForFile(m_output));

    std::string upper = m_bundle;
    // "Helper.app" has ten characters, so only the bundle's own name changes case and the folders
    // above it stay as they are.
    upper.replace(upper.size() - 10, 10, "HELPER.APP");
    struct Case {
        std::string path;
        bool running;
    };
    // The "x" rows share all of the bundle's characters, so a bare prefix comparison would wrongly
    // match them; the match has to end at a path separator. The enclosing folder does not count as
    // running either.
    const Case cases[] = {
        {m_bundle, true},
        {m_bundle + "/", true},
        {m_bundle + "/Contents/MacOS/Helper", true},
        {upper, true},  // letter case does not count
        {m_bundle + "x", false},
        {m_bundle + "x/Contents/MacOS/Helper", false},
        {m_folder.Path(), false},
        {m_folder / "Other.app", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(System::IsApplicationRunning(c.path.c_str()), c.running) << c.path;
    EXPECT_FALSE(System::IsApplicationRunning(nullptr));

    VarnholtTest::WriteFile(release, "go");
    // The callback comes after the child has been reaped, so waiting for it makes the next check
    // independent of timing.
    ASSERT_TRUE(exited.WaitForCall());
    // Reaped: no longer in the process table.
    EXPECT_FALSE(System::IsApplicationRunning(m_bundle.c_str()));
}

}  // namespace
