/*
 * Checks block compression and decompression through System_QComp, and below it the LZMA codec and
 * the arena it works from. Most tests build input from fixed seeds, pass it through the Compress
 * helper, inspect the stored bytes and bring them back with Decompress. A stored block is either a
 * method byte followed by coded data, shorter than the source, or a raw copy of the same length,
 * so the reader needs the expected length to tell them apart. The error chain and the arena
 * outlive a single call, so tests that examine them clear or reset them first.
 */
#include "Packages/Compression/Compression.h"
#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/CompressionArena.h"
#include "Support/TestSupport.h"
#include "System/Error/Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

using Varnholt::Test::RandomBytes;

// Appends whole words until the size is reached and then cuts, so the last word may be partial. No
// word holds a zero byte, which is why sparse finds nothing to shrink here. The generator is
// reduced with % and not with a distribution, whose results differ between standard libraries.
Bytes Text(std::size_t size, unsigned seed = 1)
{
    static const char* words[] = {"installer ", "archive ", "sector ",    "patch ", "Varnholt ",
                                  "the ",       "of ",      "member\r\n", "table ", "0123 "};
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        const char* word = words[random() % 10];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(size);
    return out;
}

// Binary records with zero padding: what sparse helps with.
Bytes Sparse(std::size_t size)
{
    // Each 64-byte record gets 12 random bytes and keeps 52 zeros. The i + k < size test covers a
    // short last record: with a size of 1, a single byte is written.
    Bytes out(size, 0);
    std::mt19937 random(9);
    for (std::size_t i = 0; i < size; i += 64)
        for (std::size_t k = 0; k < 12 && i + k < size; ++k)
            out[i + k] = static_cast<std::uint8_t>(random());
    return out;
}

// After Compress the bytes are cut to the stored length, so comparing their size with the input's
// tells a coded block from a raw one.
struct Stored {
    Bytes bytes;
    bool needsChecksum = false;
};

// Calls the compressor with a capacity equal to the input size, the least it accepts, while the
// buffer is 8 bytes longer. Those guard bytes hold 0xEE and must still do so afterwards. The
// checks here are not fatal, so a caller carries on after a failure and has to test what it relies
// on.
Stored Compress(const Bytes& input, std::initializer_list<QCompMethod> methods)
{
    const std::vector<QCompMethod> list(methods);
    Stored stored;
    stored.bytes.assign(input.size() + 8, 0xEE);
    // Goes in as the capacity and comes back as the stored length.
    std::uint32_t length = static_cast<std::uint32_t>(input.size());
    EXPECT_TRUE(System_QComp::Compress(stored.bytes.data(), &length, &stored.needsChecksum, input.data(),
                                       static_cast<std::uint32_t>(input.size()),
                                       static_cast<std::uint32_t>(list.size()), list.data()));
    for (std::size_t i = input.size(); i < stored.bytes.size(); ++i)
        EXPECT_EQ(stored.bytes[i], 0xEE) << "write past the capacity at " << i;
    stored.bytes.resize(length);
    return stored;
}

// Returns false when the block is refused; out then still has the expected size, but its contents
// mean nothing. On success the produced length must equal the expected one. The 0xEE fill keeps
// bytes that were never written from passing as decoded zeros.
bool Decompress(const Bytes& stored, std::uint32_t expected, Bytes* out)
{
    out->assign(expected, 0xEE);
    std::uint32_t length = expected;
    if (!System_QComp::Decompress(out->data(), &length, stored.data(), static_cast<std::uint32_t>(stored.size())))
        return false;
    EXPECT_EQ(length, expected);
    return true;
}

