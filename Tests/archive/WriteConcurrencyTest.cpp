// Writing archives from several threads: archives of their own whose
// compression spreads over the shared worker pool, and writers contending
// for one archive, where only one compressed member may be in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/Lookup.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

constexpr int k_threads = 4;

Bytes Content(int thread, int member)
{
    return TextBytes(40 * 4096 + 123 * member, uint32_t(1000 * thread + member));
}

}  // namespace

// Each thread builds and reads back its own archive; every large write and
// read borrows workers from the one pool.
TEST(WriteConcurrency, SeparateArchivesInParallel)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([t, &failures] {
            MemoryArchive created;
            for (int m = 0; m < 4; ++m)
                if (!WriteMember(created.archive, NumberedName("m", m), Content(t, m), KRV_FILE_COMPRESSED))
                    ++failures;
            if (!created.Close()) {
                ++failures;
                return;
            }
            QFileArchive reopened = nullptr;
            if (!OpenArchiveBytes(created.Data(), 0, &reopened, 0, NumberedName("thread", t).c_str())) {
                ++failures;
                return;
            }
            for (int m = 0; m < 4; ++m) {
                Bytes back;
                if (!ReadMember(reopened, NumberedName("m", m), &back) || back != Content(t, m))
                    ++failures;
            }
            QFileCloseArchive(reopened);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Writers on one archive: a creation refused because another compressed
// member is in progress is tried again later. No member lands on another.
TEST(WriteConcurrency, WritersTakeTurnsOnOneArchive)
{
    MemoryArchive created;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([t, &created, &failures] {
            for (int m = 0; m < 3; ++m) {
                const std::string name = NumberedName("t", t, "m", m);
                const Bytes data = Content(t, m);
                IOKarvoUnit* member = nullptr;
                while (!QFileCreateFile(created.archive, name.c_str(), uint32_t(data.size()), KRV_FILE_COMPRESSED,
                                        &member))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // In pieces, so that other threads get to try meanwhile.
                bool ok = true;
                for (size_t at = 0; at < data.size() && ok; at += 50000)
                    ok = QFileWriteFile(member, data.data() + at, uint32_t(std::min<size_t>(50000, data.size() - at)));
                if (!QFileCloseFile(member) || !ok)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(created.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    for (int t = 0; t < k_threads; ++t)
        for (int m = 0; m < 3; ++m) {
            Bytes back;
            const std::string name = NumberedName("t", t, "m", m);
            ASSERT_TRUE(ReadMember(reopened, name, &back)) << name;
            EXPECT_EQ(back, Content(t, m)) << name;
        }
    QFileCloseArchive(reopened);
}

// Lookups of an archive being written, from other threads: the tables change
// under them (slots filled, entries appended, the table grown).
TEST(WriteConcurrency, LookupsWhileMembersAreCreated)
{
    MemoryArchive created;
    {
        ArchiveLock lock(created.archive);
        ASSERT_TRUE(RehashArchive(created.archive, 4));
    }
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                QFileArchive where = nullptr;
                if (QFileLocateFile(created.archive, "e3", 0, &where) == QFILE_LOCATE_MEMBER)
                    ++found;
            }
        });
    for (int i = 0; i < 300; ++i) {
        IOKarvoUnit* member = nullptr;
        ASSERT_TRUE(QFileCreateFile(created.archive, NumberedName("e", i).c_str(), 0, 0, &member));
        ASSERT_TRUE(QFileCloseFile(member));
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_GE(FindHashEntry(created.archive, "e299", nullptr), 0);
    ASSERT_TRUE(created.Close());
}

// Enumerations of an archive while another thread adds, replaces and
// deletes members: every pass lists the members that stay, in order.
TEST(WriteConcurrency, EnumerationsWhileNamesChange)
{
    MemoryArchive created;
    for (const char* name : {"a", "m", "z"})
        ASSERT_TRUE(WriteMember(created.archive, name, {1}, 0));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string name = NumberedName("n", i % 7);
            if (!WriteMember(created.archive, name, {2}, QFILE_CREATE_REPLACE) ||
                (i % 3 == 0 && QFileDeleteFile(created.archive, name.c_str(), 0) != 1))
                ++failures;
        }
        done = true;
    });
    int passes = 0;
    while (!done.load() || passes == 0) {
        ++passes;
        Enumerator* enumerator = nullptr;
        if (!QFileOpenArchiveEnumerator(created.archive, nullptr, QFILE_ENUM_FILES, &enumerator)) {
            ADD_FAILURE() << "no enumerator";
            break;
        }
        std::vector<std::string> kept;
        char buffer[64];
        while (QFileEnumeratorNext(enumerator, buffer, sizeof buffer) == QFILE_ENUM_FILE)
            if (buffer[0] != 'n')
                kept.push_back(buffer);
        QFileCloseArchiveEnumerator(enumerator);
        EXPECT_EQ(kept, (std::vector<std::string>{"a", "m", "z"}));
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(created.Close());
}

// Fast copies into an archive while other threads look names up in it: the
// copy's entry takes the source's values while lookups read the entries.
TEST(WriteConcurrency, LookupsWhileMembersAreCopied)
{
    MemoryArchive source;
    ASSERT_TRUE(WriteMember(source.archive, "src", Content(0, 0), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(source.Close());
    QFileArchive from = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(source.Data(), 0, &from, 0, "copy-source"));
    IOKarvoUnit* member = nullptr;
    ASSERT_EQ(QFileOpenFile(from, "src", 0, &member), QFILE_OPENED_MEMBER);

    MemoryArchive target;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                QFileArchive where = nullptr;
                QFileLocateFile(target.archive, "c3", 0, &where);
            }
        });
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(QFileCopyFile(member, target.archive, NumberedName("c", i).c_str(), 0));
    done = true;
    for (auto& reader : readers)
        reader.join();
    QFileCloseFile(member);
    QFileCloseArchive(from);
    Bytes back;
    ASSERT_TRUE(ReadMember(target.archive, "c39", &back));
    EXPECT_EQ(back, Content(0, 0));
    ASSERT_TRUE(target.Close());
}
