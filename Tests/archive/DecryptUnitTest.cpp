/*
 * Checks IOSalsa20Unit against a separate keystream built here, with a TestUnit as the child that
 * holds the enciphered bytes. KeystreamBlock makes 64 bytes, Keystream joins blocks from any byte
 * position, and Xor applies them in either direction. The first test ties this reference to known
 * vectors, and the later comparisons with enciphered data rest on it. The remaining tests cover
 * reads and writes at scattered positions, short and failing reads, missing and unusable keys, and
 * calls handed on to the child.
 */
#include "Packages/IOUnit/DecryptUnit.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Varnholt;
using Varnholt::Test::TestUnit;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Test-side Salsa20/20 keystream, written from the cipher's definition, to
// check the unit independently of the library it drives.
std::uint32_t Rotate(std::uint32_t v, int c)
{
    return (v << c) | (v >> (32 - c));
}

// Reads four bytes, lowest first, whatever the byte order of the machine. The top byte is widened
// to unsigned before its shift, because shifting it as an int could reach the sign bit.
std::uint32_t Load(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Computes one block from the key, the 8-byte IV and the block number, with no state kept between
// calls, so blocks can be made in any order. A key that is not 32 bytes long is treated as 16
// bytes.
void KeystreamBlock(const Bytes& key, const std::uint8_t* iv, std::uint64_t counter, std::uint8_t out[64])
{
    const auto* sigma =
        reinterpret_cast<const std::uint8_t*>(key.size() == 32 ? "expand 32-byte k" : "expand 16-byte k");
    // A 32-byte key fills the two key areas with its halves; a 16-byte key is used twice.
    const std::uint8_t* k2 = key.size() == 32 ? key.data() + 16 : key.data();
    // The constant words sit on the diagonal at 0, 5, 10 and 15, the key at 1 to 4 and 11 to 14,
    // the IV at 6 and 7, and the block number at 8 and 9, low half first.
    const std::uint32_t x[16] = {Load(sigma),
                                 Load(key.data()),
                                 Load(key.data() + 4),
                                 Load(key.data() + 8),
                                 Load(key.data() + 12),
                                 Load(sigma + 4),
                                 Load(iv),
                                 Load(iv + 4),
                                 static_cast<std::uint32_t>(counter),
                                 static_cast<std::uint32_t>(counter >> 32),
                                 Load(sigma + 8),
                                 Load(k2),
                                 Load(k2 + 4),
                                 Load(k2 + 8),
                                 Load(k2 + 12),
                                 Load(sigma + 12)};
    std::uint32_t z[16];
    std::memcpy(z, x, sizeof z);
    // The four steps must run in this order, as each one uses words changed by the steps before
    // it.
    auto quarter = [&z](int a, int b, int c, int d) {
        z[b] ^= Rotate(z[a] + z[d], 7);
        z[c] ^= Rotate(z[b] + z[a], 9);
        z[d] ^= Rotate(z[c] + z[b], 13);
        z[a] ^= Rotate(z[d] + z[c], 18);
    };
    // Each pass does four column steps and then four row steps, so ten passes make the 20 rounds.
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12);
        quarter(5, 9, 13, 1);
        quarter(10, 14, 2, 6);
        quarter(15, 3, 7, 11);
        quarter(0, 1, 2, 3);
        quarter(5, 6, 7, 4);
        quarter(10, 11, 8, 9);
        quarter(15, 12, 13, 14);
    }
    for (int i = 0; i < 16; ++i) {
        // Adding the starting words keeps the mixing from being run backwards from the output.
        const std::uint32_t v = z[i] + x[i];
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
}

// Returns the keystream bytes for any file position. Position 100 starts in block 1 at offset 36,
// and the next block is made when i reaches 28, at position 128.
Bytes Keystream(const Bytes& key, const std::uint8_t* iv, std::uint64_t position, std::size_t count)
{
    Bytes out(count);
    std::uint8_t block[64];
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = position + i;
        // The first byte needs a block even when the position is not a multiple of 64.
        if (i == 0 || at % 64 == 0)
            KeystreamBlock(key, iv, at / 64, block);
        out[i] = block[at % 64];
    }
    return out;
}

Bytes FromHex(const char* text)
{
    Bytes out;
    for (; text[0] != 0 && text[1] != 0; text += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text, 2), nullptr, 16)));
    return out;
}

// The unit's IV is stored as text; KeystreamBlock reads its first eight bytes.
const std::uint8_t* UnitIV()
{
    return reinterpret_cast<const std::uint8_t*>(IOSalsa20Unit::k_ivText);
}

using Varnholt::Test::RandomBytes;

// Enciphers and deciphers alike, since applying the same keystream twice restores the data. The
// second argument must be at least as long as the first.
Bytes Xor(Bytes a, const Bytes& b)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] ^= b[i];
    return a;
}