std::string Hex(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Text records separated by long zero runs: sparse shrinks it, and zlib and
// bzip2 still shrink what sparse leaves.
Bytes PaddedText(std::size_t size)
{
    // Of every 256 bytes, the first 48 are text taken from the same offset and the other 208 stay
    // zero.
    Bytes out(size, 0);
    const Bytes text = Text(size);
    for (std::size_t i = 0; i < size; i += 256)
        for (std::size_t k = 0; k < 48 && i + k < size; ++k)
            out[i + k] = text[i + k];
    return out;
}

// The gaining list is a minimum: a method missing from it may still shrink the input, and the
// round-trip test accepts either outcome.
struct NamedInput {
    const char* name;
    Bytes data;
    std::vector<std::uint8_t> gaining;  // methods that must shrink it
};

std::vector<NamedInput> Inputs()
{
    // These three shrink plain text by themselves. The methods with the 0x20 bit begin with sparse
    // and need zero runs, so only the padded text demands a gain from all six. 0x12 is LZMA, not a
    // chain of 0x02 and 0x10.
    const std::vector<std::uint8_t> library = {0x02, 0x10, 0x12};
    const std::vector<std::uint8_t> all = {0x02, 0x10, 0x12, 0x20, 0x22, 0x30};
    // The one-byte input equals the zlib method byte, so its raw copy looks like the start of a
    // coded block and only the length shows that it is not. Neither it nor the two-byte input has
    // room for a method byte and a gain.
    return {
        {"random", RandomBytes(4096, 1), {}},
        {"zeros", Bytes(4096, 0), {0x02, 0x10, 0x12, 0x20, 0x22}},
        {"text", Text(4096), library},
        {"one byte", {0x02}, {}},
        {"exactly one sector", Text(4096, 2), library},
        {"sparse records", Sparse(6000), {0x02, 0x10, 0x12, 0x20}},
        {"padded text", PaddedText(16384), all},
        {"large text", Text(200000, 3), library},
        {"two bytes", {0, 0}, {}},
    };
}

bool Contains(const std::vector<std::uint8_t>& set, std::uint8_t value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Runs each input through each method alone. The zlib method appears with three parameters because
// the parameter selects its level; whichever was used, the block must decode without being told.
TEST(Compression, RoundTripsEveryMethodAndChain)
{
    const QCompMethod methods[] = {{0x02, 0}, {0x02, 1}, {0x02, 2}, {0x10, 0},
                                   {0x12, 0}, {0x20, 0}, {0x22, 0}, {0x30, 0}};
    for (const NamedInput& input : Inputs()) {
        for (const QCompMethod& method : methods) {
            SCOPED_TRACE(std::string(input.name) + " method " + Hex(method.method) + " parameter " +
                         std::to_string(method.parameter));
            const Stored stored = Compress(input.data, {method});
            ASSERT_LE(stored.bytes.size(), input.data.size());
            // Length decides how a block is read: 4096 stored bytes for a 4096-byte input are a
            // raw copy, and anything shorter starts with its method byte.
            if (stored.bytes.size() < input.data.size()) {
                EXPECT_EQ(stored.bytes[0], method.method);
                EXPECT_LE(stored.bytes.size() + 1, input.data.size());  // gained at least two bytes
            } else {
                EXPECT_EQ(stored.bytes, input.data);  // raw
            }
            if (Contains(input.gaining, method.method)) {
                EXPECT_LT(stored.bytes.size(), input.data.size());
            }
            Bytes out;
            ASSERT_TRUE(Decompress(stored.bytes, static_cast<std::uint32_t>(input.data.size()), &out));
            EXPECT_EQ(out, input.data);
        }
    }
}

TEST(Compression, NeedsChecksumOnlyWithoutAnIntegrityCheckOfItsOwn)
{
    // Padded text is used because all six methods gain on it; a raw result would set the flag for
    // a different reason.
    const Bytes padded = PaddedText(16384);
    const struct {
        QCompMethod method;
        bool needsChecksum;
    } cases[] = {
        {{0x02, 0}, false}, {{0x10, 0}, false}, {{0x12, 0}, false},
        {{0x20, 0}, true},  {{0x22, 0}, true},  {{0x30, 0}, true},
    };
    // The flag stays false for zlib, bzip2 and LZMA alone and is true for everything that begins
    // with sparse, even 0x22, whose second step is zlib.
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.method.method));
        const Stored stored = Compress(padded, {c.method});
        // Proves the method was really applied before its flag is judged.
        ASSERT_EQ(stored.bytes[0], c.method.method);
        EXPECT_EQ(stored.needsChecksum, c.needsChecksum);
    }
    // Raw results always need one, however they came about.
    EXPECT_TRUE(Compress(RandomBytes(500, 4), {{0x02, 0}}).needsChecksum);
    Bytes out(100);
    const Bytes text = Text(100);
    std::uint32_t length = 100;
    bool needsChecksum = false;
    // No methods and a null list are valid: the source is copied unchanged and the length stays
    // 100.
    ASSERT_TRUE(System_QComp::Compress(out.data(), &length, &needsChecksum, text.data(), 100, 0, nullptr));
    EXPECT_TRUE(needsChecksum);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(out, text);
}

