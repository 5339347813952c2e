// Opening and reading archive members: every member kind and method byte,
// enciphered and key-adjusted members, sector checksums, damaged data,
// the whole-member CRC for LZMA sectors, QFileReadFile's retry and short-read
// rules, QFileLoadFile and override files on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "Packages/Compression/Compression.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;

// One stored block with a single method through the dispatcher (the data
// itself when the method does not gain).
template <uint8_t Method> Bytes EncodeWith(const uint8_t* data, uint32_t length)
{
    Bytes out(length);
    // Goes in as the room in out and comes back as the number of bytes written, which is why out
    // is cut to it afterwards. The room equals the input length, so a stored block cannot be
    // longer than its data.
    uint32_t stored = length;
    bool needsChecksum = false;
    QCompMethod method{Method, 0};
    EXPECT_TRUE(System_QComp::Compress(out.data(), &stored, &needsChecksum, data, length, 1, &method));
    out.resize(stored);
    return out;
}

// A bare DCL implode stream with binary literals and 4 dictionary bits:
// literals, and copies at distance 1 for runs of 264 bytes or more.
class DclBits {
public:
    // Appends the low count bits of value, lowest bit first, filling each output byte from bit 0
    // upwards. On a byte boundary, Put(1, 1) followed by Put(0, 7) produces the byte 0x01. A
    // partly filled byte waits in m_byte until later bits complete it or Finish writes it.
    void Put(uint32_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            m_byte |= ((value >> i) & 1u) << m_used;
            if (++m_used == 8) {
                out.push_back(static_cast<uint8_t>(m_byte));
                m_byte = 0;
                m_used = 0;
            }
        }
    }
    // Length symbol 15 (lengths 264-519): seven code bits, all inverted to 0.
    void LongLength(uint32_t length)
    {
        // The leading 1 announces a copy, where Implode puts a 0 before a literal. The last eight
        // bits hold length - 264, so 264 is written as 0 and 519 as 255, the largest value that
        // fits.
        Put(1, 1);
        Put(0, 7);
        Put(length - 264, 8);
    }
    Bytes Finish()
    {
        // A last byte that is only partly filled goes out with its unused high bits at 0. m_used
        // is not reset, so Finish belongs at the very end, once per stream.
        if (m_used)
            out.push_back(static_cast<uint8_t>(m_byte));
        return out;
    }
    // The two header bytes are in place before the first Put, so what Finish returns is a complete
    // stream.
    Bytes out{0, 4};

private:
    uint32_t m_byte = 0;
    uint32_t m_used = 0;
};

// Encodes greedily: at each position it counts how many following bytes repeat the previous one,
// and writes either one long copy or a single literal. 400 equal bytes become a literal of 9 bits
// and a copy of 399 in 22 bits: 1 + 7 + 8 for the length (399 - 264 = 135) and 2 + 4 for the
// distance.
Bytes Implode(const uint8_t* data, uint32_t length)
{
    DclBits bits;
    uint32_t pos = 0;
    while (pos < length) {
        uint32_t run = 0;
        // Position 0 has no previous byte to copy, so it is written as a literal. The cap of 518
        // keeps a data run from producing length 519, which would end the stream early; a longer
        // run simply continues with the next round.
        while (pos > 0 && pos + run < length && run < 518 && data[pos + run] == data[pos - 1])
            ++run;
        if (run >= 264) {
            bits.LongLength(run);
            bits.Put(3, 2);  // distance symbol 0, inverted
            bits.Put(0, 4);  // low distance bits: distance 1
            pos += run;
        } else {
            bits.Put(0, 1);
            bits.Put(data[pos++], 8);
        }
    }
    bits.LongLength(519);  // end of stream
    Bytes stream = bits.Finish();
    // The same rule as in EncodeWith: a result that does not shrink is dropped for the plain data,
    // so a block of full length means uncompressed bytes.
    if (stream.size() >= length)
        return Bytes(data, data + length);
    return stream;
}

// Method byte 0x08: a DCL stream behind the dispatcher's method byte.
Bytes ImplodeWithMethodByte(const uint8_t* data, uint32_t length)
{
    Bytes stream = Implode(data, length);
    // The method byte counts towards the stored size: a stream of length - 1 bytes would reach
    // full length with it and be taken for plain data, so it is rejected here.
    if (stream.size() + 1 >= length)
        return Bytes(data, data + length);
    stream.insert(stream.begin(), kCompMethodDCL);
    return stream;
}

