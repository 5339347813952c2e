// Streaming end to end against the loopback server: reads that wait for the
// blocks they lack, the requests they send, the order in which the two
// download threads serve reads and preloads, preload and range states,
// failures of the server, the last close during a download and the stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/Downloads/DownloadQueues.h"
#include "Streaming/Downloads/DownloadStop.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Streaming.h"
#include "Streaming/StreamingServices.h"
#include "Support/StreamingServerFolder.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"
#include "System/Thread/Thread.h"

namespace
{

namespace File = Varnholt::File;
using namespace FileStack_Streaming;
using Server = Varnholt::Test::LoopbackHttpServer;

// Drives the streaming layer through opens, reads, preloads, closes and stops, and judges it by
// the bytes delivered, the state answers, the queue lengths and the requests the server has
// counted. A test starts streaming with a manifest before it opens a handle, and sets special
// server behaviour before the first request for that file. Where timing matters, a test holds a
// response, waits until its request has arrived, checks what must be true meanwhile and only then
// releases it. A read, close or stop that would block on a held response runs on its own thread,
// so that the test's thread stays free to release it.
constexpr std::uint64_t k_block = k_blockSize;
// Long enough for any wait of these tests to end on a loaded machine; never
// a measure of speed.
constexpr int k_patienceMs = 60000;

// Both ends are inclusive, as in an HTTP Range header, so block 1 of 16384 bytes is 16384 to 32767
// and not 32768.
std::string Range(std::uint64_t first, std::uint64_t last)
{
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Two threads send requests, so their order of arrival is not fixed. The order made here is that
// of text, not of numbers, which does no harm as long as both sides of a comparison go through it.
std::vector<std::string> Sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// Polls until the condition holds; false when it did not within the patience.
template <typename Condition>
bool Eventually(Condition condition)
{
    // Only the sleeps count towards the patience, not the time the condition itself takes, so the
    // real wait can be longer.
    for (int waited = 0; waited < k_patienceMs; waited += 5)
    {
        if (condition())
            return true;
        Varnholt::Thread::Sleep(5);
    }
    // One last look after the final sleep, so that a condition that came true during it still
    // counts.
    return condition();
}

// Joins the server's files and the manifest in one step and wraps the calls that take a path, so
// that the tests can use bare file names. The helpers for reading return a bool instead of
// asserting, which lets reader threads use them too.
class StreamingDownloads : public Varnholt::Test::StreamingServerFolder
{
protected:
    // Serves the files and starts streaming with them; extra lines go after
    // the server item.
    void StartWith(const std::vector<std::pair<std::string, std::uint64_t>>& files, const std::string& extra = "",
                   std::uint32_t flags = 0)
    {
        // The server item comes first, then the extra parameters, then one item for each file. The
        // same flags go to every file, so a test that needs different flags builds its manifest
        // itself.
        std::string manifest = ServerLines() + extra;
        for (const auto& [name, size] : files)
        {
            Serve(name, size);
            manifest += FileLines(name, size, flags);
        }
        // A fatal assertion leaves only this helper, not the test that called it; the test goes on
        // and then fails at its first open or read.
        ASSERT_TRUE(StartStreaming(manifest)) << MessageOfSource(Varnholt::Error::kSourceStreaming);
    }

    File::FileHandle* Open(const std::string& name)
    {
        File::FileHandle* handle = OpenRead(InFolder(name));
        // A fatal assertion needs a function that returns void, so this one only records the
        // failure. Callers must check the handle for null before they use it.
        EXPECT_NE(handle, nullptr) << name;
        return handle;
    }

    // Reads and checks the bytes; true when the read succeeded with them.
    static bool ReadsContent(File::FileHandle* handle, std::uint64_t position, std::uint32_t count)
    {
        std::vector<std::uint8_t> bytes;
        std::uint32_t got = 0;
        // The order matters: the count and the bytes are looked at only after a successful read. A
        // short read counts as a failure even when the bytes it did deliver are right.
        return ReadAt(handle, position, count, &bytes, &got) && got == count && MatchesContent(bytes, position);
    }

    // Answers 1 for a range fully stored, 2 when what is not stored is queued, 0 when a block is
    // neither, and -1 for a range or path it cannot answer for. An answer can be kept under its
    // key, so a test that asks again after a change takes a new key. Polling one key still works,
    // because an unfinished answer has to give way to 1 later.
    std::int32_t RangeState(const std::string& name, std::uint64_t offset, std::uint32_t size, const char* key)
    {
        return StreamingRangeState(InFolder(name).c_str(), offset, size, key);
    }
};

// ---------------------------------------------------------------------------
// Reads

TEST_F(StreamingDownloads, OneByteReadAsksForExactlyItsBlock)
{
    StartWith({{"data.bin", 40000}});
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    // Byte 20000 lies in block 1, since 20000 / 16384 is 1, so the whole of that block is fetched
    // for a single byte.
    EXPECT_TRUE(ReadsContent(handle, 20000, 1));
    EXPECT_EQ(Ranges("data.bin"), std::vector<std::string>{Range(16384, 32767)});
    // Stored now: the same read sends nothing.
    EXPECT_TRUE(ReadsContent(handle, 20000, 1));
    EXPECT_EQ(Ranges("data.bin").size(), 1u);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, OnlyRunOfEightBlocksIsServedByBothThreads)
{
    // Eight blocks are 131072 bytes, which are cut in the middle at 65536 into two runs of four
    // blocks.
    StartWith({{"data.bin", 8 * k_block}});
    Server::Behaviour held;
    held.hold = true;
    m_server.SetBehaviour("/data.bin", held);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> read{false};
    // The read blocks until both halves have arrived, so it needs its own thread; on this one, the
    // release below would never be reached.
    std::thread reader([&] { read = ReadsContent(handle, 0, 8 * k_block); });
    // Both halves are in flight at once: each thread holds one.
    EXPECT_TRUE(m_server.WaitForRequests("/data.bin", 2, k_patienceMs));
    // Must come before the join, since the reader cannot end while the responses are held.
    m_server.Release("/data.bin");
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(Sorted(Ranges("data.bin")), (std::vector<std::string>{Range(0, 65535), Range(65536, 131071)}));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, ReadOverPresentAndMissingBlocksAsksOnlyForTheMissingRuns)
{
    StartWith({{"data.bin", 6 * k_block}});
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    // These two reads store blocks 1 and 3 and send one request each, which leaves block 0, block
    // 2 and blocks 4 to 5 missing.
    ASSERT_TRUE(ReadsContent(handle, 1 * k_block, 10));
    ASSERT_TRUE(ReadsContent(handle, 3 * k_block + 5, 10));
    ASSERT_TRUE(ReadsContent(handle, 0, 6 * k_block));
    const std::vector<std::string> ranges = Ranges("data.bin");
    // Two requests from the small reads and three from the large one. This has to be fatal,
    // because the lines below index up to the fifth entry.
    ASSERT_EQ(ranges.size(), 5u);
    // Three runs, none the only one: one request each.
    EXPECT_EQ(Sorted({ranges[2], ranges[3], ranges[4]}),
              Sorted({Range(0, 16383), Range(32768, 49151), Range(65536, 98303)}));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, LargeReadIsCutIntoRequestsOfAtMostEightMiB)
{
    // The 100 bytes over 32 MiB force a fifth request: four of at most 8 MiB cover 33554432 bytes
    // and no more. They also leave a last block that is not full.
    constexpr std::uint64_t size = 32u * 1024 * 1024 + 100;
    StartWith({{"big.bin", size}});
    File::FileHandle* handle = Open("big.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(ReadsContent(handle, 0, static_cast<std::uint32_t>(size)));
    std::uint64_t covered = 0;
    const std::vector<std::string> ranges = Ranges("big.bin");
    EXPECT_EQ(ranges.size(), 5u);
    for (const std::string& range : ranges)
    {
        unsigned long long first = 0;
        unsigned long long last = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last), 2) << range;
        EXPECT_LE(last - first + 1, k_maxRequestBytes) << range;
        covered += last - first + 1;
    }
    // The content check has shown that every byte arrived, so a sum equal to the size means that
    // none was asked for twice and that the last range stops at the end of the file.
    EXPECT_EQ(covered, size);
    EXPECT_TRUE(File::Close(handle));
}

// ---------------------------------------------------------------------------
// Order of service

TEST_F(StreamingDownloads, WithBackgroundDownloadingOffPreloadsWaitAndReadsAreServed)
{
    StartWith({{"preload.bin", 3 * k_block}, {"read.bin", 2 * k_block}});
    // Switched off before the preload is queued; otherwise a download thread could take it before
    // the queue length is checked.
    SetStreamingBackgroundDownload(false, false);
    File::FileHandle* preload = Open("preload.bin");
    File::FileHandle* read = Open("read.bin");
    ASSERT_TRUE(preload != nullptr && read != nullptr);
    ASSERT_TRUE(RequestStreamingPreload(preload, 0, 3 * k_block, 5, "preload.bin"));
    EXPECT_EQ(StreamingQueueLength(5), 1u);
    // The read shows that the threads are at work, so the preload that still waits is held back by
    // the switch and not by idle threads.
    EXPECT_TRUE(ReadsContent(read, 0, 2 * k_block));
    EXPECT_EQ(m_server.RequestCount("/preload.bin"), 0);
    EXPECT_EQ(StreamingQueueLength(5), 1u);

    SetStreamingBackgroundDownload(true, false);
    // The preload has no caller waiting for it, so its end can only be seen by polling the state.
    EXPECT_TRUE(Eventually([&] { return RangeState("preload.bin", 0, 3 * k_block, "state") == 1; }));
    EXPECT_EQ(m_server.RequestCount("/preload.bin"), 1); // one request for the whole run
    EXPECT_TRUE(ReadsContent(preload, 0, 3 * k_block));
    EXPECT_TRUE(File::Close(preload));
    EXPECT_TRUE(File::Close(read));
}

TEST_F(StreamingDownloads, LowPriorityQueuesShareTheTurnsByTheTable)
{
    // Two held preloads of queue 2 keep both threads busy while the low
    // priority requests are queued; then each release frees one thread,
    // which must take the next entry of the table 3, 4, 3, 5, 3, 4.
    const std::vector<std::pair<std::string, std::uint32_t>> lowPriority = {
        {"c1", 3}, {"c2", 3}, {"c3", 3}, {"d1", 4}, {"d2", 4}, {"e1", 5}};
    std::vector<std::pair<std::string, std::uint64_t>> files = {{"h1", 100}, {"h2", 100}};
    for (const auto& [name, priority] : lowPriority)
        files.push_back({name, 100});
    // With no pause after a low priority request, a freed thread takes its next turn at once. A
    // file of 100 bytes is a single block, so each preload makes exactly one request.
    StartWith(files, "parameter=bgpreloadsleep\nvalue=0\n");
    Server::Behaviour held;
    held.hold = true;
    // With every file held, a thread stays on its request until the test releases it, which ties
    // one release to one turn.
    for (const auto& [name, size] : files)
        m_server.SetBehaviour("/" + name, held);

    std::vector<File::FileHandle*> handles;
    auto preload = [&](const std::string& name, std::uint32_t priority) {
        File::FileHandle* handle = Open(name);
        ASSERT_NE(handle, nullptr);
        handles.push_back(handle);
        ASSERT_TRUE(RequestStreamingPreload(handle, 0, 100, priority, name.c_str()));
    };
    preload("h1", 2);
    preload("h2", 2);
    // Both requests must have arrived before anything else is queued. A thread still free at that
    // point would take a low priority entry early and shift all later turns.
    ASSERT_TRUE(m_server.WaitForRequests("/h1", 1, k_patienceMs));
    ASSERT_TRUE(m_server.WaitForRequests("/h2", 1, k_patienceMs));
    for (const auto& [name, priority] : lowPriority)
        preload(name, priority);

    m_server.Release("/h1");
    m_server.Release("/h2");
    // The two freed threads take the first two turns: queue 3 and queue 4.
    EXPECT_TRUE(m_server.WaitForRequests("/c1", 1, k_patienceMs));
    EXPECT_TRUE(m_server.WaitForRequests("/d1", 1, k_patienceMs));
    // Counts requests for the six low priority files only; h1 and h2 are left out.
    auto served = [&] {
        int count = 0;
        for (const auto& [name, priority] : lowPriority)
            count += m_server.RequestCount("/" + name);
        return count;
    };
    // Both threads are held again, on c1 and d1, so no third request can have been sent.
    EXPECT_EQ(served(), 2);
    // Each release frees one thread, which takes exactly the next turn.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"/c1", "/c2"}, {"/d1", "/e1"}, {"/c2", "/c3"}, {"/e1", "/d2"}};
    int expected = 2;
    for (const auto& [release, next] : steps)
    {
        m_server.Release(release);
        EXPECT_TRUE(m_server.WaitForRequests(next, 1, k_patienceMs)) << next;
        // The exact total shows that the freed thread took one entry and the other thread none. It
        // rises from 2 to 6 over the four steps.
        EXPECT_EQ(served(), ++expected) << next;
    }
    EXPECT_EQ(m_server.RequestCount("/d2"), 1);
    // The requests for c3 and d2 are still held here, and the last close of a file waits for its
    // download, so the closes below would hang without this.
    for (const auto& [name, size] : files)
        m_server.Release("/" + name);
    for (File::FileHandle* handle : handles)
        File::Close(handle);
}

TEST_F(StreamingDownloads, PauseAfterLowPriorityRequestIsCutShortByARead)
{
    // A pause of a minute: the threads wait it out after each preload,
    // unless a read cuts it short.
    StartWith({{"p.bin", 100}, {"q.bin", 100}, {"s.bin", 100}, {"r.bin", 100}},
              "parameter=bgpreloadsleep\nvalue=60000\n");
    File::FileHandle* p = Open("p.bin");
    File::FileHandle* q = Open("q.bin");
    File::FileHandle* s = Open("s.bin");
    File::FileHandle* r = Open("r.bin");
    ASSERT_TRUE(p && q && s && r);
    ASSERT_TRUE(RequestStreamingPreload(p, 0, 100, 3, "p"));
    ASSERT_TRUE(RequestStreamingPreload(q, 0, 100, 3, "q"));
    // The thread that served one preload pauses for a minute, so the other one has to serve the
    // second. Once both are stored, each thread has had its low priority request.
    ASSERT_TRUE(Eventually([&] {
        return RangeState("p.bin", 0, 100, "ps") == 1 && RangeState("q.bin", 0, 100, "qs") == 1;
    }));
    // Both threads pause now: a further preload stays queued.
    ASSERT_TRUE(RequestStreamingPreload(s, 0, 100, 3, "s"));
    // That nothing happens cannot be polled for, so a thread that was wrongly awake gets a moment
    // to take the request.
    Varnholt::Thread::Sleep(200);
    EXPECT_EQ(StreamingQueueLength(3), 1u);
    EXPECT_EQ(m_server.RequestCount("/s.bin"), 0);
    // A read is served at once, and the thread it woke goes on with the
    // queued preload.
    EXPECT_TRUE(ReadsContent(r, 0, 100));
    EXPECT_TRUE(Eventually([&] { return m_server.RequestCount("/s.bin") == 1; }));
    for (File::FileHandle* handle : {p, q, s, r})
        EXPECT_TRUE(File::Close(handle));
}

// ---------------------------------------------------------------------------
// Preloads and range states

TEST_F(StreamingDownloads, PreloadOfACompleteRangeQueuesNothingAndMarksTheKeyComplete)
{
    StartWith({{"data.bin", 2 * k_block}});
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(ReadsContent(handle, 0, 2 * k_block));
    // Taken after the read has stored both blocks; an unchanged count later proves that the
    // preloads sent nothing.
    const int requests = m_server.RequestCount("/data.bin");
    EXPECT_TRUE(RequestStreamingPreload(handle, 0, 2 * k_block, 5, "Data.bin"));
    EXPECT_EQ(StreamingQueueLength(5), 0u);
    // Neither start value is a state the test expects, so the 1 below has to come from the lookup.
    std::int32_t state = -1;
    std::int32_t priority = -1;
    ASSERT_TRUE(Testing::PreloadEntry("data.BIN", &state, &priority)); // keys ignore case
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(RequestStreamingPreload(handle, 0, 2 * k_block, 5, "data.bin"));
    EXPECT_EQ(m_server.RequestCount("/data.bin"), requests);
    // Below priority 2 is not a preload.
    EXPECT_FALSE(RequestStreamingPreload(handle, 0, 2 * k_block, 1, "other"));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, MoreUrgentPreloadQueuesAgainAndLessUrgentDoesNot)
{
    StartWith({{"a.bin", 100}, {"b.bin", 100}});
    // Nothing takes entries from queues 4 and 5 while this is off, so their lengths count exactly
    // what the requests added.
    SetStreamingBackgroundDownload(false, false);
    File::FileHandle* a = Open("a.bin");
    File::FileHandle* b = Open("b.bin");
    ASSERT_TRUE(a && b);
    struct Case
    {
        File::FileHandle* handle;
        const char* key;
        std::uint32_t priority;
        std::uint32_t queue4;
        std::uint32_t queue5;
    };
    // The lengths are running totals, so the order of the rows matters. The second row adds to
    // queue 4 but leaves the older entry in queue 5, which is why both then hold one. A lower
    // number is more urgent.
    const Case cases[] = {
        {a, "a", 5, 0, 1}, // queued
        {a, "a", 4, 1, 1}, // more urgent: queued again
        {b, "b", 4, 2, 1},
        {b, "b", 5, 2, 1}, // less urgent than the request standing: nothing
        {b, "b", 4, 2, 1}, // as urgent: nothing
    };
    for (const Case& c : cases)
    {
        // The call succeeds also when it adds nothing, so only the queue lengths tell the cases
        // apart.
        EXPECT_TRUE(RequestStreamingPreload(c.handle, 0, 100, c.priority, c.key));
        EXPECT_EQ(StreamingQueueLength(4), c.queue4) << c.key << " " << c.priority;
        EXPECT_EQ(StreamingQueueLength(5), c.queue5) << c.key << " " << c.priority;
    }
    EXPECT_TRUE(File::Close(a));
    EXPECT_TRUE(File::Close(b));
}

TEST_F(StreamingDownloads, SwitchingBackgroundDownloadingOffDropsPreloadsAndFreesTheirBlocks)
{
    StartWith({{"a.bin", 3 * k_block}, {"b.bin", 100}});
    SetStreamingBackgroundDownload(false, false);
    File::FileHandle* a = Open("a.bin");
    File::FileHandle* b = Open("b.bin");
    ASSERT_TRUE(a && b);
    // Queue 2 is served whatever the switch says; 3 to 5 wait.
    const char* const keys[] = {"a3", "a4", "a5"};
    // Three keys ask for the same blocks at three priorities, so those blocks must be freed
    // however many requests name them. Priority 3 takes the first key and 5 the last.
    for (std::uint32_t priority = 3; priority <= 5; ++priority)
        ASSERT_TRUE(RequestStreamingPreload(a, 0, 3 * k_block, priority, keys[priority - 3]));
    ASSERT_TRUE(RequestStreamingPreload(b, 0, 100, 5, "b"));
    EXPECT_EQ(RangeState("a.bin", 0, 3 * k_block, "query1"), 2); // queued
    // The switch is off already; the call still has to drop what was queued since.
    SetStreamingBackgroundDownload(false, false);
    for (std::uint32_t queue = 2; queue <= 5; ++queue)
        EXPECT_EQ(StreamingQueueLength(queue), 0u) << queue;
    std::int32_t state = -1;
    std::int32_t priority = -1;
    ASSERT_TRUE(Testing::PreloadEntry("a5", &state, &priority));
    EXPECT_EQ(state, 0);
    ASSERT_TRUE(Testing::PreloadEntry("b", &state, &priority));
    EXPECT_EQ(state, 0);
    // No block is left "queued", so the repack input's wait ends.
    EXPECT_EQ(RangeState("a.bin", 0, 3 * k_block, "query2"), 0);
    EXPECT_EQ(RangeState("b.bin", 0, 100, "query3"), 0);
    EXPECT_FALSE(DropQueuedRequests(1));
    EXPECT_EQ(m_server.RequestCount("/a.bin"), 0);
    EXPECT_TRUE(File::Close(a));
    EXPECT_TRUE(File::Close(b));
}

TEST_F(StreamingDownloads, RangeStateAnswers)
{
    StartWith({{"data.bin", 4 * k_block}});
    SetStreamingBackgroundDownload(false, false);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(ReadsContent(handle, 0, 10));                               // block 0 stored
    ASSERT_TRUE(RequestStreamingPreload(handle, k_block, 10, 5, "queued")); // block 1 queued
    struct Case
    {
        const char* path;
        std::uint64_t offset;
        std::uint32_t size;
        const char* key;
        std::int32_t answer;
    };
    // The table keeps bare pointers into these two strings, so they must be declared before it and
    // stay unchanged while it is used.
    const std::string path = InFolder("data.bin");
    const std::string plain = InFolder("plain.txt");
    WriteText("plain.txt", "text");
    // One missing block outweighs queued and stored ones, and a queued one outweighs stored ones:
    // k3 covers blocks 0 to 2, which are stored, queued and missing, and answers 0. The offset of
    // k4 is 65536, the size of the file and so the first position outside it.
    const Case cases[] = {
        {path.c_str(), 0, 100, "k1", 1},                                  // stored
        {path.c_str(), 0, 2 * k_block, "k2", 2},                          // stored and queued
        {path.c_str(), 0, 3 * k_block, "k3", 0},                          // block 2 missing
        {path.c_str(), 4 * k_block, 10, "k4", -1},                        // past the end
        {nullptr, 0, 10, "k5", -1},                                       // no path
        {plain.c_str(), 0, 4, "k6", -1},                                  // not streamed
        {path.c_str(), 0, 100, "k1", 1},                                  // cached
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamingRangeState(c.path, c.offset, c.size, c.key), c.answer) << c.key;
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, WholeFileFetchStoresEveryBlockOfAWholeFileItem)
{
    // Built by hand because only one of the two files carries the flag. Its 81927 bytes make six
    // blocks, the last one with 7 bytes.
    std::string manifest = ServerLines() + FileLines("whole.bin", 5 * k_block + 7, k_flagWholeFile) +
                           FileLines("plain.bin", 100);
    Serve("whole.bin", 5 * k_block + 7);
    Serve("plain.bin", 100);
    ASSERT_TRUE(StartStreaming(manifest));
    EXPECT_TRUE(FetchWholeStreamedFile(InFolder("whole.bin").c_str()));
    EXPECT_EQ(RangeState("whole.bin", 0, 5 * k_block + 7, "whole"), 1);
    // A file without the flag is refused before a request is sent, as the count at the end
    // confirms.
    EXPECT_FALSE(FetchWholeStreamedFile(InFolder("plain.bin").c_str()));
    EXPECT_FALSE(FetchWholeStreamedFile(nullptr));
    EXPECT_EQ(m_server.RequestCount("/plain.bin"), 0);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(StreamingDownloads, ReadFromAServerThatIsDownFailsWithTheReasonOnTheReadingThread)
{
    const std::uint16_t port = Server::FreePort();
    ASSERT_NE(port, 0);
    const std::string location = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(StartStreaming("server=down\nlocation=" + location + "\nmaxretry=1\n" + FileLines("data.bin", 100)));
    Testing::SetReadFailureBudget(2);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    // Clears what earlier calls left on this thread, so that the message found below belongs to
    // this read.
    Varnholt::Error::SetErrorChain(nullptr);
    std::vector<std::uint8_t> bytes;
    // Starts at 1 so that the 0 checked below has to be written by the failing read.
    std::uint32_t got = 1;
    EXPECT_FALSE(ReadAt(handle, 0, 100, &bytes, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(MessageOfSource(Varnholt::Error::kSourceDownload), "DownloadURL failed - " + location + "data.bin");
    // Nothing is left queued or downloading.
    EXPECT_EQ(StreamingQueueLength(0), 0u);
    // Must not be 2: blocks still marked as queued after a failure would promise a download that
    // nobody will do.
    EXPECT_EQ(RangeState("data.bin", 0, 100, "after"), 0);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, ServerThatFailsTwiceThenServesIsWaitedFor)
{
    StartWith({{"data.bin", 100}});
    Server::Behaviour flaky;
    // The first two requests fail and the third is served, which gives the count of 3 below. The
    // reader sees one read that succeeds.
    flaky.failFirst = 2;
    m_server.SetBehaviour("/data.bin", flaky);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(ReadsContent(handle, 0, 100));
    EXPECT_EQ(m_server.RequestCount("/data.bin"), 3);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, EveryServerSwitchedOffFailsTheReadWithNoServerAvailable)
{
    Serve("data.bin", 100);
    ASSERT_TRUE(StartStreaming(ServerLines(1, true) + FileLines("data.bin", 100)));
    Server::Behaviour broken;
    broken.status = 500;
    m_server.SetBehaviour("/data.bin", broken);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    Varnholt::Error::SetErrorChain(nullptr);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(ReadAt(handle, 0, 100, &bytes));
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves the rest of it open.
    EXPECT_EQ(MessageOfSource(Varnholt::Error::kSourceDownload).rfind("No server available", 0), 0u)
        << MessageOfSource(Varnholt::Error::kSourceDownload);
    EXPECT_EQ(m_server.RequestCount("/data.bin"), 1); // switched off after the first failure
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingDownloads, StopWhileAReaderWaitsOnAHeldResponseFailsTheRead)
{
    StartWith({{"data.bin", 100}});
    Server::Behaviour held;
    held.hold = true;
    m_server.SetBehaviour("/data.bin", held);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    // Starts as true, so that false can only come from the read itself.
    std::atomic<bool> read{true};
    std::string message;
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        read = ReadAt(handle, 0, 100, &bytes);
        // Collected on the thread that did the read, since that is where the failure is reported.
        // The join below makes it visible to this thread.
        message = MessageOfSource(Varnholt::Error::kSourceDownload);
    });
    ASSERT_TRUE(m_server.WaitForRequests("/data.bin", 1, k_patienceMs));
    // The stop returns only after the download threads have ended, and one of them is on the held
    // response. It needs its own thread so that the response can be released meanwhile.
    std::thread stopper([] { StopStreamingDownloads(); });
    // The stop must be on record before the release; otherwise the answer could arrive first and
    // the read would succeed.
    ASSERT_TRUE(Eventually([] { return File::Transport::IsDownloadStopRequested(); }));
    // The stop waits for the request in flight, which the server now answers.
    m_server.Release("/data.bin");
    stopper.join();
    reader.join();
    EXPECT_FALSE(read);
    EXPECT_EQ(message, k_downloadsStoppedText);
    EXPECT_EQ(Testing::AliveThreads(), 0u);
    EXPECT_TRUE(File::Close(handle));
}

// A server that keeps a response alive with a few bytes at a time never
// reaches the idle time-out: the stop must cut the request at its next
// piece, not wait for the whole range (here about a minute; a real range of
// megabytes would take days).
TEST_F(StreamingDownloads, StopCutsAResponseThatTrickles)
{
    StartWith({{"data.bin", k_block}});
    Server::Behaviour trickle;
    // A block of 16384 bytes in pieces of 16 makes 1024 pieces, and at 60 ms each they take about
    // 61 seconds. The reader wants only 100 bytes, but the request covers the block.
    trickle.trickleBytes = 16;
    trickle.trickleIntervalMs = 60;
    m_server.SetBehaviour("/data.bin", trickle);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> read{true};
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        read = ReadAt(handle, 0, 100, &bytes);
    });
    ASSERT_TRUE(m_server.WaitForRequests("/data.bin", 1, k_patienceMs));
    // Can run on the test's own thread, because the response keeps moving by itself and nothing
    // has to be released.
    StopStreamingDownloads();
    reader.join();
    EXPECT_FALSE(read);
    EXPECT_EQ(Testing::AliveThreads(), 0u);
    // The request that was cut is not sent again.
    EXPECT_EQ(m_server.RequestCount("/data.bin"), 1);
    EXPECT_TRUE(File::Close(handle));
}

