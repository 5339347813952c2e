// Streaming progress with a test clock: the quiet start, the 500 ms sample
// spacing, the rate between samples, and the statistics text.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Progress/StreamingProgress.h"

namespace
{

std::uint32_t g_now = 0;
std::uint32_t TestClock() { return g_now; }

struct Report
{
    std::uint64_t base, completed, received;
    std::int32_t rate;
};
std::vector<Report> g_reports;

void Record(std::uint64_t base, std::uint64_t completed, std::uint64_t received, std::int32_t rate)
{
    g_reports.push_back({base, completed, received, rate});
}

class Progress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StreamingProgress::Testing::ResetAll();
        g_now = 1000000;
        g_reports.clear();
        StreamingProgress::Testing::SetClock(TestClock);
        SetStreamingProgressCallback(Record);
        StreamingProgress::Reset();
        StreamingProgress::Enable();
    }
    void TearDown() override
    {
        StreamingProgress::Testing::ResetAll();
        Manifests::Destroy();
    }

    static void ReceiveAt(std::uint32_t after, std::int32_t bytes)
    {
        g_now += after;
        StreamingProgress::AddReceived(bytes);
    }
};

TEST_F(Progress, NothingIsReportedInTheFirstFiveSeconds)
{
    for (int i = 0; i < 9; ++i)
        ReceiveAt(555, 1000000);
    StreamingProgress::AddCompleted(100);
    StreamingProgress::Notify();
    EXPECT_EQ(g_now - 1000000, 4995u);
    EXPECT_TRUE(g_reports.empty());

    ReceiveAt(555, 1000);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].base, 0u);
    EXPECT_EQ(g_reports[0].completed, 100u);
    EXPECT_EQ(g_reports[0].received, 9001000u);

    // A restart brings the quiet time back.
    StreamingProgress::Enable();
    ReceiveAt(600, 1000);
    StreamingProgress::Notify();
    EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(Progress, SamplesAndReportsComeAtMostEveryHalfSecond)
{
    g_now += 5000;
    ReceiveAt(501, 10);
    ReceiveAt(100, 10);
    ReceiveAt(400, 10); // 500 ms after the last sample: not yet
    EXPECT_EQ(g_reports.size(), 1u);
    ReceiveAt(1, 10);
    EXPECT_EQ(g_reports.size(), 2u);
    // Completed ranges report at once (subject only to the quiet start).
    StreamingProgress::AddCompleted(5);
    EXPECT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports.back().received, 40u);
    EXPECT_EQ(g_reports.back().completed, 5u);
}

TEST_F(Progress, RateFromTheFirstSample)
{
    EXPECT_EQ(StreamingProgress::Rate(), 0u);
    ReceiveAt(600, 1200000);
    EXPECT_EQ(StreamingProgress::Rate(), 2000000u);
}

TEST_F(Progress, RateIsTakenBetweenTheOldestSampleAndTheOneBeforeTheNewest)
{
    ReceiveAt(600, 1200000);  // 2,000,000 per second
    ReceiveAt(1000, 9000000); // the newest sample: not used
    EXPECT_EQ(StreamingProgress::Rate(), 2000000u);
    ReceiveAt(1000, 1000);
    // From the first sample (0 bytes) to the second (10,200,000 in 1600 ms).
    EXPECT_EQ(StreamingProgress::Rate(), 10200000u / 1600 * 1000);

    // Once the ring has gone round, the oldest sample is the slot after the
    // newest.
    for (int i = 0; i < 20; ++i)
        ReceiveAt(1000, 5000);
    EXPECT_EQ(StreamingProgress::Rate(), 5000u); // 5000 bytes a second
}

TEST_F(Progress, ResetClearsTheCountersAndTheRate)
{
    ReceiveAt(600, 1200000);
    StreamingProgress::AddCompleted(7);
    StreamingProgress::Disable(true);
    EXPECT_EQ(StreamingProgress::Testing::Received(), 0u);
    EXPECT_EQ(StreamingProgress::Testing::Completed(), 0u);
    StreamingProgress::Enable();
    EXPECT_EQ(StreamingProgress::Rate(), 0u);

    // Disabled without a reset: no reports, counters kept.
    g_now += 10000;
    StreamingProgress::Disable(false);
    ReceiveAt(600, 5);
    StreamingProgress::Notify();
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(StreamingProgress::Testing::Received(), 5u);
}

TEST_F(Progress, NoCallbackNoReport)
{
    SetStreamingProgressCallback(nullptr);
    g_now += 10000;
    StreamingProgress::Notify();
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(Progress, StatisticsTextWithoutServersIsTheRateOnly)
{
    EXPECT_EQ(StreamingStatisticsText(), "b,0");
    Manifests::Instance()->servers["idle"].location = "http://idle.example/";
    ReceiveAt(600, 1200000);
    EXPECT_EQ(StreamingStatisticsText(), "b,2000000");
}

TEST_F(Progress, StatisticsTextListsEveryServerUsed)
{
    Manifests* registry = Manifests::Instance();
    registry->servers["a"].location = "http://a.example/";
    registry->servers["a"].requestCount = 3;
    registry->servers["b"].location = "http://b.example/";
    registry->servers["c"].location = "http://c.example/";
    registry->servers["c"].requestCount = 12;
    registry->servers["c"].active = false;
    EXPECT_EQ(StreamingStatisticsText(), "b,0,http://a.example/,3,1,http://c.example/,12,0");
}

} // namespace
