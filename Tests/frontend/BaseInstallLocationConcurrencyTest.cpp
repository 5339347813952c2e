/*
 * Checks that threads racing for the first answer of one BaseInstallLocation share a single
 * computation. The threads meet at a counter, call Get together, and each writes to its own slot
 * of a vector sized beforehand, so the slots need no lock and are read after the join.
 */
#include "FrontEnd/PlatformQueries.h"

#include "Support/TestSupport.h"

#include "StringUtilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using Varnholt::Test::TempFolder;

namespace {

TEST(BaseInstallLocationConcurrencyTest, ConcurrentFirstCallsProbeOnce)
{
    TempFolder root;
    mkdir(root.File("opt").c_str(), 0755);
    std::atomic<int> computed{0};
    FrontEnd::BaseInstallLocation location([&] {
        computed.fetch_add(1);
        FrontEnd::BaseLocationCandidates candidates;
        candidates.tested.push_back(ToBackslashPath(root.File("opt/")));
        candidates.home = ToBackslashPath(root.File("home/"));
        return candidates;
    });

    constexpr int k_threads = 8;
    std::atomic<int> ready{0};
    std::vector<std::string> answers(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Holds each thread until all eight are running. Otherwise the first could finish Get
            // before the last one starts, and the calls would not overlap.
            while (ready.load() < k_threads)
                std::this_thread::yield();
            answers[i] = location.Get();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(computed.load(), 1);
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, ToBackslashPath(root.File("opt/")));
}

}  // namespace
