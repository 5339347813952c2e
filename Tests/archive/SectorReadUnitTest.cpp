// The sector read unit on its own, over an in-memory child holding a
// member's stored bytes: the worker split, the offset-table states, clamping,
// and stored lengths that no writer produces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;

// Follows the chain of error records and compares whole texts; a record without a message is
// skipped.
bool ChainHas(const char* message)
{
    for (Error::ErrorRecord* r = Error::GetErrorChain(); r; r = r->next)
        if (r->message && std::string(r->message) == message)
            return true;
    return false;
}

// The stored bytes of one sectored member of 512-byte sectors, as the
// builder lays them out.
Bytes StoredMember(const Bytes& data, uint32_t flags, BuilderMember::Checksums checksums)
{
    ArchiveBuilder builder;
    // Without the list file and the attributes, the member is the only one in the archive and so
    // has index 0 in the layout.
    builder.writeListFile = false;
    builder.writeAttributes = false;
    BuilderMember m{"m", data, flags};
    m.checksums = checksums;
    builder.Add(m);
    BuildLayout layout;
    Bytes file = builder.Build(&layout);
    return Bytes(file.begin() + layout.memberPositions[0],
                 file.begin() + layout.memberPositions[0] + layout.memberStoredSizes[0]);
}

// Builds an offset table from plain numbers, as 32-bit little-endian words, so that tests can make
// tables that contradict their data.
Bytes Table(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words) {
        uint8_t b[4];
        StoreU32LE(b, w);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

TEST(SectorReadUnit, WorkerSplit)
{
    // In these rows there is always one part more than workers, a split leaves at least 4 sectors
    // to a part, and there are never more parts than 8 or than a nonzero processor count. So 12
    // sectors give 3 parts even with 8 processors. Sectors left over go one each to the first
    // parts: 35 over 4 is 9, 9, 9, 8.
    const struct {
        uint32_t sectors, processors, workers;
        std::vector<uint32_t> parts;
    } cases[] = {
        // clang-format off
        {0, 8, 0, {0}},
        {7, 8, 0, {7}},
        {8, 16, 1, {4, 4}},
        {32, 4, 3, {8, 8, 8, 8}},
        {33, 4, 3, {9, 8, 8, 8}},
        {35, 4, 3, {9, 9, 9, 8}},
        {100, 0, 0, {100}},  // no processor count: as one
        {100, 1, 0, {100}},
        {1000, 64, 7, {125, 125, 125, 125, 125, 125, 125, 125}},
        {12, 8, 2, {4, 4, 4}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, " + std::to_string(c.processors) + " processors");
        SectorWorkerSplit split = ComputeSectorWorkerSplit(c.sectors, c.processors);
        EXPECT_EQ(split.workers, c.workers);
        ASSERT_EQ(split.parts, c.parts.size());
        // The parts must follow each other without gap or overlap, so each one starts where the
        // sum of those before it ends.
        uint32_t at = 0;
        for (uint32_t i = 0; i < split.parts; ++i) {
            EXPECT_EQ(split.firstSector[i], at);
            EXPECT_EQ(split.sectorCount[i], c.parts[i]);
            at += split.sectorCount[i];
        }
    }
}

TEST(SectorReadUnit, SizeZeroOrNoChildCreatesNothing)
{
    // When there is nothing to wrap, the child itself comes back, so the test still has a single
    // reference to release.
    TestUnit* child = TestUnit::Create(Bytes{});
    EXPECT_EQ(IOKarvoSectorReadUnit::Create(nullptr, 0, 0, 512, KRV_FILE_COMPRESSED, 0, child), child);
    EXPECT_EQ(IOKarvoSectorReadUnit::CreateSingleUnit(nullptr, 0, 0, KRV_FILE_COMPRESSED, 0, child), child);
    EXPECT_EQ(IOKarvoSectorReadUnit::Create(nullptr, 10, 10, 512, KRV_FILE_COMPRESSED, 0, nullptr), nullptr);
    IOUnit::Release(child);
}

TEST(SectorReadUnit, ReadsClampAndRefuseWhatTheAlignUnitNeverSends)
{
    const Bytes data = TextBytes(1300);
    TestUnit* child = TestUnit::Create(StoredMember(data, KRV_FILE_COMPRESSED, BuilderMember::Checksums::Valid));
    // Create takes over the test's reference to the child, so releasing the unit is enough here.
    // Tests that look at the child afterwards acquire a second one first.
    IOUnit* unit = IOKarvoSectorReadUnit::Create(nullptr, 1300, static_cast<uint32_t>(child->Bytes().size()), 512,
                                                 KRV_FILE_COMPRESSED | KRV_FILE_SECTOR_CHECKSUMS, 0, child);
    // Create can return the child itself, so this makes sure that the calls below reach a sector
    // read unit.
    ASSERT_NE(unit, child);
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 1300u);
    // The unit is read-only: even setting the size it already has is refused, while a flush has
    // nothing to do and succeeds.
    EXPECT_FALSE(unit->Write(data.data(), 0, 512));
    EXPECT_FALSE(unit->SetSize(1300));
    EXPECT_TRUE(unit->Flush());

    // The filler makes bytes visible that a read should have left alone.
    Bytes out(2048, 0xCC);
    uint32_t done = 99;
    EXPECT_TRUE(unit->Read(out.data(), 0, 0, &done));
    EXPECT_EQ(done, 0u);
    // Past the end: cut with done, refused without.
    EXPECT_TRUE(unit->Read(out.data(), 512, 1024, &done));
    // The member has 1300 bytes, so from 512 on there are 788; the byte behind them must still be
    // the filler.
    EXPECT_EQ(done, 788u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 788, data.begin() + 512));
    EXPECT_EQ(out[788], 0xCC);
    EXPECT_FALSE(unit->Read(out.data(), 512, 1024, nullptr));
    // Only the low 32 bits of the position count.
    EXPECT_TRUE(unit->Read(out.data(), (1ull << 32) + 1024, 276, nullptr));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 276, data.begin() + 1024));
    // Not on a sector boundary, or not whole sectors before the end.
    EXPECT_FALSE(unit->Read(out.data(), 100, 512, nullptr));
    // 700 bytes would stop inside the second sector with more data following, unlike a short last
    // sector.
    EXPECT_FALSE(unit->Read(out.data(), 0, 700, nullptr));
    IOUnit::Release(unit);
}

