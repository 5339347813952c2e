/*
 * Checks the progress line, the fraction behind the bar, and their delivery to the user interface.
 * The first two tests call the formatter directly with three byte counters and a rate. The last
 * one installs a recording bridge, calls the function that formats and sends, and compares what
 * arrived.
 */
#include "FrontEnd/StreamingProgressText.h"

#include "FrontEnd/Unattended/UnattendedBridge.h"
#include "Seams/UIBridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

using FrontEnd::FormatStreamingProgress;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024ull;
constexpr std::uint64_t kGiB = 1024ull * kMiB;

// The bytes done are second + third and the total is first + second; rate is in bytes per second.
struct Case {
    std::uint64_t first, second, third;
    std::int32_t rate;
    const char* text;
};

TEST(StreamingProgressTextTest, FormatsTheLineByTheSizeAndRateTables)
{
    const Case cases[] = {
        // The second counter belongs to both sums.
        {40 * kMiB, 0, 12 * kMiB + kMiB / 2, static_cast<std::int32_t>(kMiB + kMiB / 2), "12.5 MB / 40.0 MB - 1.5 MB/s"},
        {0, 40 * kMiB, 12 * kMiB + kMiB / 2, static_cast<std::int32_t>(kMiB + kMiB / 2), "52.5 MB / 40.0 MB - 1.5 MB/s"},
        // Whole megabytes above 100 MiB, tenths of gigabytes above 1 GiB.
        {150 * kMiB, 0, 0, 0, "0 B / 150 MB - 0 B/s"},
        {kGiB + kGiB / 2, 0, 0, 0, "0 B / 1.5 GB - 0 B/s"},
        {800, 0, 800, 0, "800 B / 800 B - 0 B/s"},
        // The row thresholds are exclusive.
        {1024, 0, 1025, 0, "1.0 KB / 1024 B - 0 B/s"},
        {102400, 0, 102401, 0, "100 KB / 100.0 KB - 0 B/s"},
        {kMiB, 0, kMiB + 1, 0, "1.0 MB / 1024 KB - 0 B/s"},
        {100 * kMiB, 0, 100 * kMiB + 1, 0, "100 MB / 100.0 MB - 0 B/s"},
        {kGiB, 0, kGiB + 1, 0, "1.0 GB / 1024 MB - 0 B/s"},
        // Rates: 1024 is still bytes, 1025 is kilobytes.
        {0, 0, 0, 1024, "0 B / 0 B - 1024 B/s"},
        {0, 0, 0, 1025, "0 B / 0 B - 1.0 KB/s"},
        {0, 0, 0, 1048577, "0 B / 0 B - 1.0 MB/s"},
        // A counter past the signed range is shown as plain (negative) bytes.
        {0, 0, static_cast<std::uint64_t>(-5), 0, "-5 B / 0 B - 0 B/s"},
    };
    for (const Case& c : cases) {
        // Names the expected line in a failure, since all cases share one assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatStreamingProgress(c.first, c.second, c.third, c.rate).text, c.text);
    }
}

TEST(StreamingProgressTextTest, FractionIsDoneOverTotalAndZeroForAnEmptyTotal)
{
    // 12.5 MiB of 40 MiB is 12.5 / 40 = 0.3125.
    EXPECT_FLOAT_EQ(FormatStreamingProgress(40 * kMiB, 0, 12 * kMiB + kMiB / 2, 0).fraction, 0.3125f);
    // Bytes are done here but the total is 0, so the fraction has to be 0 and not the result of a
    // division by zero.
    EXPECT_FLOAT_EQ(FormatStreamingProgress(0, 0, 5000, 0).fraction, 0.0f);
    EXPECT_FLOAT_EQ(FormatStreamingProgress(0, 0, 0, 0).fraction, 0.0f);
}

// Records what reaches the sheet's bar through the bridge.
class RecordingBridge : public FrontEnd::UnattendedBridge {
public:
    RecordingBridge(FrontEnd::MainThreadQueue& queue, std::FILE* out) : UnattendedBridge(queue, out, out) {}
    void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text) override
    {
        ++calls;
        bar = value;
        secondary = secondaryValue;
        // The parameter hides the member of the same name, hence this->. The member is a string,
        // so it keeps its own copy after the caller's text is gone.
        this->text = text;
    }
    int calls = 0;
    float bar = 0.0f;
    float secondary = 0.0f;
    std::string text;
};

TEST(StreamingProgressTextTest, HandsTheLineToTheBarAsASecondaryUpdate)
{
    FrontEnd::MainThreadQueue queue;
    // The base bridge needs a stream for its output; a tmpfile disappears when it is closed.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    RecordingBridge bridge(queue, out);
    UIBridge* previous = SetUIBridge(&bridge);
    FrontEnd::StreamingProgressText(40 * kMiB, 0, 12 * kMiB + kMiB / 2, static_cast<std::int32_t>(kMiB + kMiB / 2));
    // The bridge is a local object, so the previous one is put back before any assertion below and
    // before this one is destroyed.
    SetUIBridge(previous);
    std::fclose(out);

    EXPECT_EQ(bridge.calls, 1);
    // The main value is sent as -1, and the fraction travels in the secondary value.
    EXPECT_FLOAT_EQ(bridge.bar, -1.0f);
    EXPECT_FLOAT_EQ(bridge.secondary, 0.3125f);
    EXPECT_EQ(bridge.text, "12.5 MB / 40.0 MB - 1.5 MB/s");
}

}  // namespace