// Compresses with each entry alone and then with both, so the expected winner comes from the
// codecs themselves and not from fixed sizes. The pair of two equal entries ties on every input.
TEST(Compression, KeepsTheShortestResultAndTheLaterOneOnATie)
{
    const std::vector<std::pair<QCompMethod, QCompMethod>> pairs = {
        {{0x02, 1}, {0x10, 0}}, {{0x10, 0}, {0x02, 1}}, {{0x12, 0}, {0x02, 0}},
        {{0x20, 0}, {0x22, 0}}, {{0x02, 0}, {0x02, 0}}, {{0x30, 0}, {0x12, 0}},
    };
    for (const NamedInput& input : Inputs()) {
        for (const auto& [first, second] : pairs) {
            SCOPED_TRACE(std::string(input.name) + " " + Hex(first.method) + " then " + Hex(second.method));
            const Stored a = Compress(input.data, {first});
            const Stored b = Compress(input.data, {second});
            const Stored both = Compress(input.data, {first, second});
            // With <= an equal length selects the second result. When neither entry gains, both
            // are raw copies of the input and the same branch still holds.
            if (b.bytes.size() <= a.bytes.size())
                EXPECT_EQ(both.bytes, b.bytes);
            else
                EXPECT_EQ(both.bytes, a.bytes);
            Bytes out;
            ASSERT_TRUE(Decompress(both.bytes, static_cast<std::uint32_t>(input.data.size()), &out));
            EXPECT_EQ(out, input.data);
        }
    }
}

// Equal lengths from two different codecs are rare, so the test searches small blocks until it has
// three. Only different codecs can show which entry won, since the first stored byte names it.
TEST(Compression, TieGoesToTheLaterEntry)
{
    // Small, sparse-looking blocks on which zlib and sparse store equally
    // long results.
    int ties = 0;
    for (unsigned n = 8; n < 200 && ties < 3; ++n) {
        for (unsigned seed = 0; seed < 20 && ties < 3; ++seed) {
            // n stays below 1000, so each pair of seed and n gives a different generator seed:
            // seed 3 with n 50 gives 3050.
            std::mt19937 random(seed * 1000 + n);
            Bytes input(n, 0);
            for (auto& b : input)
                if (random() % 3 == 0)
                    b = static_cast<std::uint8_t>('a' + random() % 3);
            const std::size_t zlib = Compress(input, {{0x02, 0}}).bytes.size();
            // Blocks that zlib cannot shrink are skipped: two raw copies tie as well, but their
            // first byte is data and names no method.
            if (zlib >= n || zlib != Compress(input, {{0x20, 0}}).bytes.size())
                continue;
            ++ties;
            SCOPED_TRACE(n);
            EXPECT_EQ(Compress(input, {{0x02, 0}, {0x20, 0}}).bytes[0], 0x20);
            EXPECT_EQ(Compress(input, {{0x20, 0}, {0x02, 0}}).bytes[0], 0x02);
        }
    }
    // Without this count the test would pass even if the search had found no tie and checked
    // nothing.
    EXPECT_EQ(ties, 3);
}

TEST(Compression, ChainCountsOnlyWhenBothStepsGain)
{
    // Text without zero runs: sparse cannot shrink it, so 0x22 is skipped
    // although zlib alone gains a lot.
    const Bytes text = Text(4096);
    // Shows that zlib more than halves this text, so the raw results that follow must come from
    // the failed sparse step.
    EXPECT_LT(Compress(text, {{0x02, 0}}).bytes.size(), 2000u);
    EXPECT_EQ(Compress(text, {{0x22, 0}}).bytes, text);
    EXPECT_EQ(Compress(text, {{0x30, 0}}).bytes, text);
    // With a gaining first step the chain is used.
    EXPECT_EQ(Compress(Bytes(4096, 0), {{0x22, 0}}).bytes[0], 0x22);
}

TEST(Compression, RawBlockIsCopiedBackWhateverItsFirstByte)
{
    Bytes data = RandomBytes(300, 6);
    data[0] = 0x02;  // looks like a method byte
    const Stored stored = Compress(data, {{0x02, 0}, {0x10, 0}, {0x12, 0}});
    // Random data does not shrink, so all three methods must give way to a raw copy. The decoder
    // must then go by the length, 300 of 300, and not by the 0x02 in front.
    ASSERT_EQ(stored.bytes, data);
    Bytes out;
    ASSERT_TRUE(Decompress(stored.bytes, 300, &out));
    EXPECT_EQ(out, data);

    // An empty block stays empty.
    std::uint8_t unused = 0;
    std::uint32_t length = 0;
    bool needsChecksum = false;
    const QCompMethod zlib[] = {{0x02, 0}};
    // With a length of 0 a null source is accepted, and the empty result counts as raw, so it asks
    // for a checksum.
    EXPECT_TRUE(System_QComp::Compress(&unused, &length, &needsChecksum, nullptr, 0, 1, zlib));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(needsChecksum);
}

