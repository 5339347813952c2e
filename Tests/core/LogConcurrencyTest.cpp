#include "System/Log/Log.h"

#include "Platform/Bundle.h"
#include "platform/Support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Varnholt;
using VarnholtTest::ReadFile;
using VarnholtTest::TempFolder;

namespace {

// Writers that start the log system at the same moment must not start it
// twice, and lines of different threads must never interleave.
TEST(LogConcurrencyTest, ConcurrentFirstWritesAndLines)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    Platform::SetMainBundlePathOverride((folder / "Installer.app").c_str());
    Log::Testing::Reset();

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                std::string name = "Logs/Shared" + std::to_string((t + i) % 4) + ".log";
                Log::Write(0, name.c_str(), "thread %d line %d end\n", t, i);
                if (i % 50 == 0)
                    Log::CloseAll(0);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Log::CloseAll(0);

    std::map<int, int> perThread;
    int headers = 0;
    for (int n = 0; n < 4; ++n) {
        std::string text = ReadFile(folder / ("Logs/Shared" + std::to_string(n) + ".log"));
        for (const std::string& line : VarnholtTest::Lines(text)) {
            if (line.empty() || line[0] == '#') {
                if (line.rfind("# System started", 0) == 0)
                    ++headers;
                continue;
            }
            int thread = -1, index = -1;
            char end[8] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "%*d:%*d:%*d.%*d thread %d line %d %3s", &thread, &index, end), 3)
                << line;
            ASSERT_STREQ(end, "end") << line;
            ++perThread[thread];
        }
    }
    EXPECT_EQ(headers, 4);  // one start header per file, written once
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, count] : perThread)
        EXPECT_EQ(count, kLines) << "thread " << thread;

    Log::Testing::Reset();
    Platform::SetMainBundlePathOverride(nullptr);
}

// A shutdown that comes while another thread's first Write is starting the
// log must still find and stop the maintenance thread (the thread checkers
// see a missed join or an unordered hand-over).
TEST(LogConcurrencyTest, ShutdownWhileTheFirstWriteStartsTheLog)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    Platform::SetMainBundlePathOverride((folder / "Installer.app").c_str());
    for (int round = 0; round < 64; ++round) {
        Log::Testing::Reset();
        std::atomic<bool> go{false};
        std::thread writer([&go] {
            while (!go.load())
                std::this_thread::yield();
            Log::Write(0, "Logs/Race.log", "x\n");
        });
        go.store(true);
        // Lets the writer get further into the start in later rounds.
        for (int i = 0; i < round * 64; ++i)
            std::this_thread::yield();
        Log::Shutdown();
        writer.join();
        // A shutdown that came before the start left the log startable; the
        // second one stops what the writer started.
        Log::Shutdown();
        // Shut down for good: nothing opens or starts again.
        Log::Write(0, "Logs/After.log", "x\n");
        EXPECT_EQ(Log::Testing::OpenFileCount(), 0u);
    }
    EXPECT_FALSE(VarnholtTest::FileExists(folder / "Logs/After.log"));
    Log::Testing::Reset();
    Platform::SetMainBundlePathOverride(nullptr);
}

}  // namespace
