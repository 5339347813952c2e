// Compresses and decompresses 64 MiB of mixed data (text-like, binary and
// zero blocks) in 4 KiB blocks, once through the compression dispatcher and
// once through zlib and libbz2 called directly with the same settings, and
// prints the time ratios dispatcher / direct and the stored size ratios.
#include "Packages/Compression/Compression.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Varnholt;

namespace {

// 64 MiB in 4096-byte blocks gives 16384 blocks with no remainder. Each buffer below relies on
// this, placing block b at offset b * kBlockSize.
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::size_t kTotalSize = std::size_t{64} << 20;
constexpr std::size_t kBlocks = kTotalSize / kBlockSize;

// Built on the first call and kept for the whole run, so both sides compress the same bytes and
// Decompress can compare its output with them. The fixed seed repeats the data from run to run.
const std::vector<std::uint8_t>& Data()
{
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> out(kTotalSize, 0);
        std::mt19937 random(1);
        static const char* words[] = {"archive ", "installer ", "sector ",    "Varnholt ", "patch ",
                                      "the ",     "of ",        "member\r\n", "0x1F ",     "table "};
        for (std::size_t b = 0; b < kBlocks; ++b) {
            std::uint8_t* block = out.data() + b * kBlockSize;
            // The kinds take turns: of the 16384 blocks, 5462 are text and 5461 each are binary
            // and zeros.
            switch (b % 3) {
            case 0: {  // text-like
                std::size_t i = 0;
                while (i < kBlockSize) {
                    const char* word = words[random() % 10];
                    // The last word is cut off where the block ends, and its terminating null is
                    // never copied.
                    for (; *word != 0 && i < kBlockSize; ++word)
                        block[i++] = static_cast<std::uint8_t>(*word);
                }
                break;
            }
            case 1:  // binary: small numbers in 32-bit records, some noise
                for (std::size_t i = 0; i < kBlockSize; i += 4) {
                    // About 15 in 16 records stay below 1024, leaving their upper 22 bits zero.
                    // The others get a full random number added, and the sum is cut to 32 bits.
                    const std::uint32_t v = random() % 1024 + (random() % 16 == 0 ? random() : 0);
                    std::memcpy(block + i, &v, 4);
                }
                break;
            default:  // zeros with a short header
                // Only the header is written; the rest is still zero from the vector's initial
                // fill.
                for (std::size_t i = 0; i < 32; ++i)
                    block[i] = static_cast<std::uint8_t>(random());
                break;
            }
        }
        return out;
    }();
    return data;
}

// The smallest window, from 8 to 15 bits, that covers length bytes. For 4096 the limit doubles
// from 256 four times and the result is 12; above 32768 it stays at 15.
int WindowBits(std::uint32_t length)
{
    int bits = 8;
    for (std::uint32_t limit = 256; bits < 15 && length > limit; limit <<= 1)
        ++bits;
    return bits;
}

// Each block keeps a full kBlockSize slot at its original offset, however short it gets. Only the
// first lengths[b] bytes of a slot count, and total is the sum of the lengths, not the size of
// bytes.
struct StoredBlocks {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kTotalSize);
    std::vector<std::uint32_t> lengths = std::vector<std::uint32_t>(kBlocks);
    std::size_t total = 0;
};

void DispatcherCompress(std::uint8_t method, StoredBlocks& out)
{
    const QCompMethod list[] = {{method, 0}};
    // The same StoredBlocks is filled again by each pass, so the sum must restart here.
    out.total = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        // Goes in as the room in the slot and is read back as the stored length.
        std::uint32_t length = kBlockSize;
        bool needsChecksum = false;
        System_QComp::Compress(out.bytes.data() + b * kBlockSize, &length, &needsChecksum,
                               Data().data() + b * kBlockSize, kBlockSize, 1, list);
        out.lengths[b] = length;
        out.total += length;
    }
}

bool DispatcherDecompress(const StoredBlocks& in, std::vector<std::uint8_t>& out)
{
    bool ok = true;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        std::uint32_t length = kBlockSize;
        // A failed block clears ok but does not end the loop, so the remaining blocks are still
        // decoded.
        ok &= System_QComp::Decompress(out.data() + b * kBlockSize, &length, in.bytes.data() + b * kBlockSize,
                                       in.lengths[b]);
    }
    return ok;
}