TEST(Compression, SparseStoresThousandZerosInThirteenBytes)
{
    // After the method byte come four bytes that hold 1000, the source length, with the high byte
    // first: 0x03E8. Eight more bytes cover the zeros, which makes 1 + 4 + 8 = 13.
    const Bytes expected = {0x20, 0, 0, 0x03, 0xE8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57};
    EXPECT_EQ(Compress(Bytes(1000, 0), {{0x20, 0}}).bytes, expected);
}

// Source and destination are the same buffer here. Lists with several entries matter most, because
// the source has to survive the earlier attempts until the last entry has read it.
TEST(Compression, InPlaceGivesTheSameBytesAsSeparateBuffers)
{
    const std::vector<std::vector<QCompMethod>> lists = {
        {{0x20, 0}}, {{0x02, 0}}, {{0x22, 0}}, {{0x02, 0}, {0x10, 0}, {0x22, 0}}, {{0x30, 0}, {0x12, 0}}};
    for (const NamedInput& input : Inputs()) {
        for (const auto& list : lists) {
            SCOPED_TRACE(std::string(input.name) + " list of " + std::to_string(list.size()) + " from " +
                         Hex(list[0].method));
            Bytes separate(input.data.size());
            std::uint32_t separateLength = static_cast<std::uint32_t>(separate.size());
            bool separateChecksum = false;
            ASSERT_TRUE(System_QComp::Compress(separate.data(), &separateLength, &separateChecksum, input.data.data(),
                                               static_cast<std::uint32_t>(input.data.size()),
                                               static_cast<std::uint32_t>(list.size()), list.data()));
            // Cut to the stored length, so that the vector comparison below checks the length as
            // well as the bytes.
            separate.resize(separateLength);

            Bytes buffer = input.data;
            std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
            bool needsChecksum = false;
            ASSERT_TRUE(System_QComp::Compress(buffer.data(), &length, &needsChecksum, buffer.data(),
                                               static_cast<std::uint32_t>(buffer.size()),
                                               static_cast<std::uint32_t>(list.size()), list.data()));
            buffer.resize(length);
            EXPECT_EQ(buffer, separate);
            EXPECT_EQ(needsChecksum, separateChecksum);

            // Decompressing in place, as tables are: the stored block at the
            // start of a buffer of the full length.
            Bytes table(input.data.size(), 0xEE);
            // Only the first length bytes hold the stored block and the rest stays 0xEE. Decoding
            // writes over its own input from the start, so the result is right only if the stored
            // bytes are read or saved before they are overwritten.
            std::memcpy(table.data(), buffer.data(), buffer.size());
            std::uint32_t produced = static_cast<std::uint32_t>(table.size());
            ASSERT_TRUE(System_QComp::Decompress(table.data(), &produced, table.data(), length));
            EXPECT_EQ(table, input.data);
        }
    }
}

TEST(Compression, OverlappingButShiftedBuffers)
{
    // The stored block ends up one byte before its source, which the
    // compressor has to read unchanged for every entry.
    const Bytes data = Sparse(5000);
    const QCompMethod list[] = {{0x02, 0}, {0x20, 0}, {0x30, 0}};
    Bytes expected(data.size());
    std::uint32_t expectedLength = static_cast<std::uint32_t>(data.size());
    bool checksum = false;
    // The run with separate buffers supplies the reference bytes for the overlapping one.
    ASSERT_TRUE(System_QComp::Compress(expected.data(), &expectedLength, &checksum, data.data(),
                                       static_cast<std::uint32_t>(data.size()), 3, list));
    // One extra byte lets the source start at offset 1 and the destination at offset 0. Comparing
    // pointers for equality would miss this overlap; the ranges have to be compared.
    Bytes buffer(data.size() + 1);
    std::memcpy(buffer.data() + 1, data.data(), data.size());
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    ASSERT_TRUE(System_QComp::Compress(buffer.data(), &length, &checksum, buffer.data() + 1,
                                       static_cast<std::uint32_t>(data.size()), 3, list));
    ASSERT_EQ(length, expectedLength);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + length, buffer.begin()));

    // And decoded into a buffer whose start overlaps the stored bytes' tail.
    Bytes area(data.size() + 64);
    // The stored block starts at offset 32 and the output fills offsets 0 to 4999, so decoding
    // overwrites stored bytes from offset 32 on. The 64 spare bytes keep the block inside the area
    // even at full length.
    std::memcpy(area.data() + 32, expected.data(), expectedLength);
    std::uint32_t produced = static_cast<std::uint32_t>(data.size());
    ASSERT_TRUE(System_QComp::Decompress(area.data(), &produced, area.data() + 32, expectedLength));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin()));
}