// Runs of 400 equal letters. After the first byte of a run 399 are left, which lies between the
// 264 a copy needs and the 518 it may cover, so a whole run takes one literal and one copy.
Bytes ImplodableBytes(uint32_t size)
{
    Bytes out(size);
    for (uint32_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>('a' + (i / 400) % 26);
    return out;
}

// Zero runs with text between them: sparse coding gains, and so does a
// second step after it.
Bytes ZeroTextBytes(uint32_t size)
{
    Bytes out(size, 0);
    Bytes text = TextBytes(size);
    // The pattern repeats every 192 bytes: 64 bytes of text, then 128 zeros.
    for (uint32_t i = 0; i < size; ++i)
        if ((i / 64) % 3 == 0)
            out[i] = text[i];
    return out;
}

// Half of each 512 bytes random, half zeros: zlib keeps a bit over half.
Bytes HalfRandomBytes(uint32_t size, uint32_t seed = 3)
{
    Bytes out = RandomBytes(size, seed);
    // Bytes 0 to 255 stay random, 256 to 511 become zero, and so on. The random half hardly
    // compresses, which keeps stored sizes large and predictable.
    for (uint32_t i = 0; i < size; ++i)
        if ((i / 256) % 2 == 1)
            out[i] = 0;
    return out;
}

// Holds an archive open for one scope and checks that closing it succeeds. A failed open is
// recorded but does not stop the test, since a fatal assertion cannot be used in a constructor;
// the handle then stays null and the destructor has nothing to close.
class Opened {
public:
    explicit Opened(const Bytes& bytes, int32_t priority = 0, const char* name = "memory.krv")
    {
        EXPECT_TRUE(OpenArchiveBytes(bytes, 0, &m_handle, priority, name));
    }
    ~Opened()
    {
        if (m_handle) {
            EXPECT_TRUE(QFileCloseArchive(m_handle));
        }
    }
    QFileArchive get() const { return m_handle; }

private:
    QFileArchive m_handle = nullptr;
};

// Reads a member through QFileReadFile in pieces of `piece` bytes.
bool ReadMember(QFileArchive archive, const std::string& name, Bytes* out, uint32_t piece = 0x100000,
                uint32_t flags = 0)
{
    // Cleared first, so a caller can use one buffer for several reads and does not see old bytes
    // after a failure.
    out->clear();
    IOKarvoUnit* unit = nullptr;
    if (QFileOpenFileEx(archive, name.c_str(), nullptr, flags, &unit) == QFILE_OPEN_FAILED)
        return false;
    uint64_t size = 0;
    bool ok = unit->GetSize(&size);
    Bytes buffer(piece);
    // Reads on until the reported size is reached. 5000 bytes in pieces of 4096 take two calls,
    // the second delivering 904. A failed or empty read ends the loop, so a member that yields
    // less than its size gives false instead of looping forever.
    while (ok && out->size() < size) {
        uint32_t read = 0;
        ok = QFileReadFile(unit, buffer.data(), piece, &read);
        out->insert(out->end(), buffer.begin(), buffer.begin() + read);
        if (read == 0)
            break;
    }
    EXPECT_TRUE(QFileCloseFile(unit));
    return ok && out->size() == size;
}

// Takes the head of the error chain, or an empty string when there is no record or no message.
// Tests clear the chain before the call that should fail, so that a match cannot come from an
// earlier error.
std::string NewestMessage()
{
    Error::ErrorRecord* record = Error::GetErrorChain();
    return record && record->message ? record->message : "";
}

constexpr uint32_t k_compressed = KRV_FILE_COMPRESSED;
constexpr uint32_t k_single = KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED;
constexpr uint32_t k_enciphered = 0x00010000u;

// One member to build and read back. A null encoder leaves the coding to ArchiveBuilder.
// firstMethod is compared only when an encoder is set as well, because the test has to run that
// encoder itself to see the block.
struct KindCase {
    const char* what;
    uint32_t flags;
    BuilderMember::BlockEncoder encoder;
    Bytes data;
    BuilderMember::Checksums checksums = BuilderMember::Checksums::None;
    uint8_t firstMethod = 0;  // method byte the first stored block must carry (0: not checked)
};

std::vector<KindCase> KindCases()
{
    using C = BuilderMember::Checksums;
    // With 4096-byte sectors, 5000 bytes make one full sector and a last one of 904, so the
    // sectored rows using this text also cover a partial last sector. The row with 4096 bytes has
    // no partial sector, and the row with one byte has nothing else.
    const Bytes text = TextBytes(5000);
    return {
        {"plain", 0, nullptr, RandomBytes(3000)},
        {"plain empty", 0, nullptr, {}},
        {"single unit zlib", k_single, nullptr, text, C::None, 0x02},
        {"single unit raw", k_single, nullptr, RandomBytes(700)},
        {"single unit bzip2", k_single, EncodeWith<0x10>, text, C::None, 0x10},
        {"single unit enciphered", k_single | k_enciphered, nullptr, text},
        {"single unit key adjusted", k_single | KRV_FILE_KEY_ADJUSTED, nullptr, text},
        {"single unit imploded", KRV_FILE_SINGLE_UNIT | KRV_FILE_IMPLODED, Implode, ImplodableBytes(3000)},
        {"sectored zlib", k_compressed, nullptr, text, C::None, 0x02},
        {"sectored zlib with checksums", k_compressed, nullptr, text, C::Valid, 0x02},
        {"sectored zlib empty checksum block", k_compressed, nullptr, text, C::Empty},
        {"sectored zlib zero checksums", k_compressed, nullptr, text, C::Zero},
        {"sectored bzip2", k_compressed, EncodeWith<0x10>, text, C::Valid, 0x10},
        {"sectored lzma", k_compressed, EncodeWith<0x12>, text, C::Zero, 0x12},
        {"sectored sparse", k_compressed, EncodeWith<0x20>, ZeroTextBytes(5000), C::Valid, 0x20},
        {"sectored sparse then zlib", k_compressed, EncodeWith<0x22>, ZeroTextBytes(5000), C::Valid, 0x22},
        {"sectored sparse then bzip2", k_compressed, EncodeWith<0x30>, ZeroTextBytes(9000), C::Valid, 0x30},
        {"sectored raw and compressed", k_compressed, nullptr, HalfRandomBytes(5000), C::Valid},
        {"sectored last sector full", k_compressed, nullptr, TextBytes(4096), C::Valid},
        {"sectored one byte", k_compressed, nullptr, Bytes(1, 7), C::Valid},
        {"sectored imploded", KRV_FILE_IMPLODED, Implode, ImplodableBytes(5000), C::Valid},
        {"sectored method byte 08", k_compressed, ImplodeWithMethodByte, ImplodableBytes(5000), C::Valid, 0x08},
        {"sectored enciphered", k_compressed | k_enciphered, nullptr, HalfRandomBytes(5000), C::Valid},
        {"sectored enciphered only", k_enciphered, nullptr, RandomBytes(2000), C::Valid},
        {"sectored key adjusted", k_compressed | KRV_FILE_KEY_ADJUSTED, nullptr, HalfRandomBytes(5000)},
    };
}

TEST(ReadMember, EveryKindAndMethodReadsBack)
{
    for (const KindCase& c : KindCases()) {
        SCOPED_TRACE(c.what);
        if (c.firstMethod && c.encoder) {
            // The length of the first stored block: the whole data for a single unit, at most one
            // sector otherwise. For 5000 bytes that is 5000 or 4096.
            uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(c.data.size()),
                                                (c.flags & KRV_FILE_SINGLE_UNIT) ? 0xFFFFFFFF : 4096);
            Bytes block = c.encoder(c.data.data(), first);
            // The encoders return the plain input when they gain nothing, and its first byte would
            // be data, not a method. The block must therefore be shorter before block[0] means
            // anything.
            ASSERT_LT(block.size(), first);
            EXPECT_EQ(block[0], c.firstMethod);
        }
        ArchiveBuilder builder;
        builder.sectorShift = 3;  // 4096-byte sectors: bzip2 gains on them
        BuilderMember m;
        m.name = "data\\member.bin";
        m.data = c.data;
        m.flags = c.flags;
        m.encoder = c.encoder;
        m.checksums = c.checksums;
        // Another member comes first, so the one under test does not start at the beginning of the
        // stored data and its own position has to be used.
        builder.Add(BuilderMember{"first.txt", TextBytes(100)});
        builder.Add(m);
        Opened archive(builder.Build());
        // The whole member in one call, then pieces that cut across sector borders, then pieces of
        // exactly one sector.
        for (uint32_t piece : {0x100000u, 1000u, 4096u}) {
            SCOPED_TRACE(piece);
            Bytes out;
            // The member was added as data\member.bin; the lookup has to ignore case and treat
            // both slashes alike.
            ASSERT_TRUE(ReadMember(archive.get(), "DATA/Member.BIN", &out, piece));
            EXPECT_TRUE(out == c.data);
        }
    }
}

