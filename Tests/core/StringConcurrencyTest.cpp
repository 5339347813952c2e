#include "System/String/String.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace String = Varnholt::String;

namespace {

// Owned strings are shared between threads as keys of shared tables; their
// reference count must stay exact when copies come and go on several threads
// at once (a lost update frees the block early or leaks it).
TEST(StringSharedStringConcurrency, CopiesOnManyThreadsKeepTheCountExact)
{
    const String::SharedString original(String::SharedString::k_own, "ProductData");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&original] {
            for (int i = 0; i < 20000; ++i) {
                String::SharedString copy(original);
                String::SharedString other;
                other = copy;
                if (!String::Equal(other.GetText(), "ProductData"))
                    ADD_FAILURE() << "text changed";
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_STREQ(original.GetText(), "ProductData");
}

}  // namespace