// Each method first decodes its own block at the right length, so the refusals that follow come
// from the changed length or the missing bytes and not from a block that was bad to begin with.
TEST(Compression, DecompressRefusesBadLengthsAndDamagedBlocks)
{
    const Bytes text = Text(4096);
    Bytes out;
    for (const QCompMethod method : {QCompMethod{0x02, 0}, QCompMethod{0x10, 0}, QCompMethod{0x12, 0},
                                     QCompMethod{0x20, 0}, QCompMethod{0x22, 0}, QCompMethod{0x30, 0}}) {
        const Bytes data = PaddedText(4096);
        const Bytes stored = Compress(data, {method}).bytes;
        SCOPED_TRACE(Hex(method.method));
        ASSERT_EQ(stored[0], method.method);
        ASSERT_TRUE(Decompress(stored, 4096, &out));
        // The expected length must come out exactly. (An LZMA stream carries
        // no end mark, so a shorter capacity just yields its first bytes.)
        if (method.method != 0x12) {
            EXPECT_FALSE(Decompress(stored, 4095, &out));
        }
        // The stream yields 4096 bytes, one fewer than asked for, and a short result counts as a
        // failure for all six methods.
        EXPECT_FALSE(Decompress(stored, 4097, &out));
        // Cut short.
        EXPECT_FALSE(Decompress(Bytes(stored.begin(), stored.end() - stored.size() / 3), 4096, &out));
        // Only the method byte is left here, with no coded data after it.
        EXPECT_FALSE(Decompress(Bytes(stored.begin(), stored.begin() + 1), 4096, &out));
    }
    // A stored length of 0, and a capacity below the stored length.
    std::uint32_t length = 10;
    // The out buffer still has the 4096 or so bytes the last helper call gave it, so a capacity of
    // 10 lies well inside it.
    EXPECT_FALSE(System_QComp::Decompress(out.data(), &length, text.data(), 0));
    length = 10;
    // A stored block is never longer than its data, so 11 stored bytes for a capacity of 10 cannot
    // be valid.
    EXPECT_FALSE(System_QComp::Decompress(out.data(), &length, text.data(), 11));
}

// Both faults are present: 6 stored bytes exceed the capacity of 4, and 0x40 is no known method.
// An unknown method leaves an entry in the error chain, so a chain that stays null proves the
// length was checked first.
TEST(Compression, CapacityBelowStoredLengthFailsBeforeTheMethodByte)
{
    Error::SetErrorChain(nullptr);
    const Bytes stored = {0x40, 1, 2, 3, 4, 5};
    Bytes out(4);
    std::uint32_t length = 4;
    EXPECT_FALSE(System_QComp::Decompress(out.data(), &length, stored.data(), 6));
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
}

TEST(Compression, UnknownMethodFailsBothWaysWithItsByteAsCode)
{
    const Bytes text = Text(1000);
    for (std::uint32_t count : {1u, 2u}) {
        Error::SetErrorChain(nullptr);
        const QCompMethod list[] = {{0x02, 0}, {0x40, 0}};
        // With a count of 1 the list is the unknown method alone; with 2 it follows a usable zlib
        // entry, which must not rescue the call.
        const QCompMethod* start = count == 1 ? list + 1 : list;
        Bytes out(text.size());
        std::uint32_t length = static_cast<std::uint32_t>(out.size());
        bool needsChecksum = true;
        EXPECT_FALSE(System_QComp::Compress(out.data(), &length, &needsChecksum, text.data(),
                                            static_cast<std::uint32_t>(text.size()), count, start));
        // Has to be a fatal check, because the next lines read through the pointer.
        ASSERT_NE(Error::GetErrorChain(), nullptr);
        EXPECT_EQ(Error::GetErrorChain()->code, 0x40);
        EXPECT_EQ(Error::GetErrorChain()->source, Error::kSourceArchive);
        EXPECT_STREQ(Error::GetErrorChain()->message, "System_QComp::Compress - Unrecognized Compression Type");
    }
    // The method bytes are checked even when the source is too short to gain.
    {
        const QCompMethod bad[] = {{0x40, 0}};
        std::uint8_t one = 7;
        std::uint32_t length = 1;
        bool needsChecksum = false;
        EXPECT_FALSE(System_QComp::Compress(&one, &length, &needsChecksum, &one, 1, 1, bad));
    }

    // Clears the entries left by the compressor, so the one read below can only come from
    // Decompress.
    Error::SetErrorChain(nullptr);
    const Bytes stored = {0x40, 1, 2, 3, 4, 5};
    Bytes out(100);
    std::uint32_t length = 100;
    // Six stored bytes fit the capacity of 100, so this time the call gets as far as the method
    // byte.
    EXPECT_FALSE(System_QComp::Decompress(out.data(), &length, stored.data(), 6));
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_EQ(Error::GetErrorChain()->code, 0x40);
    EXPECT_STREQ(Error::GetErrorChain()->message, "System_QComp::Decompress - Unrecognized Compression Type");
    Error::SetErrorChain(nullptr);

    for (std::uint8_t m = 0; m < 0xFF; ++m) {
        // 0x08 counts as known although the method lists in these tests do not use it.
        const bool known = m == 0x02 || m == 0x08 || m == 0x10 || m == 0x12 || m == 0x20 || m == 0x22 || m == 0x30;
        EXPECT_EQ(System_QComp::IsKnownMethod(m), known) << Hex(m);
    }
}