// Intact data reads the same with or without a check in the chain, so the units themselves are
// compared. The order matters as much as the set: each list runs from the member unit down towards
// the archive.
TEST(ReadMember, ChainShapeFollowsTheMemberKind)
{
    ArchiveBuilder builder;
    builder.Add("plain", RandomBytes(100));
    builder.Add("single", TextBytes(2000), k_single);
    builder.Add("sectored", TextBytes(2000), k_compressed);
    BuilderMember withSums{"summed", TextBytes(2000), k_compressed};
    withSums.checksums = BuilderMember::Checksums::Valid;
    builder.Add(withSums);
    Opened archive(builder.Build());
    const struct {
        const char* name;
        std::vector<uint32_t> below;  // identifiers below the member unit, top first
    } cases[] = {
        // The CRC-32 check: the checksum unit and the latch above it.
        {"plain", {k_ioUnitLock, k_ioUnitChecksum, k_ioUnitChecksum, k_ioUnitRange}},
        {"single",
         {k_ioUnitLock, k_ioUnitAlign, k_ioUnitChecksum, k_ioUnitChecksum, k_ioUnitSectorRead, k_ioUnitRange}},
        {"sectored",
         {k_ioUnitLock, k_ioUnitAlign, k_ioUnitChecksum, k_ioUnitChecksum, k_ioUnitSectorRead, k_ioUnitRange}},
        // Sector checksums stand in for the whole-member CRC.
        {"summed", {k_ioUnitLock, k_ioUnitAlign, k_ioUnitSectorRead, k_ioUnitRange}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IOKarvoUnit* unit = nullptr;
        ASSERT_EQ(QFileOpenFileEx(archive.get(), c.name, nullptr, 0, &unit), QFILE_OPENED_MEMBER);
        EXPECT_EQ(unit->GetIdentifier(), k_ioUnitKarvo);
        std::vector<uint32_t> ids;
        IOUnit* archiveUnit = nullptr;
        ASSERT_TRUE(QFileGetArchiveIOUnit(archive.get(), &archiveUnit));
        // The archive's own unit ends the walk and is left out, so the list holds only what lies
        // between it and the member unit.
        for (IOUnit* u = unit->GetChild(); u && u != archiveUnit; u = u->GetChild())
            ids.push_back(u->GetIdentifier());
        EXPECT_EQ(ids, c.below);
        EXPECT_TRUE(QFileCloseFile(unit));
    }
}

TEST(ReadMember, CompressedInputBeyondTheScratchIsStagedInTheOutput)
{
    // About 560 KiB of zlib data in one request of 1 MiB: most runs lie
    // beyond the 128 KiB scratch.
    const Bytes data = HalfRandomBytes(1u << 20, 11);
    for (uint32_t flags : {k_compressed, k_compressed | k_enciphered, k_single}) {
        SCOPED_TRACE(flags);
        ArchiveBuilder builder;
        BuilderMember m{"big", data, flags};
        // The checksums are kept per sector, and a single unit is not divided into sectors.
        m.checksums = (flags & KRV_FILE_SINGLE_UNIT) ? BuilderMember::Checksums::None : BuilderMember::Checksums::Valid;
        builder.Add(m);
        BuildLayout layout;
        Bytes bytes = builder.Build(&layout);
        // Guards the purpose of the test: 4 * 0x20000 is 524288 bytes, four times the scratch.
        // With less stored data the read could succeed without ever using the staging in the
        // output buffer.
        ASSERT_GT(layout.memberStoredSizes[0], 4u * 0x20000);
        Opened archive(bytes);
        Bytes out;
        // The piece size equals the member size, so everything is asked for at once. Smaller
        // pieces would need less stored data per request and might fit the scratch.
        ASSERT_TRUE(ReadMember(archive.get(), "big", &out, 1u << 20));
        EXPECT_TRUE(out == data);
    }
}

TEST(ReadMember, DamagedDataIsRefused)
{
    const Bytes data = HalfRandomBytes(3000);
    using C = BuilderMember::Checksums;
    // In the row with the corrupt checksum block the builder does the damage, so damage stays
    // false there. The intact row proves that the same data and layout can be read when nothing is
    // changed.
    const struct {
        const char* what;
        uint32_t flags;
        C checksums;
        bool damage;  // flip a byte of the second sector (plain: of the data)
        bool readable;
    } cases[] = {
        {"intact", k_compressed, C::Valid, false, true},
        {"raw sector with checksum", k_compressed, C::Valid, true, false},
        {"zlib sector without checksum", k_compressed, C::None, true, false},
        {"corrupt checksum block", k_compressed, C::Corrupt, false, false},
        {"plain member against its CRC", 0, C::None, true, false},
        {"enciphered sector with checksum", k_compressed | k_enciphered, C::Valid, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        BuilderMember m{"victim", data, c.flags};
        m.checksums = c.checksums;
        builder.Add(m);
        BuildLayout layout;
        Bytes bytes = builder.Build(&layout);
        if (c.damage) {
            uint64_t at = layout.memberPositions[0];
            if (c.flags & k_storageMask) {
                // A sectored member starts with a table of 32-bit offsets counted from the
                // member's own start. The second word is where sector 1 begins, so at + t1 + 5
                // lands five bytes inside that sector.
                uint32_t t1 = LoadU32LE(&bytes[at + 4]);
                if (c.flags & k_enciphered) {
                    // The offset table is enciphered: find sector 1 from the
                    // deciphered copy.
                    uint32_t words[2] = {LoadU32LE(&bytes[at]), LoadU32LE(&bytes[at + 4])};
                    // The key depends on the name, the entry's flags, the position within the
                    // archive and the size. KRV_FILE_EXISTS is missing from c.flags but belongs to
                    // the entry, and the position counts from archiveStart, not from the start of
                    // the file; a difference in either would give a wrong offset.
                    uint32_t key = GetFileKey("victim", c.flags | KRV_FILE_EXISTS, at - layout.archiveStart,
                                              static_cast<uint32_t>(data.size()));
                    // The table uses the file key minus one. Only the local copy is deciphered, so
                    // the bytes of the archive stay enciphered and the flip below is their only
                    // change.
                    DecipherBlock(words, 8, key - 1);
                    t1 = words[1];
                }
                at += t1 + 5;
            } else {
                at += 100;
            }
            // Flipping a bit always changes the byte, whatever it held, while writing a fixed
            // value could happen to match it.
            bytes[at] ^= 0x20;
        }
        Opened archive(bytes);
        IOKarvoUnit* unit = nullptr;
        // Opening succeeds even for the damaged members; the damage is noticed when data is read.
        ASSERT_EQ(QFileOpenFileEx(archive.get(), "victim", nullptr, 0, &unit), QFILE_OPENED_MEMBER);
        Bytes out(data.size());
        uint32_t read = 0;
        Error::SetErrorChain(nullptr);
        EXPECT_EQ(QFileReadFile(unit, out.data(), static_cast<uint32_t>(out.size()), &read), c.readable);
        if (c.readable) {
            EXPECT_TRUE(out == data);
        } else {
            EXPECT_EQ(read, 0u);
            // The record joins the function, the member and the archive; memory.krv is the default
            // name given by Opened.
            EXPECT_EQ(NewestMessage(), "QFileReadFile - victim - memory.krv");
        }
        EXPECT_TRUE(QFileCloseFile(unit));
    }
}

TEST(ReadMember, LzmaSectorsAreCheckedAgainstTheRecordedCRC)
{
    // Sector checksums are recorded (values 0 for the compressed sectors), so
    // the chain has no whole-member check; a wrong CRC in the attributes must
    // still make LZMA sectors unreadable, while zlib sectors, which carry
    // their own check, read as before.
    const Bytes data = TextBytes(6000);
    const struct {
        const char* what;
        BuilderMember::BlockEncoder encoder;
        bool crcRight;
        bool readable;
    } cases[] = {
        {"lzma, right CRC", EncodeWith<0x12>, true, true},
        {"lzma, wrong CRC", EncodeWith<0x12>, false, false},
        {"zlib, wrong CRC", nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        BuilderMember m{"packed", data, k_compressed};
        m.encoder = c.encoder;
        m.checksums = BuilderMember::Checksums::Zero;
        if (!c.crcRight) {
            // With autoCRC off the builder records the value given here instead of the one
            // computed from the data.
            m.autoCRC = false;
            m.crc32 = 0x12345678;
        }
        builder.Add(m);
        Opened archive(builder.Build());
        IOKarvoUnit* unit = nullptr;
        ASSERT_EQ(QFileOpenFileEx(archive.get(), "packed", nullptr, 0, &unit), QFILE_OPENED_MEMBER);
        // The second sector first: the check covers the whole member whatever
        // is read.
        Bytes out(512);
        unit->SetPosition(512);
        uint32_t read = 0;
        EXPECT_EQ(QFileReadFile(unit, out.data(), 512, &read), c.readable);
        if (c.readable) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 512));
        }
        // A refusal stays.
        unit->SetPosition(0);
        // Position 0 lies in a sector the first read did not ask for, so the answer has to hold
        // for the whole member and not just for the place tried first.
        EXPECT_EQ(QFileReadFile(unit, out.data(), 512, &read), c.readable);
        EXPECT_TRUE(QFileCloseFile(unit));
    }
}