// ---------------------------------------------------------------------------
// Closes and the stop

TEST_F(StreamingDownloads, LastCloseWaitsForTheDownloadOfItsFile)
{
    StartWith({{"data.bin", 3 * k_block}});
    Server::Behaviour held;
    held.hold = true;
    m_server.SetBehaviour("/data.bin", held);
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(RequestStreamingPreload(handle, 0, 3 * k_block, 2, "data"));
    ASSERT_TRUE(m_server.WaitForRequests("/data.bin", 1, k_patienceMs));
    std::atomic<bool> closed{false};
    // The close is expected to block until the release below, so it cannot run on this thread.
    std::thread closer([&] { closed = File::Close(handle); });
    // Gives a close that does not wait enough time to return and show itself in the check below.
    Varnholt::Thread::Sleep(100);
    EXPECT_FALSE(closed); // still waiting for the download thread
    m_server.Release("/data.bin");
    closer.join();
    EXPECT_TRUE(closed);
    // The blocks the thread stored were written before the ".part" file closed.
    File::FileHandle* again = Open("data.bin");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(ReadsContent(again, 0, 3 * k_block));
    // Still the one request of the preload, so the second handle read all three blocks from what
    // was stored.
    EXPECT_EQ(m_server.RequestCount("/data.bin"), 1);
    EXPECT_TRUE(File::Close(again));
}