TEST(Compression, CompressRefusesADestinationSmallerThanTheSource)
{
    const Bytes text = Text(100);
    Bytes out(100);
    std::uint32_t length = 99;
    bool needsChecksum = false;
    const QCompMethod zlib[] = {{0x02, 0}};
    // A raw copy must always be possible, so room for 99 bytes is refused for a 100-byte source
    // however small the coded result might be.
    EXPECT_FALSE(System_QComp::Compress(out.data(), &length, &needsChecksum, text.data(), 100, 1, zlib));
}

TEST(Compression, ZlibWindowAndLevelFollowTheInput)
{
    // The window shrinks with the block: CMF carries window bits - 8 in its
    // high nibble. zlib raises a window of 8 bits to 9.
    const struct {
        std::size_t size;
        std::uint8_t cmf;
    } windows[] = {{200, 0x18},  {256, 0x18},  {257, 0x18},   {512, 0x18},   {513, 0x28},   {2048, 0x38},
                   {4096, 0x48}, {8192, 0x58}, {16384, 0x68}, {16385, 0x78}, {100000, 0x78}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.size);
        const Bytes stored = Compress(Text(w.size), {{0x02, 0}}).bytes;
        ASSERT_EQ(stored[0], 0x02);
        EXPECT_EQ(stored[1], w.cmf);
    }
    // FLG's top two bits give the level class: 9 -> 3, 1 -> 0, default (6) -> 2.
    const struct {
        std::uint8_t parameter;
        std::uint8_t levelClass;
    } levels[] = {{0, 2}, {1, 3}, {2, 0}, {3, 2}, {0xFF, 2}};
    for (const auto& l : levels) {
        SCOPED_TRACE(int(l.parameter));
        const Bytes stored = Compress(Text(4096), {{0x02, l.parameter}}).bytes;
        // FLG is the second byte of the zlib header and sits at index 2, behind the method byte
        // and CMF.
        EXPECT_EQ(stored[2] >> 6, l.levelClass);
    }
}

// zlib blocks are written and read by libdeflate; archives written by zlib
// itself, and readers that use zlib, must see the same bytes.
TEST(Compression, ZlibBlocksReadTheSameWithZlibItself)
{
    // The sizes lie on both sides of the 32768-byte maximum window, and a single byte checks the
    // case that cannot gain.
    const std::uint32_t sizes[] = {1, 200, 4000, 4096, 65536, 100000};
    for (std::uint32_t size : sizes) {
        const struct {
            const char* kind;
            Bytes bytes;
        } inputs[] = {
            {"text", Text(size)}, {"sparse", Sparse(size)}, {"random", RandomBytes(size)}, {"zeros", Bytes(size, 0)}};
        for (const auto& input : inputs) {
            SCOPED_TRACE(std::string(input.kind) + " " + std::to_string(size));
            for (std::uint8_t parameter : {0, 1, 2}) {
                const Bytes stored = Compress(input.bytes, {{0x02, parameter}}).bytes;
                if (stored[0] != 0x02)
                    continue;  // no gain: stored plainly
                Bytes plain(size);
                uLongf length = size;
                // Skipping the method byte leaves a complete zlib stream with header and Adler-32,
                // which zlib's own uncompress must accept.
                ASSERT_EQ(uncompress(plain.data(), &length, stored.data() + 1, stored.size() - 1), Z_OK);
                EXPECT_EQ(length, size);
                EXPECT_EQ(plain, input.bytes);
            }
            // zlib's own streams, with every window it may have chosen.
            for (int windowBits = 9; windowBits <= 15; ++windowBits) {
                z_stream stream{};
                ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
                // deflateBound gives the worst case for this stream, so the single deflate call
                // with Z_FINISH can reach Z_STREAM_END. The extra byte is for the method.
                Bytes stored(1 + deflateBound(&stream, size), 0);
                stored[0] = 0x02;
                // The cast is needed where zlib declares next_in without const; deflate only reads
                // from it.
                stream.next_in = const_cast<Bytef*>(input.bytes.data());
                stream.avail_in = size;
                stream.next_out = stored.data() + 1;
                stream.avail_out = static_cast<uInt>(stored.size() - 1);
                ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
                stored.resize(1 + stream.total_out);
                deflateEnd(&stream);
                // A block as long as its source would be read back as a raw copy, so such a stream
                // cannot stand for a stored block.
                if (stored.size() >= size)
                    continue;  // never stored compressed: no gain
                Bytes out;
                ASSERT_TRUE(Decompress(stored, size, &out)) << windowBits;
                EXPECT_EQ(out, input.bytes);
            }
        }
    }
}

