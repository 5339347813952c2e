// Feeds arbitrary bytes to the decompressor under every method byte, to the
// DCL decoder, in place and into exactly sized buffers (so that any write past
// the expected length is caught), and checks that compressing and
// decompressing the same bytes gives them back.
//
// Input layout: byte 0 selects extra checks, bytes 1-2 the expected length,
// the rest is the stored block.
#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/Compression.h"
#include "System/Error/Error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Varnholt;

namespace {

constexpr std::uint8_t kMethods[] = {kCompMethodZlib,   kCompMethodDCL,        kCompMethodBzip2,      kCompMethodLZMA,
                                     kCompMethodSparse, kCompMethodSparseZlib, kCompMethodSparseBzip2};

void DecompressExact(const std::uint8_t* stored, std::uint32_t storedLength, std::uint32_t expected)
{
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[expected == 0 ? 1 : expected]);
    std::uint32_t length = expected;
    if (System_QComp::Decompress(out.get(), &length, stored, storedLength) && length != expected)
        std::abort();  // success must mean exactly the expected length
}

// The stored block at the start of its output area (as tables are decoded)
// and at its end (as a sector staged in the tail of its destination).
void DecompressInPlace(const std::uint8_t* stored, std::uint32_t storedLength, std::uint32_t expected)
{
    if (storedLength > expected)
        return;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[expected == 0 ? 1 : expected]);
    for (const std::uint32_t offset : {0u, expected - storedLength}) {
        std::memcpy(buffer.get() + offset, stored, storedLength);
        std::uint32_t length = expected;
        if (System_QComp::Decompress(buffer.get(), &length, buffer.get() + offset, storedLength) && length != expected)
            std::abort();
    }
}

void ExplodeDirect(const std::uint8_t* data, std::uint32_t size, std::uint32_t expected)
{
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[expected == 0 ? 1 : expected]);
    std::uint32_t length = expected;
    if (DCLDecompress(out.get(), &length, data, size) && length > expected)
        std::abort();
    // The stored bytes inside the output area.
    if (size <= expected) {
        std::memcpy(out.get() + (expected - size), data, size);
        length = expected;
        DCLDecompress(out.get(), &length, out.get() + (expected - size), size);
    }
}

void RoundTrip(const std::uint8_t* data, std::uint32_t size, std::uint8_t selector)
{
    std::vector<QCompMethod> list;
    for (std::uint32_t i = 0; i < 7; ++i)
        if (selector & (1u << i))
            list.push_back({kMethods[i], static_cast<std::uint8_t>(i)});
    // bzip2 costs megabytes per call; keep it to some inputs.
    if (!(selector & 0x80))
        std::erase_if(list, [](const QCompMethod& m) { return m.method == 0x10 || m.method == 0x30; });
    std::vector<std::uint8_t> stored(size);
    std::uint32_t storedLength = size;
    bool needsChecksum = false;
    if (!System_QComp::Compress(stored.data(), &storedLength, &needsChecksum, data, size,
                                static_cast<std::uint32_t>(list.size()), list.data()))
        std::abort();
    if (storedLength > size)
        std::abort();
    std::vector<std::uint8_t> back(size);
    std::uint32_t length = size;
    if (size > 0 && !System_QComp::Decompress(back.data(), &length, stored.data(), storedLength))
        std::abort();
    // An empty payload leaves both buffers without storage (null data()),
    // which memcmp must not see.
    if (length != size || (size != 0 && std::memcmp(back.data(), data, size) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3 || size > (1u << 16))
        return 0;
    Error::SetReporting(false);
    const std::uint8_t selector = data[0];
    const std::uint32_t expected = static_cast<std::uint32_t>(data[1] | data[2] << 8) + 1;
    const std::uint8_t* payload = data + 3;
    const auto payloadSize = static_cast<std::uint32_t>(size - 3);

    // As it stands, and under every method byte.
    DecompressExact(payload, payloadSize, expected);
    std::vector<std::uint8_t> stored(payloadSize + 1);
    std::memcpy(stored.data() + 1, payload, payloadSize);
    for (std::uint8_t method : kMethods) {
        stored[0] = method;
        DecompressExact(stored.data(), payloadSize + 1, expected);
        if (selector & 1)
            DecompressInPlace(stored.data(), payloadSize + 1, expected);
    }
    ExplodeDirect(payload, payloadSize, expected);

    std::uint32_t sparseLength = expected;
    std::unique_ptr<std::uint8_t[]> sparse(new std::uint8_t[expected]);
    if (SparseDecompress(sparse.get(), &sparseLength, payload, payloadSize) && sparseLength > expected)
        std::abort();

    // Compression is far slower than decoding; run it for a quarter of the inputs.
    if (payloadSize <= 8192 && (selector & 0x60) == 0x60)
        RoundTrip(payload, payloadSize, selector);
    return 0;
}