TEST(ReadMember, UnreadableEntriesAndTables)
{
    const Bytes data = TextBytes(3000);
    // Each row changes only the stored size recorded in the entry. The first two are refused by
    // the open with an error code; the third passes the open and fails on the first read, so it
    // has no code.
    const struct {
        const char* what;
        uint32_t flags;
        bool overrideStored;
        uint32_t stored;
        uint32_t openResult;
        uint32_t code;
    } cases[] = {
        // A plain member whose stored size differs from its size.
        {"plain stored size", 0, true, 2999, QFILE_OPEN_FAILED, QFILE_ERROR_FILE_INVALID},
        // Stored bytes reaching past the end of the file.
        {"stored past the file", k_compressed, true, 0x7FFFFFFF, QFILE_OPEN_FAILED, QFILE_ERROR_FILE_INVALID},
        // A single unit longer than the member: opens, never reads.
        {"single unit too long", k_single, true, 3001, QFILE_OPENED_MEMBER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        BuilderMember m{"entry", data, c.flags};
        m.overrideStoredSize = c.overrideStored;
        m.storedSize = c.stored;
        if (c.flags == k_single)
            m.compress = false;  // stored raw, 3000 bytes, with the entry claiming 3001
        builder.Add(m);
        // These bytes follow the entry in the file, so the claimed byte 3001 of the single unit
        // still exists. The refusal then comes from the size being longer than the member, not
        // from running past the end of the file.
        builder.Add("after", RandomBytes(4000));
        Opened archive(builder.Build());
        IOKarvoUnit* unit = nullptr;
        // Cleared so that the code checked below must have been set by this open.
        QFileSetLastError(0);
        ASSERT_EQ(QFileOpenFileEx(archive.get(), "entry", nullptr, 0, &unit), c.openResult);
        if (c.openResult == QFILE_OPEN_FAILED) {
            EXPECT_EQ(unit, nullptr);
            EXPECT_EQ(QFileGetLastError(), c.code);
            continue;
        }
        Bytes out(data.size());
        Error::SetErrorChain(nullptr);
        EXPECT_FALSE(unit->Read(out.data(), 0, 3000, nullptr));
        bool found = false;
        // The whole chain is searched because callers further up may add their own records in
        // front of this one.
        for (Error::ErrorRecord* r = Error::GetErrorChain(); r; r = r->next)
            found = found || std::string(r->message) == "LoadSectorTable failed";
        EXPECT_TRUE(found);
        EXPECT_TRUE(QFileCloseFile(unit));
    }

    // An entry without KRV_FILE_EXISTS, and an unknown name.
    ArchiveBuilder builder;
    builder.Add("gone", data);
    builder.Add("kept", data);
    BuildLayout layout;
    Bytes bytes = builder.Build(&layout);
    Opened archive(bytes);
    ASSERT_EQ(QFileLocateFile(archive.get(), "gone", 0, nullptr), QFILE_LOCATE_MEMBER);  // loads the tables
    // Index 0 is the entry of the first member added, so the order of the two Add calls matters.
    // The change is made in memory and needs the tables loaded by the lookup above. The name is
    // still found afterwards, which is why the code says invalid and not missing.
    archive.get()->blockTable[0].flags &= ~KRV_FILE_EXISTS;
    IOKarvoUnit* unit = nullptr;
    EXPECT_EQ(QFileOpenFileEx(archive.get(), "gone", nullptr, 0, &unit), QFILE_OPEN_FAILED);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(QFileOpenFileEx(archive.get(), "missing", nullptr, 0, &unit), QFILE_OPEN_FAILED);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(unit, nullptr);
}

TEST(ReadMember, ReadFileRetriesOnceAndReportsShortReads)
{
    ArchiveBuilder builder;
    const Bytes data = RandomBytes(1000);
    builder.Add("plain", data);
    Bytes bytes = builder.Build();
    // The test keeps this pointer to make single reads fail later on, and releases it only after
    // the archive has been closed.
    TestUnit* file = TestUnit::Create(bytes);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(file, "retry.krv", 0, 0, &archive));
    IOKarvoUnit* unit = nullptr;
    ASSERT_EQ(QFileOpenFileEx(archive, "plain", nullptr, 0, &unit), QFILE_OPENED_MEMBER);

    Bytes out(1000);
    // A marker value that must survive the call; the failed first attempt may not leave a code
    // behind once the retry succeeds.
    uint32_t read = 0;
    // One failure: the retry reads.
    QFileSetLastError(777);
    file->FailNext(TestUnit::Op::Read, 1);
    EXPECT_TRUE(QFileReadFile(unit, out.data(), 400, &read));
    EXPECT_EQ(read, 400u);
    EXPECT_EQ(QFileGetLastError(), 777u);  // a full read leaves the last error alone
    EXPECT_EQ(unit->GetPosition(), 400u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 400, data.begin()));

    // Two failures: false, the position stays, the record names the member
    // and the archive.
    Error::SetErrorChain(nullptr);
    // Two failures use up both attempts. A third attempt would succeed and break the expectation
    // below, so this also fixes the number of tries at two.
    file->FailNext(TestUnit::Op::Read, 2);
    EXPECT_FALSE(QFileReadFile(unit, out.data(), 100, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(unit->GetPosition(), 400u);
    // The same code follows a failed read and a read cut short by the end of the member; the
    // return value tells them apart.
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_SHORT_READ);
    EXPECT_EQ(NewestMessage(), "QFileReadFile - plain - retry.krv");

    // Past the end: the rest, and code 38.
    QFileSetLastError(0);
    // The failed call left the position at 400, so of the 1000 bytes asked for 600 remain, and
    // they come from data offset 400 onwards.
    EXPECT_TRUE(QFileReadFile(unit, out.data(), 1000, &read));
    EXPECT_EQ(read, 600u);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_SHORT_READ);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 600, data.begin() + 400));

    EXPECT_TRUE(QFileCloseFile(unit));
    EXPECT_TRUE(QFileCloseArchive(archive));
    IOUnit::Release(file);
}