TEST(Compression, ZlibDecodingRefusesDamageAndIgnoresWhatFollowsTheStream)
{
    const Bytes text = Text(4096);
    const Bytes stored = Compress(text, {{0x02, 0}}).bytes;
    ASSERT_EQ(stored[0], 0x02);
    Bytes out;
    Bytes followed = stored;
    // The decoder must stop at the end of the zlib stream. The longer block is still well below
    // 4096 bytes, so it is not taken for a raw copy.
    followed.insert(followed.end(), {'x', 'y', 'z'});
    ASSERT_TRUE(Decompress(followed, 4096, &out));
    EXPECT_EQ(out, text);

    const struct {
        const char* what;
        std::size_t at;  // byte XORed with 0x01, from the end when negative
        std::size_t cut;
    } damages[] = {{"header check", 2, 0}, {"Adler-32", stored.size() - 1, 0}, {"cut short", 0, 5}};
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes bad = stored;
        if (damage.at != 0)
            bad[damage.at] ^= 0x01;
        bad.resize(bad.size() - damage.cut);
        EXPECT_FALSE(Decompress(bad, 4096, &out));
    }
    // One byte too little room.
    Bytes small(4095);
    std::uint32_t length = 4095;
    EXPECT_FALSE(
        System_QComp::Decompress(small.data(), &length, stored.data(), static_cast<std::uint32_t>(stored.size())));
}

// Pins the layout of an LZMA block: method byte, a zero byte, the property byte, 4 bytes of
// dictionary size, 8 bytes of length, and the coded data from index 15. It then shows which of
// these fields the decoder depends on.
TEST(Compression, LzmaHeaderAndDictionary)
{
    const Bytes text = Text(4096);
    const Bytes stored = Compress(text, {{0x12, 0}}).bytes;
    ASSERT_EQ(stored[0], 0x12);
    EXPECT_EQ(stored[1], 0x00);
    // Works out to 3 + 9 * 10 = 93.
    EXPECT_EQ(stored[2], 3 + 9 * (0 + 5 * 2));  // lc 3, lp 0, pb 2
    std::uint64_t storedLength = 0;
    for (int i = 0; i < 8; ++i)
        storedLength |= static_cast<std::uint64_t>(stored[7 + i]) << (8 * i);
    EXPECT_EQ(storedLength, 4096u);

    const struct {
        std::uint32_t length;
        std::uint32_t dictionary;
    } dictionaries[] = {{0, 1},
                        {1, 2},
                        {2, 4},
                        {3, 4},
                        {4096, 8192},
                        {4097, 8192},
                        {(1u << 26) - 1, 1u << 26},
                        {1u << 26, 1u << 26},
                        {0xFFFFFFFF, 1u << 26}};
    // The size is the smallest power of two strictly above the length, so 4096 gives 8192 and not
    // 4096. It is capped at 1 << 26, which also keeps the largest 32-bit length from overflowing.
    for (const auto& d : dictionaries)
        EXPECT_EQ(LzmaDictionarySize(d.length), d.dictionary) << d.length;

    Bytes out;
    // First codec byte not 0; property byte above 224; too short for the header.
    Bytes bad = stored;
    bad[1] = 1;
    EXPECT_FALSE(Decompress(bad, 4096, &out));
    bad = stored;
    // The largest valid property byte is 8 + 9 * (4 + 5 * 4) = 224, so 225 is the first that must
    // be refused.
    bad[2] = 225;
    EXPECT_FALSE(Decompress(bad, 4096, &out));
    // The header ends at index 14, so 14 bytes are one too few.
    EXPECT_FALSE(Decompress(Bytes(stored.begin(), stored.begin() + 14), 4096, &out));
    // The stored dictionary size and length are not consulted.
    bad = stored;
    // Overwrites the dictionary size and the length, indexes 3 to 14. Decoding still works because
    // the output length comes from the caller.
    for (int i = 3; i < 15; ++i)
        bad[i] = 0x55;
    ASSERT_TRUE(Decompress(bad, 4096, &out));
    EXPECT_EQ(out, text);
}