// Direct calls with the dispatcher's settings: a stored block is the method
// byte and the codec output when it gains two bytes, else the raw block.
void DirectCompress(std::uint8_t method, StoredBlocks& out)
{
    out.total = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::uint8_t* src = Data().data() + b * kBlockSize;
        std::uint8_t* dest = out.bytes.data() + b * kBlockSize;
        // One byte of the slot is taken by the method byte, leaving 4095. The same value in
        // produced means "no usable output" until a codec succeeds.
        const std::uint32_t capacity = kBlockSize - 1;
        std::uint32_t produced = capacity;
        if (method == kCompMethodZlib) {
            z_stream stream{};
            deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WindowBits(kBlockSize), 8, Z_DEFAULT_STRATEGY);
            stream.next_in = const_cast<Bytef*>(src);
            stream.avail_in = kBlockSize;
            stream.next_out = dest + 1;
            stream.avail_out = capacity;
            // When the output does not fit, deflate returns something other than Z_STREAM_END,
            // produced keeps its starting value and the block is stored raw.
            if (deflate(&stream, Z_FINISH) == Z_STREAM_END)
                produced = static_cast<std::uint32_t>(stream.total_out);
            // Needed on both outcomes, since each block sets up its own stream and zlib's state
            // would leak otherwise.
            deflateEnd(&stream);
        } else {
            unsigned int length = capacity;
            // Block size 9 is 900k, and work factor 0 selects libbz2's default. Output that does
            // not fit gives an error, which also leads to raw storage.
            if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(dest + 1), &length,
                                         const_cast<char*>(reinterpret_cast<const char*>(src)), kBlockSize, 9, 0,
                                         0) == BZ_OK)
                produced = length;
        }
        // The comparison must be strict: 4094 bytes of output make a stored length of 4095, but
        // 4095 would make 4096, which DirectDecompress takes for a raw block.
        if (produced < capacity) {
            dest[0] = method;
            out.lengths[b] = produced + 1;
        } else {
            // Overwrites whatever a codec left in the slot, including a partial result.
            std::memcpy(dest, src, kBlockSize);
            out.lengths[b] = kBlockSize;
        }
        out.total += out.lengths[b];
    }
}

bool DirectDecompress(const StoredBlocks& in, std::vector<std::uint8_t>& out)
{
    bool ok = true;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::uint8_t* src = in.bytes.data() + b * kBlockSize;
        std::uint8_t* dest = out.data() + b * kBlockSize;
        const std::uint32_t stored = in.lengths[b];
        // The length alone marks a raw block. It has no method byte, so src[0] would be ordinary
        // data and must not be looked at first.
        if (stored == kBlockSize) {
            std::memcpy(dest, src, kBlockSize);
        } else if (src[0] == kCompMethodZlib) {
            z_stream stream{};
            stream.next_in = const_cast<Bytef*>(src + 1);
            stream.avail_in = stored - 1;
            // zlib wants next_in and avail_in set before this call. The default 15-bit window also
            // reads streams written with the 12-bit one.
            inflateInit(&stream);
            stream.next_out = dest;
            stream.avail_out = kBlockSize;
            // The stream has to end properly and also yield a whole block; either check alone
            // would let a short block through.
            ok &= inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == kBlockSize;
            inflateEnd(&stream);
        } else {
            unsigned int length = kBlockSize;
            ok &= BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(dest), &length,
                                             const_cast<char*>(reinterpret_cast<const char*>(src + 1)), stored - 1, 0,
                                             0) == BZ_OK &&
                  length == kBlockSize;
        }
    }
    return ok;
}

// Keys have the round removed, as in "Compress/zlib/dispatcher"; main looks them up in that form.
std::map<std::string, double> g_seconds;      // per iteration, by benchmark name
std::map<std::string, double> g_storedRatio;  // stored / original, by method name

const char* MethodName(std::uint8_t method)
{
    return method == kCompMethodZlib ? "zlib" : "bzip2";
}