TEST(ReadMember, LoadFileHandsOutTheWholeMember)
{
    ArchiveBuilder builder;
    const Bytes data = TextBytes(7000);
    builder.Add("text", data, k_compressed);
    builder.Add("empty", {}, k_compressed);
    Opened archive(builder.Build());
    void* buffer = nullptr;
    uint32_t size = 0;
    // The 3 asks for three extra bytes after the data. They are zero, so the checks look at the
    // first and the last of them, p[size] and p[size + 2]. The caller owns the block and gives it
    // back with Memory::Free.
    ASSERT_TRUE(QFileLoadFile(archive.get(), "text", &buffer, &size, 3, 0));
    ASSERT_EQ(size, data.size());
    const auto* p = static_cast<const uint8_t*>(buffer);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p));
    EXPECT_EQ(p[size], 0);
    EXPECT_EQ(p[size + 2], 0);
    Memory::Free(buffer);

    // An empty member still yields a block, here just the one extra zero byte, and it has to be
    // freed like the others.
    ASSERT_TRUE(QFileLoadFile(archive.get(), "empty", &buffer, &size, 1, 0));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0);
    Memory::Free(buffer);

    // buffer still holds the pointer freed above, so finding null afterwards proves that a failed
    // load overwrites it.
    EXPECT_FALSE(QFileLoadFile(archive.get(), "none", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);
}

