// The mapping of a file's byte range onto its transport on the servers, the
// requests it turns into, and the chunk check that strips the MD5 texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Streaming/Downloads/TransportLayout.h"
#include "Support/TransportFiles.h"

using namespace Varnholt::File::Transport;
using Varnholt::Test::MakeTransportFile;
using Varnholt::Test::MD5Hex;
using Varnholt::Test::SplitTransportFile;
using Varnholt::Test::TransportTestData;

namespace
{

// One expected request. Both positions are inclusive and count within the split file, MD5 texts
// included, while dataLength counts only the file's data.
struct ExpectedPiece
{
    std::string suffix; // after the URL
    uint64_t first;
    uint64_t last;
    uint32_t dataLength;
};

struct MappingCase
{
    const char* name;
    uint64_t fileSize;
    int32_t md5size;
    int32_t splitsize;
    uint64_t offset;
    uint32_t length;
    // How far the wanted range starts inside the first chunk fetched; a caller has to skip that
    // many bytes after the check.
    uint32_t chunkOffset;
    std::vector<ExpectedPiece> pieces;
};

// What a range download asks for: the mapped range, cut into pieces.
std::vector<TransportPiece> Plan(const MappingCase& c, uint32_t* chunkOffset)
{
    uint64_t first = c.offset;
    // Inclusive, so the length must be at least 1. The mapping rewrites both ends in place, from
    // positions in the file to positions in the transport.
    uint64_t last = c.offset + c.length - 1;
    *chunkOffset = MapRangeToTransport(first, last, c.md5size, c.fileSize);
    std::vector<TransportPiece> pieces;
    SplitTransportRange("u", first, last, *chunkOffset, c.splitsize, c.md5size, c.length, pieces);
    return pieces;
}

TEST(TransportLayout, RangesMapOntoPiecesWithinTheirSplitFiles)
{
    // Whole chunks are fetched, since a digest covers a whole chunk. In the second case offset
    // 20000 lies 3616 bytes into chunk 1, which starts at 16416 in the transport. The range ends
    // at byte 36383 in chunk 2, whose text ends at 3 * 16416 - 1 = 49247. Lengths past the end of
    // the file are cut: 100 bytes in chunks of 10 give 10 * 42 = 420 transport bytes, so the last
    // position is 419.
    const MappingCase cases[] = {
        {"no transport: the range itself", 65536, 0, 0, 16384, 16384, 0, {{"", 16384, 32767, 16384}}},
        {"split larger than the file, start inside a chunk", 100000, 16384, 1 << 24, 20000, 16384, 3616,
         {{".0", 16416, 49247, 16384}}},
        {"last chunk of a file one byte short of a chunk multiple", 32767, 16384, 0, 16384, 16383, 0,
         {{"", 16416, 32830, 16383}}},
        {"last block of 5,000,000 bytes", 5000000, 16384, 1048576, 4997120, 2880, 0,
         {{".4", 804384, 807295, 2880}}},
        {"first block", 5000000, 16384, 1048576, 0, 16384, 0, {{".0", 0, 16415, 16384}}},
        {"across one split boundary", 5000000, 16384, 1048576, 1032192, 32768, 0,
         {{".0", 1034208, 1050623, 16384}, {".1", 0, 16415, 16384}}},
        {"over three split files", 5000000, 16384, 1048576, 1032192, 1081344, 0,
         {{".0", 1034208, 1050623, 16384}, {".1", 0, 1050623, 1048576}, {".2", 0, 16415, 16384}}},
        {"across a boundary, inside chunks at both ends", 5000000, 16384, 1048576, 1040000, 20000, 7808,
         {{".0", 1034208, 1050623, 8576}, {".1", 0, 16415, 11424}}},
        {"md5size 0: split files of splitsize bytes", 300000, 0, 65536, 60000, 10000, 0,
         {{".0", 60000, 65535, 5536}, {".1", 0, 4463, 4464}}},
        {"splitsize 0: one request against the URL", 100000, 16384, 0, 32768, 40000, 0,
         {{"", 32832, 82079, 40000}}},
        {"the short last block", 100000, 16384, 0, 98304, 16384, 0, {{"", 98496, 100223, 1696}}},
        {"a range past the file's end stays within the transport file", 100, 10, 0, 0, 151, 0,
         {{"", 0, 419, 100}}},
        {"md5size 0: a range past the file's end stays within the last split file", 100000, 0, 65536, 90000,
         20000, 0, {{".1", 24464, 34463, 10000}}},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t chunkOffset = 0;
        const std::vector<TransportPiece> pieces = Plan(c, &chunkOffset);
        EXPECT_EQ(chunkOffset, c.chunkOffset);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pieces[i].url, "u" + c.pieces[i].suffix);
            EXPECT_EQ(pieces[i].first, c.pieces[i].first);
            EXPECT_EQ(pieces[i].last, c.pieces[i].last);
            EXPECT_EQ(pieces[i].dataLength, c.pieces[i].dataLength);
        }
    }
}

