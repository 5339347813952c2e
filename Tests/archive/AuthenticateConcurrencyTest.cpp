// Strong-signature checks from several threads: checks of one archive take
// turns on its mutex, checks of different archives run side by side, and
// the hash and big-number code share nothing.
#include "AuthenticateTestKey.h"
#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

using Varnholt::Test::TestKey;

// An archive file followed by its signature block for the tag "ARCHIVE".
Bytes SignedArchive(const TestKey& key, std::uint32_t seed)
{
    // The builder takes its content from RandomBytes with this seed, so the two seeds used below
    // give two different archives and two different signatures.
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("data.bin", Varnholt::Test::RandomBytes(100000, seed));
    Varnholt::Test::BuildLayout layout;
    Bytes file = builder.Build(&layout);
    // The signed range runs from archiveStart up to but not including end, both offsets into the
    // built file. The seven tag bytes are added to the message only, not to the file, so the check
    // has to be given the same tag again.
    Bytes message(file.begin() + std::ptrdiff_t(layout.archiveStart), file.begin() + std::ptrdiff_t(layout.end));
    message.insert(message.end(), {'A', 'R', 'C', 'H', 'I', 'V', 'E'});
    const Bytes block = Varnholt::Test::SignatureBlockFor(message, key);
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

TEST(AuthenticateConcurrencyTest, ChecksOfOneAndOfSeveralArchivesFromManyThreads)
{
    // Fetched on the main thread, so the key files are read and their expectations run before any
    // worker starts; the workers then only read the key.
    const TestKey& key = Varnholt::Test::GetTestKey();
    Varnholt::Test::TempFolder temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::string& folder = temp.Path();

    QFileArchive archives[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string path = folder + "/archive" + std::to_string(i) + ".krv";
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, SignedArchive(key, std::uint32_t(i + 1))));
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archives[i]));
    }

    constexpr int k_threads = 4;
    constexpr int k_rounds = 3;
    // Workers count their passes here and leave the comparison to the main thread.
    std::atomic<int> strong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < k_rounds; ++round) {
                std::int32_t result = -1;
                // Threads 0 and 1 share archive 0; 2 and 3 share archive 1.
                if (QFileAuthenticateArchiveEx(archives[t / 2], &result, key.modulus.data(),
                                               std::int32_t(key.modulus.size()), key.exponent.data(),
                                               std::int32_t(key.exponent.size()), "ARCHIVE") &&
                    result == QFILE_AUTH_STRONG_SIGNATURE)
                    ++strong;
            }
        });
    }
    // Every thread must have ended before the total is read and the archives are closed under it.
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with three rounds each must give 12 strong results; one failed check leaves the
    // total short.
    EXPECT_EQ(strong.load(), k_threads * k_rounds);

    for (QFileArchive archive : archives)
        EXPECT_TRUE(QFileCloseArchive(archive));
}

}  // namespace
