// Strong-signature checks from several threads: checks of one archive take
// turns on its mutex, checks of different archives run side by side, and
// the hash and big-number code share nothing.
#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"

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

namespace
{

const std::string k_testData = VARNHOLT_TEST_DATA;

struct TestKey
{
    Bytes modulus;
    Bytes exponent;
    Bytes privateExponent;
};

TestKey LoadTestKey()
{
    TestKey k;
    const std::string path = k_testData + "/Keys/TestSigningKey.private.txt";
    Varnholt::Memory::ByteBuffer modulus, exponent;
    EXPECT_TRUE(Varnholt::Karvo::ReadSignatureKeyFile(path.c_str(), modulus, exponent));
    k.modulus.assign(modulus.Data(), modulus.Data() + modulus.Length());
    k.exponent.assign(exponent.Data(), exponent.Data() + exponent.Length());
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("private-exponent=", 0) == 0)
            for (std::size_t i = 17; i + 1 < line.size(); i += 2)
                k.privateExponent.push_back(std::uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
    return k;
}

// An archive file followed by its signature block for the tag "ARCHIVE".
Bytes SignedArchive(const TestKey& key, std::uint32_t seed)
{
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("data.bin", Varnholt::Test::RandomBytes(100000, seed));
    Varnholt::Test::BuildLayout layout;
    Bytes file = builder.Build(&layout);
    Bytes message(file.begin() + std::ptrdiff_t(layout.archiveStart), file.begin() + std::ptrdiff_t(layout.end));
    message.insert(message.end(), {'A', 'R', 'C', 'H', 'I', 'V', 'E'});
    const std::uint32_t k = std::uint32_t(key.modulus.size());
    Bytes expected(k, Varnholt::Karvo::k_signatureFill);
    expected[k - 1] = Varnholt::Karvo::k_signatureTerminator;
    Varnholt::SHA1::Digest(expected.data(), message.data(), std::uint32_t(message.size()));
    Varnholt::BigNumber e, d, n, s;
    e.LoadBytes(expected.data(), k);
    d.LoadBytes(key.privateExponent.data(), std::uint32_t(key.privateExponent.size()));
    n.LoadBytes(key.modulus.data(), k);
    EXPECT_TRUE(s.ModExp(e, d, n));
    const std::size_t blockAt = file.size();
    file.insert(file.end(), {'N', 'G', 'I', 'S'});
    file.resize(blockAt + 4 + k);
    s.WriteBytes(file.data() + blockAt + 4, k);
    return file;
}

TEST(AuthenticateConcurrencyTest, ChecksOfOneAndOfSeveralArchivesFromManyThreads)
{
    const TestKey key = LoadTestKey();
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/authconc-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);

    QFileArchive archives[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        const std::string path = folder + "/archive" + std::to_string(i) + ".krv";
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, SignedArchive(key, std::uint32_t(i + 1))));
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archives[i]));
    }

    constexpr int k_threads = 4;
    constexpr int k_rounds = 3;
    std::atomic<int> strong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back([&, t] {
            for (int round = 0; round < k_rounds; ++round)
            {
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
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(strong.load(), k_threads * k_rounds);

    for (QFileArchive archive : archives)
        EXPECT_TRUE(QFileCloseArchive(archive));
    std::filesystem::remove_all(folder);
}

} // namespace