TEST(CompressionArena, ServesSmallBlocksAndFallsBackToTheHeap)
{
    CompressionArena::Reset();
    // Count times size, 3 * 7 = 21 bytes. The next block must start at least that far on and be
    // aligned again, so with 16-byte alignment it cannot begin before offset 32.
    void* first = CompressionArena::Allocate(3, 7);
    void* second = CompressionArena::Allocate(1, 1);
    EXPECT_TRUE(CompressionArena::Contains(first));
    EXPECT_TRUE(CompressionArena::Contains(second));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % alignof(std::max_align_t), 0u);
    EXPECT_GE(static_cast<std::uint8_t*>(second) - static_cast<std::uint8_t*>(first), 21);
    std::memset(first, 0xAB, 21);

    // Too large for what is left: from the core allocator, freed back there.
    void* big = CompressionArena::Allocate(1, CompressionArena::kArenaSize);
    EXPECT_FALSE(CompressionArena::Contains(big));
    std::memset(big, 0, CompressionArena::kArenaSize);
    CompressionArena::Free(big);
    // Arena blocks are not given back one by one; their space returns with the next Reset.
    CompressionArena::Free(first);  // no effect inside the arena
    CompressionArena::Free(nullptr);

    // A reset starts from the beginning again.
    CompressionArena::Reset();
    // Getting the same pointer shows that the arena keeps its memory across a reset and serves
    // from its first byte again.
    EXPECT_EQ(CompressionArena::Allocate(1, 16), first);
}

// zlib blocks are coded by libdeflate, whose objects are the thread's own
// and outlive a call; the LZMA SDK works from the arena.
TEST(CompressionArena, LzmaResetsTheArenaAndWorksFromIt)
{
    const Bytes text = Text(4096);
    const Bytes zlib = Compress(text, {{0x02, 0}}).bytes;
    const Bytes lzma = Compress(text, {{0x12, 0}}).bytes;
    ASSERT_EQ(zlib[0], 0x02);
    ASSERT_EQ(lzma[0], 0x12);
    Bytes out(text.size());
    const struct {
        const char* name;
        // Lambdas without captures convert to this pointer type, so the buffers they need are
        // passed as arguments.
        void (*run)(const Bytes& text, const Bytes& zlib, const Bytes& lzma, Bytes* out);
    } calls[] = {
        {"LZMA compress",
         [](const Bytes& t, const Bytes&, const Bytes&, Bytes* o) {
             // The capacity is one byte below the source size. The return value is not examined,
             // since only the effect on the arena counts here.
             std::uint32_t length = static_cast<std::uint32_t>(o->size() - 1);
             LzmaCompress(o->data(), &length, t.data(), static_cast<std::uint32_t>(t.size()), nullptr, 0);
         }},
        {"LZMA decompress",
         [](const Bytes&, const Bytes&, const Bytes& l, Bytes* o) {
             std::uint32_t length = static_cast<std::uint32_t>(o->size());
             // The codec function takes the data without the method byte, hence the + 1 and the
             // shorter length.
             EXPECT_TRUE(LzmaDecompress(o->data(), &length, l.data() + 1, static_cast<std::uint32_t>(l.size() - 1)));
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // Fill the arena to its last 16 bytes: without a reset, the next
        // block could not come from it.
        CompressionArena::Reset();
        auto* start = static_cast<std::uint8_t*>(CompressionArena::Allocate(1, CompressionArena::kArenaSize - 16));
        ASSERT_TRUE(CompressionArena::Contains(start));
        call.run(text, zlib, lzma, &out);
        // After a reset this block comes from the arena. If the codec had reset the arena but
        // taken nothing, it would get the arena's first address, which is start, so a different
        // address shows that memory was taken.
        void* next = CompressionArena::Allocate(1, 16);
        EXPECT_TRUE(CompressionArena::Contains(next)) << "the codec call did not reset the arena";
        EXPECT_NE(next, start) << "the codec took nothing from the arena";
        // Free accepts the block wherever it came from, so this holds even when the check above
        // has failed.
        CompressionArena::Free(next);
    }
}

}  // namespace