TEST(TransportLayout, TheTransportOf5000000BytesMatchesItsSplitFiles)
{
    EXPECT_EQ(TransportSplitBytes(1048576, 16384), 1050624u);
    EXPECT_EQ(TransportSplitBytes(65536, 0), 65536u);
    EXPECT_EQ(TransportSplitBytes(0, 16384), 0u);
    const std::string transport = MakeTransportFile(TransportTestData(5000000), 16384);
    // 5000000 bytes make 306 chunks, the last one short, and 306 * 32 = 9792 bytes of texts.
    EXPECT_EQ(transport.size(), 5009792u);
    const std::vector<std::string> splits = SplitTransportFile(transport, 1048576, 16384);
    ASSERT_EQ(splits.size(), 5u);
    // What four full splits of 1050624 bytes leave over; the mapping case for the last block ends
    // at 807295, the final byte of this file.
    EXPECT_EQ(splits[4].size(), 807296u);
}

TEST(TransportLayout, CheckStripsTheTextsOfGoodChunks)
{
    const std::string data = TransportTestData(1000, 7);
    // Filled beforehand to show that the output is replaced, not appended to.
    std::string out = "left over";
    ASSERT_TRUE(CheckTransportMD5(out, MakeTransportFile(data, 300), 300));
    EXPECT_EQ(out, data);

    // Upper-case digests are digests too.
    const std::string chunk = data.substr(0, 50);
    // A single chunk of 50 bytes passes with a chunk size of 300, because the last chunk may be
    // short.
    ASSERT_TRUE(CheckTransportMD5(out, chunk + MD5Hex(chunk, true), 300));
    EXPECT_EQ(out, chunk);
}

TEST(TransportLayout, CheckRefusesBadChunks)
{
    const std::string data = TransportTestData(1000, 7);
    const std::string good = MakeTransportFile(data, 300);
    // Works on a fresh copy each time, so every case has just one damaged byte.
    auto flipped = [&](size_t at) {
        std::string bad = good;
        bad[at] ^= 0x01;
        return bad;
    };
    std::string notHex = good;
    notHex.replace(300, 32, std::string(32, 'z'));
    // A full chunk with its text takes 332 bytes. Offset 17 is therefore data of the first chunk,
    // 300 + 332 + 5 is a digit of the second text, and 40 bytes before the end is data of the last
    // chunk, whose text fills the final 32. Cutting off one byte shifts where that text is taken
    // from, so the digest no longer matches. Empty input and a chunk size of 0 are refused as
    // well.
    struct Case
    {
        const char* name;
        std::string received;
        int32_t md5size;
    } cases[] = {
        {"a wrong byte in the first chunk", flipped(17), 300},
        {"a wrong byte in the short last chunk", flipped(good.size() - 40), 300},
        {"a wrong digit in a text", flipped(300 + 332 + 5), 300},
        {"a text that is not hexadecimal", notHex, 300},
        {"a tail shorter than a text", good.substr(0, 332 + 20), 300},
        {"a last chunk cut short", good.substr(0, good.size() - 1), 300},
        {"empty", "", 300},
        {"no chunk size", good, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_FALSE(CheckTransportMD5(out, c.received, c.md5size));
    }
}

} // namespace