TEST_F(StreamingDownloads, StopEndsBothThreadsAndLeavesOpenFilesReadableAsFarAsStored)
{
    StartWith({{"data.bin", 3 * k_block}});
    File::FileHandle* handle = Open("data.bin");
    ASSERT_NE(handle, nullptr);
    // Stores block 0 only; blocks 1 and 2 stay missing for the checks after the stop.
    ASSERT_TRUE(ReadsContent(handle, 0, 100));
    // The count of 3 takes in more than the two download threads. It is polled, as the first read
    // does not prove that all of them have started.
    EXPECT_TRUE(Eventually([] { return Testing::AliveThreads() == 3u; }));
    EXPECT_TRUE(IsStreamingActive());

    StopStreamingDownloads();
    EXPECT_EQ(Testing::AliveThreads(), 0u);
    EXPECT_FALSE(IsStreamingActive());
    EXPECT_TRUE(ReadsContent(handle, 0, 100));
    Varnholt::Error::SetErrorChain(nullptr);
    std::vector<std::uint8_t> bytes;
    // Block 1 was never stored. With no thread left to fetch it, the read has to fail at once with
    // the stop's own text instead of waiting.
    EXPECT_FALSE(ReadAt(handle, k_block, 100, &bytes));
    EXPECT_EQ(MessageOfSource(Varnholt::Error::kSourceDownload), k_downloadsStoppedText);
    EXPECT_FALSE(RequestStreamingPreload(handle, k_block, 100, 5, "late"));
    EXPECT_EQ(m_server.RequestCount("/data.bin"), 1);
    EXPECT_TRUE(File::Close(handle));
    StopStreamingDownloads(); // a second stop does nothing
    // A separate step from the stop: storage has to outlive the downloads, since the open handle
    // still read block 0 after them. The handle is closed before storage goes down.
    ShutdownStreaming();
    EXPECT_FALSE(StorageStarted());
}

} // namespace
