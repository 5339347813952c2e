// Parallel decoding of sectored members: requests split over the IO worker
// pool, several threads reading their own chains of one member at once, one
// chain shared by several threads, and workers given back on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/IOUnit/WorkerPool.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "System/Services/Services.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;

// Goes round in stretches of 300 bytes: random, text, zeros. As 300 and 512 don't line up, a
// sector holds a mixture and neighbouring sectors differ in how well they compress.
Bytes MixedBytes(uint32_t size)
{
    Bytes out = RandomBytes(size, 5);
    Bytes text = TextBytes(size, 2);
    for (uint32_t i = 0; i < size; ++i)
        if ((i / 300) % 3 != 0)
            out[i] = (i / 300) % 3 == 1 ? text[i] : 0;
    return out;
}

struct Fixture {
    Fixture()
    {
        // 600 full sectors of 512 bytes and a last one of 77, so 307277 bytes: enough for a read
        // to be split over several workers.
        data = MixedBytes(600 * 512 + 77);
        ArchiveBuilder builder;
        BuilderMember m{"big", data, KRV_FILE_COMPRESSED | 0x00010000u};
        m.checksums = BuilderMember::Checksums::Valid;
        builder.Add(m);
        BuilderMember damaged{"damaged", data, KRV_FILE_COMPRESSED};
        damaged.checksums = BuilderMember::Checksums::Corrupt;  // sector 0 refused
        builder.Add(damaged);
        EXPECT_TRUE(OpenArchiveBytes(builder.Build(), 0, &archive, 0, "parallel.krv"));
    }
    // Each test declares the fixture first, so this runs last, after the units opened from the
    // archive are closed.
    ~Fixture() { EXPECT_TRUE(QFileCloseArchive(archive)); }
    Bytes data;
    QFileArchive archive = nullptr;
};

TEST(SectorReadConcurrency, ThreadsReadTheirOwnChains)
{
    Fixture f;
    // The threads only count their successes and the test's own thread checks the sum, so a thread
    // that returns early shows up as a missing one.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            IOKarvoUnit* unit = nullptr;
            if (QFileOpenFileEx(f.archive, "big", nullptr, 0, &unit) != QFILE_OPENED_MEMBER)
                return;
            // Whole at once, then in pieces of differing sizes.
            Bytes out(f.data.size());
            // This read names its own position and doesn't move the one that QFileReadFile
            // advances, so the pieces below start at the member's beginning again.
            bool ok = unit->Read(out.data(), 0, static_cast<uint32_t>(out.size()), nullptr) && out == f.data;
            Bytes pieces;
            // The sizes are 4109, 8205, 12301 and 16397 bytes; none is a multiple of 512, so
            // pieces end in the middle of a sector.
            const uint32_t piece = 4096u * static_cast<uint32_t>(t + 1) + 13;
            Bytes buffer(piece);
            uint32_t read = 0;
            while (QFileReadFile(unit, buffer.data(), piece, &read) && read > 0)
                pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + read);
            ok = ok && pieces == f.data;
            // The close stands first in the condition so that the unit is closed even when the
            // data was wrong.
            if (QFileCloseFile(unit) && ok)
                good.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 4);
}

TEST(SectorReadConcurrency, ThreadsShareOneChain)
{
    Fixture f;
    IOKarvoUnit* unit = nullptr;
    ASSERT_EQ(QFileOpenFileEx(f.archive, "big", nullptr, 0, &unit), QFILE_OPENED_MEMBER);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    const uint32_t span = 64 * 512;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            bool ok = true;
            for (int round = 0; round < 3; ++round) {
                // Thread 1 in round 2 starts at sector 159, which is byte 81413. The extra 5 bytes
                // make a span of 64 sectors touch 65, and even sector 499 would leave the span
                // inside the member.
                const uint32_t at = static_cast<uint32_t>((t * 97 + round * 31) % 500) * 512 + 5;
                Bytes out(span);
                ok = ok && unit->Read(out.data(), at, span, nullptr) &&
                     std::equal(out.begin(), out.end(), f.data.begin() + at);
            }
            if (ok)
                good.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 4);
    // Closed only after all the threads are joined, since they all read through this one unit.
    EXPECT_TRUE(QFileCloseFile(unit));
}

TEST(SectorReadConcurrency, WorkersAreGivenBackOnEveryPath)
{
    Fixture f;
    const uint32_t processors = System::GetPhysicalCpuCount();
    const SectorWorkerSplit split = ComputeSectorWorkerSplit(600, processors);
    IOWorkerPool* pool = IOWorkerPool::GetShared();
    for (const char* name : {"big", "damaged"}) {
        SCOPED_TRACE(name);
        IOKarvoUnit* unit = nullptr;
        ASSERT_EQ(QFileOpenFileEx(f.archive, name, nullptr, 0, &unit), QFILE_OPENED_MEMBER);
        Bytes out(f.data.size());
        const bool readable = std::string(name) == "big";
        // Asks for exactly 600 sectors, the count the split was computed for, and leaves out the
        // 77-byte rest. The damaged member makes the read fail, which must give the workers back
        // just the same.
        EXPECT_EQ(unit->Read(out.data(), 0, 600 * 512, nullptr), readable);
        const uint32_t idle = pool->GetIdleCount();
        // At least, not exactly, because the pool is shared and may hold idle workers from earlier
        // reads.
        EXPECT_GE(idle, split.workers);
        // The same request again takes and gives back the same workers.
        EXPECT_EQ(unit->Read(out.data(), 0, 600 * 512, nullptr), readable);
        // A worker that wasn't given back would lower the count, and one made anew instead of
        // reused would raise it.
        EXPECT_EQ(pool->GetIdleCount(), idle);
        EXPECT_TRUE(QFileCloseFile(unit));
    }
}

}  // namespace
