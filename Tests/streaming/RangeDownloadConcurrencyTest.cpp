// The two background download threads fetch at once: each fetch owns its
// callback, and a failure's record stays on the thread that failed.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Streaming/Downloads/RangeDownload.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TransportFiles.h"
#include "System/Error/Error.h"

using namespace Varnholt;
using namespace Varnholt::File::Transport;
using Varnholt::Test::LoopbackHttpServer;
namespace Support = Varnholt::Test;

namespace
{

TEST(RangeDownloadConcurrency, TwoThreadsFetchTheirOwnRanges)
{
    constexpr int32_t k_md5size = 16384;
    // A split file holds 262144 / 16384 = 16 blocks, so the 60 blocks fetched below spread over
    // four split files.
    constexpr int32_t k_splitsize = 262144;
    const std::string data = Support::TransportTestData(1000000, 3);
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    Support::ServeTransportFile(server, "/f", data, k_md5size, k_splitsize);
    File::Manifests::TransportItem item;
    item.md5size = k_md5size;
    item.splitsize = k_splitsize;
    const TransportSource good{&item, server.Url("/f"), 2};
    const TransportSource missing{&item, server.Url("/missing"), 2};

    bool results[2] = {false, false}; // not vector<bool>: its bits share a word
    std::vector<std::string> errors(2);
    auto run = [&](int index) {
        // The error chain belongs to the thread, so each thread clears its own before it starts.
        Error::SetErrorChain(nullptr);
        bool all = true;
        // Thread 0 takes the even blocks and thread 1 the odd ones, so both work in the same split
        // files at once. Block 59 ends at 983040, within the 1000000 bytes, so each range is full
        // length.
        for (uint64_t block = static_cast<uint64_t>(index); block < 60; block += 2) {
            std::string buffer(16384, '\0');
            const uint64_t offset = block * 16384;
            // The fetch stands before the && so that it still runs after an earlier block has
            // failed.
            all = FetchRange(good, buffer.data(), data.size(), offset, 16384) && all;
            all = all && buffer == data.substr(offset, 16384);
        }
        std::string buffer(100, '\0');
        all = !FetchRange(missing, buffer.data(), data.size(), 0, 100) && all;
        results[index] = all;
        // The chain must be read on the thread that failed. The message is copied into a string
        // before the chain is cleared.
        Error::ErrorRecord* record = Error::GetErrorChain();
        errors[index] = record ? record->message : "";
        Error::SetErrorChain(nullptr);
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i]);
        EXPECT_EQ(errors[i], "DownloadURL failed - File not found - " + server.Url("/missing"));
    }
}

} // namespace