TEST(SectorReadUnit, FailedTableLoadIsFinal)
{
    const Bytes data = TextBytes(2000);
    const Bytes stored = StoredMember(data, KRV_FILE_COMPRESSED, BuilderMember::Checksums::None);
    TestUnit* child = TestUnit::Create(stored);
    IOUnit::Acquire(child);
    IOUnit* unit = IOKarvoSectorReadUnit::Create(nullptr, 2000, static_cast<uint32_t>(stored.size()), 512,
                                                 KRV_FILE_COMPRESSED, 0, child);
    // The offset table is loaded by the first read of the unit, so that is the child read that
    // fails.
    child->FailNext(TestUnit::Op::Read);
    Bytes out(2000);
    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(unit->Read(out.data(), 0, 2000, nullptr));
    EXPECT_TRUE(ChainHas("LoadSectorTable failed"));
    // Forgets the failed attempt, so that the count below covers the second one alone.
    child->ClearCalls();
    // The bytes would read now, but the unit does not try again.
    EXPECT_FALSE(unit->Read(out.data(), 0, 2000, nullptr));
    EXPECT_EQ(child->CountOf(TestUnit::Op::Read), 0u);
    IOUnit::Release(unit);
    IOUnit::Release(child);
}

TEST(SectorReadUnit, StoredLengthsBeyondTheDataAreUnreadable)
{
    // Sector 0 claims 600 stored bytes for 512 bytes of data; staging it in
    // its output area would write before the caller's buffer.
    const struct {
        // 1000 bytes in sectors of 512 are two sectors, so a plain table has three offsets and
        // takes 12 bytes, which is why the first offset is 12. The row with only 8 stored bytes
        // can't even hold that table.
        const char* what;
        Bytes stored;
        uint32_t size;
        uint32_t storedSize;
        bool singleUnit;
    } cases[] = {
        {"sector longer than a sector",
         [] {
             // The first sector runs from 12 to 612, so it claims 600 bytes.
             Bytes b = Table({12, 612, 712});
             b.resize(712, 0x02);
             return b;
         }(),
         1000, 712, false},
        {"offsets not increasing",
         [] {
             // The second sector would end at 200, before its start at 300, and an unsigned
             // subtraction would turn that into a huge length.
             Bytes b = Table({12, 300, 200});
             b.resize(400, 0x02);
             return b;
         }(),
         1000, 400, false},
        {"offset past the stored size",
         [] {
             // The last offset, 900, lies beyond the 400 bytes that are stored.
             Bytes b = Table({12, 300, 900});
             b.resize(400, 0x02);
             return b;
         }(),
         1000, 400, false},
        {"table longer than the stored bytes", Table({12, 20}), 1000, 8, false},
        {"checksum block longer than 4 x S",
         [] {
             // A first offset of 16 means a fourth offset, which ends a checksum block behind the
             // sectors. It runs from 200 to 300, so 100 bytes, where two sectors allow 8.
             Bytes b = Table({16, 100, 200, 300});
             b.resize(300, 0x02);
             return b;
         }(),
         1000, 300, false},
        {"single unit longer than the member", Bytes(200, 0x02), 100, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestUnit* child = TestUnit::Create(c.stored);
        IOUnit::Acquire(child);
        IOUnit* unit =
            c.singleUnit
                ? IOKarvoSectorReadUnit::CreateSingleUnit(nullptr, c.size, c.storedSize,
                                                          KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED, 0, child)
                : IOKarvoSectorReadUnit::Create(nullptr, c.size, c.storedSize, 512, KRV_FILE_COMPRESSED, 0, child);
        // The read goes to the middle of the buffer, with 1000 guard bytes in front and at least
        // as many behind, so a write on either side shows.
        Bytes guard(3000, 0xAB);
        Error::SetErrorChain(nullptr);
        EXPECT_FALSE(unit->Read(guard.data() + 1000, 0, c.size, nullptr));
        EXPECT_TRUE(ChainHas("LoadSectorTable failed"));
        // Nothing but the offset table was read, and nothing written.
        EXPECT_LE(child->CountOf(TestUnit::Op::Read), 1u);
        EXPECT_TRUE(std::all_of(guard.begin(), guard.end(), [](uint8_t b) { return b == 0xAB; }));
        IOUnit::Release(unit);
        IOUnit::Release(child);
    }
}

TEST(SectorReadUnit, RunsOfLikeSectorsAreReadInOneChildReadEach)
{
    // Sectors 0-1 compress, 2-3 do not, 4 compresses: three runs, three reads
    // after the table.
    Bytes data = TextBytes(2560);
    Bytes noise = RandomBytes(1024, 9);
    // The noise covers bytes 1024 to 2047, which are exactly sectors 2 and 3.
    std::copy(noise.begin(), noise.end(), data.begin() + 1024);
    const Bytes stored = StoredMember(data, KRV_FILE_COMPRESSED, BuilderMember::Checksums::Valid);
    TestUnit* child = TestUnit::Create(stored);
    IOUnit::Acquire(child);
    IOUnit* unit = IOKarvoSectorReadUnit::Create(nullptr, 2560, static_cast<uint32_t>(stored.size()), 512,
                                                 KRV_FILE_COMPRESSED | KRV_FILE_SECTOR_CHECKSUMS, 0, child);
    Bytes out(2560);
    ASSERT_TRUE(unit->Read(out.data(), 0, 2560, nullptr));
    EXPECT_TRUE(out == data);
    // The cast holds because Create had a child and a size above 0, and so returned a unit of its
    // own.
    auto* sectors = static_cast<IOKarvoSectorReadUnit*>(unit);
    // Asked only after the read, since it is the first read that loads the table.
    EXPECT_TRUE(sectors->HasSectorChecksums());
    EXPECT_EQ(sectors->GetSectorCount(), 5u);
    // Table, checksum block, then one read per run.
    EXPECT_EQ(child->CountOf(TestUnit::Op::Read), 2u + 3u);
    IOUnit::Release(unit);
    IOUnit::Release(child);
}

}  // namespace
