// Several threads opening, searching, viewing and closing archives at once,
// and reaching the first table load of one shared archive together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

TEST(RegistryConcurrencyTest, OpenSearchViewAndCloseFromManyThreads)
{
    ArchiveBuilder b;
    b.compressTables = true;
    b.hashEntries = 256;
    for (int i = 0; i < 40; ++i)
        b.Add("member" + std::to_string(i), TextBytes(200, i), KRV_FILE_COMPRESSED);
    std::vector<uint8_t> bytes = b.Build();

    QFileArchive shared = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &shared, 100, "shared.krv"));

    constexpr int k_threads = 8;
    constexpr int k_rounds = 25;
    // The worker threads only count what goes wrong; the main thread checks the total after
    // joining them.
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Reference problems are reported on stderr, as the next test shows. The capture spans all
    // threads, and the output must be empty at the end.
    testing::internal::CaptureStderr();
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            // Workers wait here until all of them exist. Without the gate the first could finish
            // the table load before the last one had started.
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < k_rounds; ++round) {
                // The first lookups race to the shared archive's table load.
                std::string name = "member" + std::to_string((t * 7 + round) % 40);
                if (FindHashEntry(shared, name.c_str(), nullptr) < 0)
                    ++failures;

                QFileArchive own = nullptr;
                if (!OpenArchiveBytes(bytes, 0, &own, t % 3, "own.krv")) {
                    ++failures;
                    continue;
                }
                int seen = 0;
                for (QFileArchive a = QFileGetNextArchive(nullptr); a; a = QFileGetNextArchive(a))
                    ++seen;
                // Other threads open and close archives during the walk, so the total varies. The
                // shared archive and this thread's own stay open throughout, which makes two the
                // lower bound.
                if (seen < 2)
                    ++failures;

                QFileArchive view = nullptr;
                if (!QFileOpenArchiveView(shared, "Sub", 1, &view) || !QFileCloseArchive(view))
                    ++failures;
                Archive* held = GetArchivePtr(shared, true);
                // The reference taken by GetArchivePtr is returned at once. One left over would
                // show up in the final count of 1.
                if (!held || !ReleaseArchive(held))
                    ++failures;
                if (!QFileCloseArchive(own))
                    ++failures;
            }
        });
    }
    go.store(true);
    for (auto& thread : threads)
        thread.join();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(shared->references.load(), 1);
    EXPECT_EQ(QFileGetNextArchive(nullptr), shared);
    EXPECT_EQ(QFileGetNextArchive(shared), nullptr);
    EXPECT_TRUE(QFileCloseArchive(shared));
}

TEST(RegistryConcurrencyTest, ReferenceTakenDuringTheLastReleaseKeepsTheArchive)
{
    ArchiveBuilder b;
    b.Add("a", TextBytes(10));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(b.Build(), 0, &archive, 0, "raced.krv"));

    testing::internal::CaptureStderr();
    bool released = false;
    std::thread releaser;
    {
        // Holding the registry mutex keeps the final release from going on
        // after its count has reached 0.
        RegistryLock lock;
        releaser = std::thread([&] { released = ReleaseArchive(archive); });
        // A count of 0 means the releaser has done its decrement and now needs the mutex held
        // here, so the window between the two steps stays open.
        while (archive->references.load() != 0)
            std::this_thread::yield();
        // Another holder takes a reference in that moment.
        ASSERT_EQ(GetArchivePtr(archive, true), archive);
    }
    // The join comes after the lock's scope has ended. Joining inside it would deadlock, as the
    // releaser cannot finish without the mutex.
    releaser.join();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(released);
    EXPECT_EQ(errors, "Potential race condition in client code for archive \"raced.krv\"!\n");
    // The archive lives on with the new reference, which now is the last.
    EXPECT_EQ(archive->references.load(), 1);
    EXPECT_EQ(QFileGetNextArchive(nullptr), archive);
    // The archive was released directly and not through QFileCloseArchive, so the test takes its
    // open count down by hand before giving up the last reference.
    archive->openCount.fetch_sub(1);
    EXPECT_TRUE(ReleaseArchive(archive));
    EXPECT_EQ(QFileGetNextArchive(nullptr), nullptr);
}