void Compress(benchmark::State& state, bool dispatcher, std::uint8_t method)
{
    // Generates the data before the timed loop, or the first benchmark would be charged for it.
    Data();
    StoredBlocks out;
    for (auto _ : state) {
        if (dispatcher)
            DispatcherCompress(method, out);
        else
            DirectCompress(method, out);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalSize));
    // Later rounds overwrite the entry, which holds the ratio of the last pass.
    g_storedRatio[std::string(MethodName(method)) + (dispatcher ? " dispatcher" : " direct")] =
        static_cast<double>(out.total) / kTotalSize;
}

// The blocks both decoders read, compressed once per method.
const StoredBlocks& StoredFor(std::uint8_t method)
{
    static std::map<std::uint8_t, StoredBlocks> cache;
    // Creates the large buffers only for a method not seen before. Map entries do not move, so a
    // reference returned earlier stays valid when the second method is added.
    auto [entry, added] = cache.try_emplace(method);
    if (added)
        DirectCompress(method, entry->second);
    return entry->second;
}

void Decompress(benchmark::State& state, bool dispatcher, std::uint8_t method)
{
    // Fetched outside the loop, so compressing the input is not timed. The dispatcher decodes
    // blocks written by DirectCompress, so both must agree on the stored format.
    const StoredBlocks& stored = StoredFor(method);
    std::vector<std::uint8_t> out(kTotalSize);
    for (auto _ : state) {
        const bool ok = dispatcher ? DispatcherDecompress(stored, out) : DirectDecompress(stored, out);
        if (!ok || out != Data())
            state.SkipWithError("decompressed data differs");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalSize));
}

// Records the time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The fastest round is the least disturbed by other load.
        for (const Run& run : runs) {
            // Skips aggregates such as means, and runs without iterations, which would divide by
            // zero below.
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0)
                continue;
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            std::string name = run.run_name.function_name;
            // "Compress/zlib/direct/round:2" becomes "Compress/zlib/direct", so all rounds share
            // one entry. The suffix has to match the one main registers.
            name = name.substr(0, name.rfind("/round:"));
            auto [entry, added] = g_seconds.emplace(name, seconds);
            if (!added && seconds < entry->second)
                entry->second = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Rounds of dispatcher and direct runs alternate, so that a change of
    // machine load between them does not show up as overhead.
    for (std::uint8_t method : {kCompMethodZlib, kCompMethodBzip2}) {
        const std::string name = MethodName(method);
        const int rounds = method == kCompMethodZlib ? 4 : 2;
        for (int round = 0; round < rounds; ++round)
            for (bool dispatcher : {true, false}) {
                const std::string suffix =
                    std::string(dispatcher ? "/dispatcher" : "/direct") + "/round:" + std::to_string(round);
                // Captures by value, because the benchmarks run only after these loop variables
                // are gone.
                benchmark::RegisterBenchmark(("Compress/" + name + suffix).c_str(),
                                             [=](benchmark::State& s) { Compress(s, dispatcher, method); })
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
        for (int round = 0; round < 5; ++round)
            for (bool dispatcher : {true, false}) {
                const std::string suffix =
                    std::string(dispatcher ? "/dispatcher" : "/direct") + "/round:" + std::to_string(round);
                benchmark::RegisterBenchmark(("Decompress/" + name + suffix).c_str(),
                                             [=](benchmark::State& s) { Decompress(s, dispatcher, method); })
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nDispatcher time / direct time (64 MiB in 4 KiB blocks, fastest round;\n"
                "the goal is at most 1.05):\n");
    for (const char* step : {"Compress", "Decompress"})
        for (const char* method : {"zlib", "bzip2"}) {
            const std::string base = std::string(step) + "/" + method + "/";
            const auto d = g_seconds.find(base + "dispatcher");
            const auto r = g_seconds.find(base + "direct");
            // A benchmark filter on the command line can leave out one side; the pair is then not
            // printed.
            if (d != g_seconds.end() && r != g_seconds.end() && r->second > 0)
                std::printf("  %-10s %-6s %.3f\n", step, method, d->second / r->second);
        }
    std::printf("Stored size / original size:\n");
    for (const auto& [name, ratio] : g_storedRatio)
        std::printf("  %-18s %.3f\n", name.c_str(), ratio);
    return 0;
}