TEST(DecryptUnit, ReferenceKeystreamMatchesPublishedVectors)
{
    // Salsa20/20, key 0x80 followed by zeros, IV 0: first 64 keystream bytes.
    const std::uint8_t zeroIV[8] = {};
    Bytes key128(16, 0);
    key128[0] = 0x80;
    Bytes key256(32, 0);
    key256[0] = 0x80;
    EXPECT_EQ(Keystream(key128, zeroIV, 0, 64),
              FromHex("4DFA5E481DA23EA09A31022050859936DA52FCEE218005164F267CB65F5CFD7F"
                      "2B4F97E0FF16924A52DF269515110A07F9E460BC65EF95DA58F740B7D1DBB0AA"));
    EXPECT_EQ(Keystream(key256, zeroIV, 0, 64),
              FromHex("E3BE8FDD8BECA2E3EA8EF9475B29A6E7003951E1097A5C38D23B7A5FAD9F6844"
                      "B22C97559E2723C7CBBD3FE4FC8D9A0744652A83E72A9C461876AF4D7EF1A117"));
}

// The tests release only unit and use file just while unit is alive.
struct Fixture {
    Bytes key;
    Bytes plain;
    TestUnit* file;
    IOSalsa20Unit* unit;
};

// The child gets bytes enciphered by the reference code, not by the unit, so a correct read cannot
// come from two matching mistakes in the unit.
Fixture Enciphered(std::size_t keyLength, std::size_t size)
{
    Fixture f;
    f.key = RandomBytes(keyLength, 100 + static_cast<unsigned>(keyLength));
    f.plain = RandomBytes(size, 2);
    f.file = TestUnit::Create(Xor(f.plain, Keystream(f.key, UnitIV(), 0, size)));
    f.unit = IOSalsa20Unit::Create(f.key.data(), static_cast<std::uint32_t>(keyLength), f.file);
    return f;
}

TEST(DecryptUnit, DeciphersEveryReadAtItsFilePosition)
{
    for (std::size_t keyLength : {16u, 32u}) {
        SCOPED_TRACE(keyLength);
        Fixture f = Enciphered(keyLength, 20000);
        ASSERT_NE(f.unit, nullptr);
        EXPECT_EQ(f.unit->GetIdentifier(), IOUnitIdentifier("slsa"));
        // The reads include one byte at each end of the file, a pair that crosses from block 0 to
        // block 1 at position 64, long unaligned stretches and the whole file.
        const struct {
            std::uint64_t position;
            std::uint32_t count;
        } reads[] = {{0, 1}, {0, 64}, {63, 2}, {1000, 100}, {4095, 4097}, {5, 12000}, {19999, 1}, {0, 20000}};
        for (const auto& r : reads) {
            Bytes out(r.count);
            ASSERT_TRUE(f.unit->Read(out.data(), r.position, r.count, nullptr)) << r.position;
            EXPECT_TRUE(std::equal(out.begin(), out.end(), f.plain.begin() + static_cast<long>(r.position)))
                << r.position << " " << r.count;
        }
        EXPECT_TRUE(IOUnit::Release(f.unit));
    }
}

TEST(DecryptUnit, KeystreamFollowsThePositionNotTheOrderOfCalls)
{
    Fixture f = Enciphered(32, 4096);
    Bytes first(100), second(100), head(50);
    ASSERT_TRUE(f.unit->Read(first.data(), 1000, 100, nullptr));
    // This read at the start moves away from position 1000, so a unit that simply continued its
    // keystream would give different bytes in the third read.
    ASSERT_TRUE(f.unit->Read(head.data(), 0, 50, nullptr));
    ASSERT_TRUE(f.unit->Read(second.data(), 1000, 100, nullptr));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), f.plain.begin() + 1000));
    IOUnit::Release(f.unit);
}

TEST(DecryptUnit, ShortReadsAtTheEnd)
{
    Fixture f = Enciphered(16, 1000);
    Bytes out(20, 0);
    std::uint32_t done = 0;
    // Only 10 of the 20 bytes exist past position 990. With a count to report them in, the short
    // read succeeds; without one, the same read fails.
    ASSERT_TRUE(f.unit->Read(out.data(), 990, 20, &done));
    EXPECT_EQ(done, 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, f.plain.begin() + 990));
    EXPECT_FALSE(f.unit->Read(out.data(), 990, 20, nullptr));
    // A failing child read fails the unit's read.
    f.file->FailNext(TestUnit::Op::Read);
    EXPECT_FALSE(f.unit->Read(out.data(), 0, 10, &done));
    IOUnit::Release(f.unit);
}

