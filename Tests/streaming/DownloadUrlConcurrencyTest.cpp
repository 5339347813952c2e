// Several threads downloading at once, as the streaming threads do: each gets
// exactly the bytes of its own range.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"

using namespace Varnholt;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;

namespace
{

// Checks that parallel downloads of one resource do not mix their bytes. Both tests serve one
// generated resource of kThreads times kSlice bytes from a local server and give each transfer its
// own range and its own callback. The first test runs blocking downloads on threads of its own and
// compares after joining them; the second starts asynchronous transfers from a single thread and
// waits only once they have been started.
constexpr int kThreads = 8;
constexpr size_t kSlice = 96 * 1024;

std::string Resource()
{
    std::string bytes(kThreads * kSlice, '\0');
    // Multiples of 31 repeat modulo 256 after 256 bytes, and kSlice is a multiple of 256, so
    // without the second term the slices would be identical and a swapped range would pass. With
    // it, byte 0 is 0 while byte 98304, the start of slice 1, is 24.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    return bytes;
}

TEST(DownloadUrlConcurrency, EightThreadsEachReceiveTheirRange)
{
    const std::string resource = Resource();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/big", resource);
    const std::string url = server.Url("/big");

    std::vector<RecordingCallback> callbacks(kThreads);
    std::vector<int> answers(kThreads, 0); // not vector<bool>: its bits share bytes across threads
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Ranges of different sizes, so that no two transfers look alike.
            const int64_t first = static_cast<int64_t>(i * kSlice);
            // The last position is inclusive: for i = 7 the range is 688128 to 779431, which is
            // 91304 bytes.
            const int64_t last = first + static_cast<int64_t>(kSlice) - 1 - i * 1000;
            callbacks[i].range = {first, last};
            answers[i] = DownloadURL(url.c_str(), &callbacks[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const URL::ByteRange range = callbacks[i].range;
        EXPECT_TRUE(answers[i]);
        EXPECT_EQ(callbacks[i].completions, std::vector<int32_t>{0});
        EXPECT_EQ(callbacks[i].statuses, std::vector<int32_t>{206});
        EXPECT_TRUE(callbacks[i].body == resource.substr(static_cast<size_t>(range.first),
                                                         static_cast<size_t>(range.last - range.first + 1)));
    }
}

TEST(DownloadUrlConcurrency, AsynchronousTransfersRunSideBySide)
{
    const std::string resource = Resource();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/big", resource);
    // Sized once, since the running transfers hold pointers to the elements.
    std::vector<RecordingCallback> callbacks(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        callbacks[i].synchronous = false;
        callbacks[i].range = {static_cast<int64_t>(i * kSlice), static_cast<int64_t>((i + 1) * kSlice - 1)};
        ASSERT_TRUE(DownloadURL(server.Url("/big").c_str(), &callbacks[i]));
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(callbacks[i].WaitForCompletion());
        EXPECT_EQ(callbacks[i].Code(), 0);
        EXPECT_TRUE(callbacks[i].body == resource.substr(i * kSlice, kSlice));
    }
}

} // namespace
