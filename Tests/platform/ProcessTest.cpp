/*
 * Checks path containment, the list of running executables and the starting of detached programs.
 * For a started program, a callback fills an Exit object from another thread while the test waits
 * on it; the exit status and the helper's output file are compared afterwards.
 */
#include "Platform/Process.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sys/wait.h>

using namespace Varnholt::Platform;
using VarnholtTest::TempFolder;

namespace {

TEST(ProcessTest, SameOrInsideEndsAtASeparator)
{
    struct Case {
        const char* path;
        const char* container;
        bool inside;
    };
    // Letter case is ignored and a trailing slash does not matter. "/a/Helper.appx" begins with
    // the container's text but has no separator after it, so it is outside. The root contains
    // everything, an empty container nothing.
    const Case cases[] = {
        {"/a/Helper.app", "/a/Helper.app", true},
        {"/a/Helper.app/Contents/MacOS/Helper", "/a/Helper.app", true},
        {"/A/HELPER.APP/x", "/a/Helper.app", true},
        {"/a/Helper.app/", "/a/Helper.app/", true},
        {"/a/Helper.appx", "/a/Helper.app", false},
        {"/a/Helper.ap", "/a/Helper.app", false},
        {"/a", "/a/Helper.app", false},
        {"/anything", "/", true},
        {"/a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSameOrInside(c.path, c.container), c.inside) << c.path << " in " << c.container;
}

TEST(ProcessTest, RunningExecutablesIncludeThisProgram)
{
    std::vector<std::string> executables = RunningExecutables();
    // BinFolder resolves symbolic links, since the comparison is on the exact text of the path.
    std::string self = VarnholtTest::BinFolder() + "/platform_ProcessTest";
    EXPECT_NE(std::find(executables.begin(), executables.end(), self), executables.end());
}

// Carries the result from the callback to the test. It is passed as a bare pointer, so it must
// outlive the callback.
struct Exit {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int status = 0;
    static void On(void* data, int status)
    {
        auto* self = static_cast<Exit*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->done = true;
        self->status = status;
        // Notified with the lock still held: the waiter cannot see done, return and destroy the
        // condition variable before this call is through.
        self->changed.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a child that ends before the wait begins. After two minutes without
        // a result it returns false instead of hanging.
        return changed.wait_for(lock, std::chrono::minutes(2), [this] { return done; });
    }
};

TEST(ProcessTest, ChildIsReapedWithItsStatus)
{
    TempFolder folder;
    VarnholtTest::ScopedEnvironment environment;
    std::string output = folder / "out.txt";
    // Set before the spawn because the helper takes these variables from its environment.
    environment.Set("VARNHOLT_HELPER_OUTPUT", output.c_str());
    environment.Set("VARNHOLT_HELPER_EXIT", "7");
    environment.Set("VARNHOLT_HELPER_WAIT_FOR", nullptr);
    std::string helper = std::string(VARNHOLT_BIN_DIR) + "/helperapp";
    Exit exit;
    pid_t pid = 0;
    // The first list entry becomes argv[0], independent of the program's path. "a b" and "*" must
    // arrive unchanged, which a shell in between would split or expand.
    ASSERT_TRUE(SpawnDetached(helper, {"renamed-argv0", "a b", "*"}, false, Exit::On, &exit, &pid));
    ASSERT_TRUE(exit.Wait());
    EXPECT_TRUE(WIFEXITED(exit.status));
    EXPECT_EQ(WEXITSTATUS(exit.status), 7);
    EXPECT_EQ(VarnholtTest::Lines(VarnholtTest::ReadFile(output)),
              (std::vector<std::string>{"session-leader 1", "renamed-argv0", "a b", "*"}));
    // Already reaped by the waiting thread.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ProcessTest, SpawnFailuresReportNothingLater)
{
    Exit exit;
    EXPECT_FALSE(SpawnDetached("/nonexistent/program", {"x"}, false, Exit::On, &exit));
    EXPECT_FALSE(SpawnDetached("", {"x"}, false, Exit::On, &exit));
    // The program path is given, but an empty list has not even an argv[0], and the call is
    // refused.
    EXPECT_FALSE(SpawnDetached("/bin/true", {}, false, Exit::On, &exit));
    EXPECT_FALSE(exit.done);
}

}  // namespace
