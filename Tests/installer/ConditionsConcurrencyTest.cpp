// A download thread sets conditions while the main thread tests them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Conditions.h"

namespace {

// StaysSet is persistent, so the writer's clearing of run conditions must not make it read false
// at any moment.
TEST(ConditionsConcurrency, SettingAndTestingOnTwoThreads)
{
    Conditions::ClearRunConditions();
    Conditions::Set("StaysSet", true);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // The 64 names repeat and include Name7, so the reader looks up an entry that is being
            // added and cleared.
            const std::string name = "Name" + std::to_string(i % 64);
            Conditions::Set("ReplacementInstallerAvailable", i % 2 == 0);
            Conditions::SetRunCondition(name.c_str(), true);
            if (i % 100 == 0)
                Conditions::ClearRunConditions();
        }
        done = true;
    });
    uint64_t checks = 0;
    // The body runs before done is tested, so one check is made even if the writer finishes first.
    do {
        EXPECT_TRUE(Conditions::IsSet("StaysSet"));
        Conditions::IsSet("ReplacementInstallerAvailable");
        Conditions::IsSet("Name7");
        ++checks;
    } while (!done);
    writer.join();
    EXPECT_GT(checks, 0u);
    Conditions::ClearRunConditions();
    Conditions::Set("StaysSet", false);
    Conditions::Set("ReplacementInstallerAvailable", false);
}

}  // namespace
