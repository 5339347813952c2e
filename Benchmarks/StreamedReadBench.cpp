// Reading a streamed file whose blocks are all stored, against reading the
// same bytes from a plain file. A player's archives are read through the
// streaming layer for the whole run and on later runs too: a finished
// ".part" file is never turned into the plain file.
//
// Built once in a temporary folder: a 256 MiB streamed file, its blocks
// stored through the storage writer in the order two download threads leave
// them (each fetches 256 KiB ranges and hands over their blocks as they
// arrive, the two threads' blocks alternating), and the same bytes as a
// plain file beside it. Each is read front to back through the file stack
// (the streamed file through the streaming layer, the plain file through the
// POSIX layer below it) with 1 MiB and with 64 KiB reads, warm cache, best
// of five, alternating.
//
// Goal: with 1 MiB reads the streamed file takes at most 1.5 times the plain
// file's time. The ".part" file's own bytes, read directly with the C
// library, are timed beside them: the share of the file itself.
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchmarkData.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Storage/StorageWriter.h"
#include "System/File/FileStack.h"

namespace {

namespace File = Varnholt::File;
using namespace FileStack_Streaming;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_fileBytes = 256ull << 20;
constexpr std::uint64_t k_rangeBlocks = 16;  // one download range: 256 KiB
constexpr int k_rounds = 5;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "StreamedReadBench: %s\n", what);
    std::exit(1);
}

// The block order two download threads leave: each fetches one range of
// its own at a time and hands over its blocks as they arrive, so the blocks
// of two neighbouring ranges alternate.
std::vector<std::uint64_t> InterleavedOrder(std::uint64_t blocks)
{
    std::vector<std::uint64_t> order;
    order.reserve(blocks);
    const std::uint64_t ranges = (blocks + k_rangeBlocks - 1) / k_rangeBlocks;
    for (std::uint64_t pair = 0; pair < ranges; pair += 2)
        for (std::uint64_t i = 0; i < k_rangeBlocks; ++i)
            for (std::uint64_t range : {pair, pair + 1})
                if (range * k_rangeBlocks + i < blocks)
                    order.push_back(range * k_rangeBlocks + i);
    return order;
}

void BuildFiles(const std::vector<std::uint8_t>& bytes, const std::string& streamed, const std::string& plain)
{
    FILE* out = std::fopen(plain.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
        Fail("cannot write the plain file");

    File::FileHandle* handle = nullptr;
    if (!File::Open(streamed.c_str(), File::OpenRead | File::OpenExistingOnly, &handle))
        Fail("cannot open the streamed file");
    StreamingFileRecord* record = GetStreamingFileRecord(handle);
    if (record == nullptr || record->storage == nullptr)
        Fail("the streamed file is not served by the streaming layer");
    File::FileStack* lower = File::FindLayer(&File::FileStack_Posix);
    std::uint64_t handed = 0;
    for (std::uint64_t index : InterleavedOrder(BlockCount(k_fileBytes))) {
        const std::uint64_t start = index * k_blockSize;
        StoreDownloadedBlock(lower, handle, record->storage, const_cast<std::uint8_t*>(bytes.data() + start), start,
                             BlockLength(record->storage, index), false);
        // Keep the writer's queue short.
        if (++handed % 1024 == 0)
            File::Flush(handle);
    }
    File::Flush(handle);
    if (!AllBlocksPresent(record->storage))
        Fail("not every block was stored");
    File::Close(handle);
}

// Reads the file front to back in pieces of the size; answers the seconds.
double ReadThrough(const std::string& path, std::uint32_t piece, const std::vector<std::uint8_t>& expected)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle))
        Fail("cannot open a file to read");
    std::vector<std::uint8_t> buffer(piece);
    const Clock::time_point start = Clock::now();
    std::uint64_t position = 0;
    std::uint64_t last = 0;
    while (position < k_fileBytes) {
        std::uint32_t count = piece;
        if (!File::ReadAt(handle, buffer.data(), position, &count) || count == 0)
            Fail("a read failed");
        last = position;
        position += count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    File::Close(handle);
    if (buffer[0] != expected[last] || buffer[piece / 2] != expected[last + piece / 2])
        Fail("the bytes read are not the file's");
    return seconds;
}

// The ".part" file's own bytes read front to back with the C library, in
// pieces of the size: how much of the streamed time the file itself costs.
double ReadPartDirectly(const std::string& path, std::uint32_t piece)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        Fail("cannot open the .part file");
    std::vector<std::uint8_t> buffer(piece);
    const Clock::time_point start = Clock::now();
    while (std::fread(buffer.data(), 1, piece, file) == piece) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(file);
    return seconds;
}

}  // namespace

int main()
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("streamed-read-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    char saved[PATH_MAX];
    if (::getcwd(saved, sizeof saved) == nullptr || ::chdir(folder.c_str()) != 0)
        Fail("cannot enter the temporary folder");

    CreateKeyCache();
    if (!StartStorageThread() || !PushStreamingLayer())
        Fail("cannot start the streaming storage");
    std::string manifest = "file=streamed.dat\nsize=" + std::to_string(k_fileBytes) + "\nfileversion=1\n";
    if (!ManifestInfo::ReadDirectFileFromBuffer(Manifests::Instance(), manifest.data(),
                                                static_cast<std::uint32_t>(manifest.size())))
        Fail("the manifest was refused");

    std::vector<std::uint8_t> bytes(k_fileBytes);
    Varnholt::Bench::FillMixed(bytes.data(), bytes.size(), 46);
    const std::string streamed = (folder / "streamed.dat").string();
    const std::string plain = (folder / "plain.dat").string();
    std::printf("Building a %llu MiB streamed file and its plain copy...\n",
                static_cast<unsigned long long>(k_fileBytes >> 20));
    BuildFiles(bytes, streamed, plain);

    std::printf("%-8s %12s %12s %8s %16s\n", "reads", "plain (s)", "streamed (s)", "ratio", ".part direct (s)");
    double ratioOneMiB = 0;
    for (std::uint32_t piece : {1u << 20, 64u << 10}) {
        ReadThrough(plain, piece, bytes);  // warm the cache
        ReadThrough(streamed, piece, bytes);
        double bestPlain = 1e30;
        double bestStreamed = 1e30;
        double bestPart = 1e30;
        for (int round = 0; round < k_rounds; ++round) {
            bestPlain = std::min(bestPlain, ReadThrough(plain, piece, bytes));
            bestStreamed = std::min(bestStreamed, ReadThrough(streamed, piece, bytes));
            bestPart = std::min(bestPart, ReadPartDirectly(streamed + ".part", piece));
        }
        const double ratio = bestStreamed / bestPlain;
        if (piece == (1u << 20))
            ratioOneMiB = ratio;
        std::printf("%-8s %12.4f %12.4f %8.2f %16.4f\n", piece == (1u << 20) ? "1 MiB" : "64 KiB", bestPlain,
                    bestStreamed, ratio, bestPart);
    }
    std::printf("Goal: with 1 MiB reads at most 1.50 times the plain file's time: %.2f, %s\n", ratioOneMiB,
                ratioOneMiB <= 1.5 ? "met" : "NOT met");

    Testing::ResetStreamingGlobals();
    DeleteKeyCache();
    (void)!::chdir(saved);
    std::filesystem::remove_all(folder);
    return 0;
}
