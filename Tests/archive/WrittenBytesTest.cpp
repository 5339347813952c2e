// The bytes the writer stores, pinned: the sector-checksum block compressed
// with the sparse method, and compressed tables as zlib streams with the
// format's parameters, enciphered with their keys.
#include <gtest/gtest.h>

#include <zlib.h>

#include "Packages/Karvo/KarvoFormat.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// The window bits a block of this length is compressed with.
int WindowBitsFor(uint32_t length)
{
    int bits = 8;
    while (bits < 15 && length > (1u << bits))
        ++bits;
    return bits;
}

// 0x02 followed by the zlib stream of the bytes at the default level.
Bytes ZlibBlock(const Bytes& plain)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WindowBitsFor(uint32_t(plain.size())), 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    Bytes out(plain.size() + 64);
    stream.next_in = const_cast<Bytef*>(plain.data());
    stream.avail_in = uInt(plain.size());
    stream.next_out = out.data() + 1;
    stream.avail_out = uInt(out.size() - 1);
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(1 + stream.total_out);
    deflateEnd(&stream);
    out[0] = kCompMethodZlib;
    return out;
}

Bytes Slice(const Bytes& bytes, uint64_t position, uint64_t length)
{
    return Bytes(bytes.begin() + std::ptrdiff_t(position), bytes.begin() + std::ptrdiff_t(position + length));
}

}  // namespace

// Seven sectors that zlib shrinks (no checksum: 0) and a raw last one: the
// checksum block is the sparse form of seven zero words and one value.
TEST(WrittenBytes, SectorChecksumBlockIsSparse)
{
    Bytes data = TextBytes(7 * 4096, 3);
    const Bytes noise = RandomBytes(1000, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "m", data, KRV_FILE_COMPRESSED));
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(created.archive, "m", &entry));
    ASSERT_TRUE(created.Close());
    const Bytes bytes = created.Data();

    const uint32_t sectors = 8;
    const uint8_t* table = bytes.data() + entry.offset;
    ASSERT_EQ(LoadU32LE(table), 4 * (sectors + 2));
    const uint32_t start = LoadU32LE(table + 4 * sectors);
    const uint32_t end = LoadU32LE(table + 4 * (sectors + 1));
    const uint32_t lastStart = LoadU32LE(table + 4 * (sectors - 1));
    ASSERT_EQ(start - lastStart, 1000u);  // the last sector is raw
    const uint32_t adler = static_cast<uint32_t>(adler32(0, bytes.data() + entry.offset + lastStart, 1000));
    const Bytes expected = {0x20,
                            0x00,
                            0x00,
                            0x00,
                            0x20,  // sparse, 32 bytes
                            0x19,  // 28 zero bytes
                            0x83,  // 4 literal bytes
                            uint8_t(adler),
                            uint8_t(adler >> 8),
                            uint8_t(adler >> 16),
                            uint8_t(adler >> 24)};
    EXPECT_EQ(Slice(bytes, entry.offset + start, end - start), expected);
}

// Compressed tables are stored as 0x02 and a zlib stream of the plain
// table, enciphered with the table's key.
TEST(WrittenBytes, CompressedTablesAreZlibStreams)
{
    MemoryArchive created(4096, 0, true);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(WriteMember(created.archive, NumberedName("name", i), TextBytes(10, i), 0));
    ASSERT_TRUE(created.Close());
    const Bytes bytes = created.Data();
    const ArchiveHeader header = ParseArchiveHeader(bytes.data());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &reopened));
    LoadArchiveTables(reopened);
    ASSERT_EQ(reopened->hashTable.size(), header.hashTableEntries);
    ASSERT_EQ(reopened->blockTable.size(), header.blockTableEntries);

    Bytes plainHash(16ull * header.hashTableEntries);
    for (uint32_t i = 0; i < header.hashTableEntries; ++i) {
        SerializeHashEntry(reopened->hashTable[i], plainHash.data() + 16ull * i);
        // An empty slot is written all ones; loading clears its byte 11.
        if (reopened->hashTable[i].blockIndex == k_hashSlotEmpty)
            plainHash[16ull * i + 11] = 0xFF;
    }
    Bytes plainBlock(16ull * header.blockTableEntries);
    for (uint32_t i = 0; i < header.blockTableEntries; ++i) {
        const BlockEntry& e = reopened->blockTable[i];
        StoreU32LE(plainBlock.data() + 16ull * i, uint32_t(e.offset));
        StoreU32LE(plainBlock.data() + 16ull * i + 4, e.storedSize);
        StoreU32LE(plainBlock.data() + 16ull * i + 8, e.size);
        StoreU32LE(plainBlock.data() + 16ull * i + 12, e.flags);
    }
    QFileCloseArchive(reopened);

    struct Case {
        const char* table;
        Bytes plain;
        uint32_t key;
        uint64_t position;
        uint64_t storedEnd;
    } cases[] = {
        {"hash", plainHash, k_hashTableKey, header.hashTableOffset, header.blockTableOffset},
        {"block", plainBlock, k_blockTableKey, header.blockTableOffset, header.extendedTableOffset},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.table);
        // The deflate data is the encoder's own; the method byte and the
        // zlib header (window and level) are what zlib itself writes, and the
        // stream inflates to the table.
        Bytes stored = Slice(bytes, c.position, c.storedEnd - c.position);
        ASSERT_GE(stored.size(), 7u);
        ASSERT_LT(stored.size(), c.plain.size());
        DecipherBlock(stored.data(), uint32_t(stored.size()), c.key);
        const Bytes zlib = ZlibBlock(c.plain);
        EXPECT_EQ(Slice(stored, 0, 3), Slice(zlib, 0, 3));
        Bytes plain(c.plain.size());
        uLongf length = uLongf(plain.size());
        ASSERT_EQ(uncompress(plain.data(), &length, stored.data() + 1, uLong(stored.size() - 1)), Z_OK);
        EXPECT_EQ(length, c.plain.size());
        EXPECT_EQ(plain, c.plain);
    }
    // The extended table that fixes the block table's end: one zero word
    // per entry, and the file ends with it.
    EXPECT_EQ(bytes.size(), header.extendedTableOffset + 2ull * header.blockTableEntries);
    EXPECT_EQ(Slice(bytes, header.extendedTableOffset, 2ull * header.blockTableEntries),
              Bytes(2ull * header.blockTableEntries, 0));
}