// Members of several MiB are loaded piece by piece into a growing block; a
// sector that fails near the end fails the load and hands out nothing.
TEST(ReadMember, LoadFileOfLargeMembersInPieces)
{
    ArchiveBuilder builder;
    // The 5 bytes beyond 3 MiB leave a short last sector, so the final piece is not a full one.
    const Bytes data = HalfRandomBytes((3u << 20) + 5);
    builder.Add("large", data, k_compressed);
    BuilderMember damaged;
    damaged.name = "damaged";
    damaged.data = data;
    damaged.flags = k_compressed;
    // The last sector is stored as one byte that decodes to nothing.
    damaged.encoder = [](const uint8_t* bytes, uint32_t length) -> Bytes {
        if (length < 4096)
            return Bytes(1, 0x02);
        return EncodeWith<0x02>(bytes, length);
    };
    builder.Add(damaged);
    Opened archive(builder.Build());

    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(QFileLoadFile(archive.get(), "large", &buffer, &size, 2, 0));
    ASSERT_EQ(size, data.size());
    const auto* p = static_cast<const uint8_t*>(buffer);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p));
    EXPECT_EQ(p[size], 0);
    EXPECT_EQ(p[size + 1], 0);
    Memory::Free(buffer);

    // A value other than zero, so that the 0 below shows the failed load reset it. buffer likewise
    // still holds the freed block from before.
    size = 7;
    EXPECT_FALSE(QFileLoadFile(archive.get(), "damaged", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(ReadMember, OverrideFilesUnderTheBasePath)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    // The base path is not tied to an archive, so it outlasts this one and is set again at the end
    // of the test.
    ASSERT_TRUE(QFileSetBasePath(folder.Path().c_str()));
    ASSERT_EQ(0, system(("mkdir -p '" + folder.File("Sub") + "'").c_str()));
    // The two disk files and the member all differ in content, so the bytes read tell which of the
    // three was opened.
    const Bytes disk = {'d', 'i', 's', 'k'};
    ASSERT_TRUE(WriteBytesToFile(folder.File("Sub/x.txt"), disk));
    ASSERT_TRUE(WriteBytesToFile(folder.File("x.txt"), {'b', 'a', 's', 'e'}));

    ArchiveBuilder builder;
    const Bytes member = TextBytes(300);
    builder.Add("Sub\\x.txt", member, k_compressed);
    Opened archive(builder.Build());

    // The full name leads to Sub/x.txt below the base path, while the base name drops the folder
    // and leads to x.txt. With the disk-only flag a failed search on disk ends the open, and a
    // name that climbs out of the base path is refused.
    const struct {
        const char* what;
        const char* name;
        uint32_t flags;
        uint32_t result;
        Bytes expected;
    } cases[] = {
        {"no override", "Sub\\x.txt", 0, QFILE_OPENED_MEMBER, member},
        {"full name", "Sub\\x.txt", QFILE_FLAG_OVERRIDE_FULL_NAME, QFILE_OPENED_DISK_FILE, disk},
        {"base name", "Sub\\x.txt", QFILE_FLAG_OVERRIDE_BASE_NAME, QFILE_OPENED_DISK_FILE, {'b', 'a', 's', 'e'}},
        {"disk only, missing",
         "Sub\\y.txt",
         QFILE_FLAG_OVERRIDE_FULL_NAME | QFILE_FLAG_DISK_ONLY,
         QFILE_OPEN_FAILED,
         {}},
        {"climbing out", "..\\x.txt", QFILE_FLAG_OVERRIDE_FULL_NAME | QFILE_FLAG_DISK_ONLY, QFILE_OPEN_FAILED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IOKarvoUnit* unit = nullptr;
        ASSERT_EQ(QFileOpenFileEx(archive.get(), c.name, nullptr, c.flags, &unit), c.result);
        if (!unit)
            continue;
        // Larger than each of the three sources, so one call reads to the end; it still returns
        // true, and read gives the length to cut out to.
        Bytes out(1000);
        uint32_t read = 0;
        EXPECT_TRUE(QFileReadFile(unit, out.data(), 1000, &read));
        out.resize(read);
        EXPECT_TRUE(out == c.expected);
        if (c.result == QFILE_OPENED_DISK_FILE) {
            // A file opened from disk belongs to no archive, even though the open went through
            // one.
            EXPECT_EQ(unit->GetArchive(), nullptr);
        }
        EXPECT_TRUE(QFileCloseFile(unit));
    }

    // A view on Sub finds the parent's member under the short name; with flag
    // 0x01 the file at base path + Sub\x.txt wins (base path + x.txt, which
    // would be tried first, is gone).
    ASSERT_EQ(0, std::remove(folder.File("x.txt").c_str()));
    QFileArchive view = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(archive.get(), "Sub", 0, &view));
    Bytes out;
    ASSERT_TRUE(ReadMember(view, "x.txt", &out));
    EXPECT_TRUE(out == member);
    // The same view and name as before; only the flag turns the result from the member into the
    // disk file.
    ASSERT_TRUE(ReadMember(view, "x.txt", &out, 100, QFILE_FLAG_OVERRIDE_FULL_NAME));
    EXPECT_TRUE(out == disk);
    EXPECT_TRUE(QFileCloseArchive(view));
    ASSERT_TRUE(QFileSetBasePath(""));
}

}  // namespace