TEST(DecryptUnit, WithoutAKeyDataPassesThrough)
{
    const Bytes bytes = RandomBytes(3000, 5);
    // Either a null pointer or a length of 0 means no key, even when the other value looks usable.
    // Reads and writes then carry the bytes unchanged.
    const struct {
        const char* name;
        const std::uint8_t* key;
        std::uint32_t length;
    } keys[] = {{"null key", nullptr, 16}, {"empty key", bytes.data(), 0}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        TestUnit* file = TestUnit::Create(bytes);
        IOSalsa20Unit* unit = IOSalsa20Unit::Create(k.key, k.length, file);
        ASSERT_NE(unit, nullptr);
        Bytes out(500);
        ASSERT_TRUE(unit->Read(out.data(), 1234, 500, nullptr));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 1234));
        const Bytes written = RandomBytes(10, 6);
        ASSERT_TRUE(unit->Write(written.data(), 0, 10));
        EXPECT_TRUE(std::equal(written.begin(), written.end(), file->Bytes().begin()));
        IOUnit::Release(unit);
    }
}

TEST(DecryptUnit, WritesEncipherAtTheirPositionSoReadsRoundTrip)
{
    const Bytes key = RandomBytes(32, 8);
    TestUnit* file = TestUnit::Create(Bytes(10000, 0));
    IOSalsa20Unit* unit = IOSalsa20Unit::Create(key.data(), 32, file);
    ASSERT_NE(unit, nullptr);
    const Bytes plain = RandomBytes(10000, 9);
    // Out of order and unaligned, one piece above the inline buffer size.
    const std::pair<std::uint64_t, std::uint32_t> pieces[] = {{5000, 5000}, {0, 7}, {7, 4993}};
    for (const auto& [position, count] : pieces)
        ASSERT_TRUE(unit->Write(plain.data() + position, position, count));
    // The file must equal the data enciphered in one go, which shows that the order and the cuts
    // of the writes leave no trace.
    EXPECT_EQ(file->Bytes(), Xor(plain, Keystream(key, UnitIV(), 0, plain.size())));
    Bytes out(plain.size());
    ASSERT_TRUE(unit->Read(out.data(), 0, static_cast<std::uint32_t>(out.size()), nullptr));
    EXPECT_EQ(out, plain);
    IOUnit::Release(unit);
}

TEST(DecryptUnit, UnsupportedKeyLengthsAreRefused)
{
    // Sixty-four bytes, so that even the longest length tried below has real key bytes behind it.
    const Bytes key = RandomBytes(64, 10);
    for (std::uint32_t length : {1u, 8u, 15u, 17u, 24u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        std::vector<std::string> journal;
        TestUnit* file = TestUnit::Create(Bytes(100, 1));
        file->SetJournal(&journal, "file");
        EXPECT_EQ(IOSalsa20Unit::Create(key.data(), length, file), nullptr);
        // The factory released the child it was given.
        EXPECT_EQ(journal, (std::vector<std::string>{"close file", "destroy file"}));
    }
    EXPECT_EQ(IOSalsa20Unit::Create(key.data(), 16, nullptr), nullptr);

    // A unit given a bad key later refuses to pass enciphered bytes off as
    // plain ones, until it is given a usable key or none.
    TestUnit* file = TestUnit::Create(Bytes(100, 1));
    IOSalsa20Unit* unit = IOSalsa20Unit::Create(key.data(), 16, file);
    ASSERT_NE(unit, nullptr);
    Bytes out(10);
    EXPECT_FALSE(unit->SetKey(key.data(), 20));
    EXPECT_FALSE(unit->Read(out.data(), 0, 10, nullptr));
    EXPECT_FALSE(unit->Write(out.data(), 0, 10));
    // Returns false because no key is set, yet it still ends the refusing state: the next read
    // succeeds and passes the file's bytes through.
    EXPECT_FALSE(unit->SetKey(nullptr, 0));
    EXPECT_TRUE(unit->Read(out.data(), 0, 10, nullptr));
    EXPECT_EQ(out, Bytes(10, 1));
    EXPECT_TRUE(unit->SetKey(key.data(), 32));
    IOUnit::Release(unit);
}

TEST(DecryptUnit, OtherCallsGoToTheChildAndContainersWork)
{
    const Bytes key = RandomBytes(16, 11);
    // Declared before the unit so that its memory is still there when the unit is released. It is
    // sized for the unit alone; the child is created separately.
    IOUnitContainer container = IOUnitContainer::Create({IOSalsa20Unit::GetUnitSize()});
    TestUnit* file = TestUnit::Create(Bytes(777, 0));
    IOSalsa20Unit* unit = IOSalsa20Unit::Create(&container, key.data(), 16, file);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(unit->OwnsMemory());
    std::uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 777u);
    EXPECT_TRUE(unit->SetSize(500));
    EXPECT_TRUE(unit->Flush());
    // Looks at the child directly to show that the new size and the flush reached it.
    EXPECT_EQ(file->Bytes().size(), 500u);
    EXPECT_EQ(file->CountOf(TestUnit::Op::Flush), 1u);
    EXPECT_TRUE(IOUnit::Release(unit));
}

}  // namespace
