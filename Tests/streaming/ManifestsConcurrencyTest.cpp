// The download threads choose servers and switch them off while other
// threads read the registry and ask for file keys.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/Manifests.h"
#include "Support/ManifestFolder.h"

namespace
{

// Adds nothing to its base; it gives these tests a suite name of their own.
class ManifestsConcurrency : public Varnholt::Test::ManifestFolder
{
};

TEST_F(ManifestsConcurrency, ChoosingAndSwitchingOffWhileOthersRead)
{
    // Server c has no candeactivate line, so one server is left at every moment. Without it a draw
    // could find none, and the count at the end wouldn't add up.
    ASSERT_TRUE(ReadTopLevel("server=a\nlocation=http://a/\ncandeactivate=1\nmaxretry=3\n"
                             "server=b\nlocation=http://b/\ncandeactivate=1\n"
                             "server=c\nlocation=http://c/\n"
                             "serverpath=base\npath=game/\n"
                             "parameter=bgpreloadsleep\nvalue=50\n"
                             "file=f\nname=f.krv\npath=base\nsize=100\n"));
    // Resolving changes the items' paths, so it is finished before the first thread starts.
    ASSERT_TRUE(Manifests::Resolve(Manifests::Instance()));
    const std::string key = FileStack_Streaming::GetFileKey("f");
    ASSERT_FALSE(key.empty());

    constexpr int k_rounds = 2000;
    std::atomic<int> drawn{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < k_rounds; ++i)
            {
                const std::string url = Manifests::GetFileURL(key);
                // A URL longer than path and name must begin with a server's location, so it
                // counts as one draw.
                if (url.size() > std::string("game/f.krv").size())
                    ++drawn;
                if (url.find("game/f.krv") == std::string::npos)
                    wrong = true;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < k_rounds; ++i)
        {
            Manifests::DisableServers(i % 2 == 0 ? "http://a/game/f.krv" : "http://b/game/f.krv", key);
            // at() never inserts, so the map keeps its shape while the other threads walk it; just
            // the atomic flag changes.
            Manifests::Instance()->servers.at("a").active.store(true); // a comes back
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < k_rounds; ++i)
        {
            // A key given to GetFileKey comes back unchanged, which the last comparison in this
            // condition relies on.
            if (Manifests::FindFile(key) == nullptr || Manifests::GetMaxRetry("http://a/x", key) != 3 ||
                Manifests::GetBackgroundPreloadSleep() != 50 || FileStack_Streaming::GetFileKey("f") != key ||
                FileStack_Streaming::GetFileKey(key.c_str()) != key)
                wrong = true;
        }
    });
    // The totals below are final only once every thread has ended.
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(wrong);
    int requests = 0;
    for (const auto& entry : Manifests::Instance()->servers)
        requests += entry.second.requestCount;
    EXPECT_EQ(requests, drawn.load());
    // Two threads with 2000 rounds each make 4000 draws.
    EXPECT_EQ(drawn.load(), 2 * k_rounds); // c can never be switched off
    EXPECT_FALSE(Manifests::Instance()->servers["b"].active);
}

} // namespace
