// Patch containers: the header checks and their texts, stored files, the
// BSDIFF40 difference and its zero-run packed form, and containers made from
// the patches of Debian's bsdiff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileOperations/Converter.h"
#include "PatchContainer.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/PeerProgram.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"

namespace
{

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using PCB::Bytes;

// Takes the characters without a terminating zero, so B("ABCD") is exactly four bytes long.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The full text of a refusal of the container "p.ptc".
std::string Refusal(const std::string& detail)
{
    // The words in angle brackets stay untranslated because SetUp clears InstallerLocalization;
    // with loaded strings these comparisons would fail.
    return "<ErrorApplyingPatchp.ptc> " + detail + " <ContactTechSupport> (VNUpdate::PTCApply)";
}

// The one detail for every fault inside a difference, and also for a sink that refuses a piece. A
// case that expects it cannot tell which check fired, so each input below should break one rule
// only.
const std::string k_flunked = "(PTCApply_BSDiff flunked.)";

// The worked example: "ABCD" becomes "ABCE!" (add 1 to the last byte, then
// one extra byte).
PCB::Difference WorkedDifference()
{
    PCB::Difference difference;
    // A triple is x, y, z: add x diff bytes to the source, copy y extra bytes, then move the
    // source position by z. Here four sums give "ABC" and 'D' + 1 = 'E', and one extra byte gives
    // "!".
    difference.triples = {{4, 1, 0}};
    difference.diff = {0, 0, 0, 1};
    difference.extra = B("!");
    return difference;
}

Bytes Worked(PCB::Difference difference = WorkedDifference(), std::uint32_t targetSize = 5)
{
    // The header describes the source "ABCD" whatever difference is passed, so a caller can spoil
    // the difference or the target size while the source checks still pass.
    return PCB::BSDiff(PCB::HeaderFor(2, B("ABCD"), targetSize), difference);
}

// Reads the header back, lets the caller change it and writes it over the old one; the body stays
// as it was. It suits only small containers made for "ABCD": the CRC is computed anew from that
// text, and just the low two bytes of each size are read. The change is a plain function pointer,
// so a lambda passed here cannot capture.
Bytes WithHeader(Bytes container, void (*change)(PCB::Header&))
{
    PCB::Header header;
    header.headerSize = static_cast<std::uint16_t>(container[0] | (container[1] << 8));
    header.version = container[2];
    header.kind = container[3];
    header.sourceCRC = PCB::Crc32(B("ABCD"));
    header.sourceSize = container[8] | (container[9] << 8);
    header.targetSize = container[12] | (container[13] << 8);
    change(header);
    const Bytes made = PCB::MakeHeader(header);
    std::copy(made.begin(), made.end(), container.begin());
    return container;
}

struct ApplyCase
{
    const char* name;
    Bytes container;
    Bytes source;
    // Zero has the CRC computed from the source. Any other value is compared with the header in
    // its place.
    std::uint32_t storedCRC;
    std::int32_t level;
    std::string detail; // the refusal's detail; "" for SUCCESS
    Bytes output;       // for SUCCESS
};

// Triples that walk the source position before its start and past its end:
// there the diff bytes are copied unchanged.
PCB::Difference OutsideTheSource()
{
    PCB::Difference difference;
    // out[0] = 0x10 + 'A'; the position goes to -2.
    // out[1..3] from -2, -1, 0: two bytes unchanged, then 0x10 + 'A'; to 1.
    // out[4..6] from 1, 2, 3: 0x10 + 'B', then two bytes unchanged.
    difference.triples = {{1, 0, -3}, {3, 0, 0}, {3, 0, 0}};
    // The three triples ask for 1 + 3 + 3 = 7 diff bytes, and the block must hold exactly that
    // many.
    difference.diff = Bytes(7, 0x10);
    return difference;
}

// Copies "0123456789", moves back 5, then copies "567".
PCB::Difference MovingBack()
{
    PCB::Difference difference;
    // After ten bytes the position is 10, and 10 - 5 = 5, so the second triple reads positions 5
    // to 7.
    difference.triples = {{10, 0, -5}, {3, 0, 0}};
    difference.diff = Bytes(13, 0);
    return difference;
}

// Shared by the whole apply and the streamed one, so a row added here is tried on both paths if it
// is a difference. The rows also fix the order of the checks: header first, then source size,
// source CRC, kind and finally the blocks.
std::vector<ApplyCase> ApplyCases()
{
    const Bytes abcd = B("ABCD");
    const std::uint32_t abcdCRC = PCB::Crc32(abcd);
    std::vector<ApplyCase> cases;
    auto refused = [&](const char* name, Bytes container, Bytes source, std::uint32_t crc, std::string detail)
    { cases.push_back({name, std::move(container), std::move(source), crc, ERROR, std::move(detail), {}}); };
    auto applied = [&](const char* name, Bytes container, Bytes source, std::uint32_t crc, Bytes output)
    { cases.push_back({name, std::move(container), std::move(source), crc, SUCCESS, "", std::move(output)}); };

    // Only the size field changes; the container still has its full 24-byte header. The size must
    // be exactly 24.
    refused("header of size 20", WithHeader(Worked(), [](PCB::Header& h) { h.headerSize = 20; }), abcd, 0,
            "(Invalid header: size 20, version 4.)");
    // 0xFFEC is 65516 unsigned, but as a signed 16-bit number 65516 - 65536 = -20, which is what
    // the text must show.
    refused("header size shown signed", WithHeader(Worked(), [](PCB::Header& h) { h.headerSize = 0xFFEC; }), abcd, 0,
            "(Invalid header: size -20, version 4.)");
    // Refused before the source is looked at: the source is wrong too.
    refused("version 3", WithHeader(Worked(), [](PCB::Header& h) { h.version = 3; }), B("x"), 0,
            "(Invalid header: size 24, version 3.)");
    const Bytes worked = Worked();
    // One byte less than the 24 of a header, so no field may be read yet.
    refused("shorter than a header", Bytes(worked.begin(), worked.begin() + 23), abcd, 0,
            "(Container of 23 bytes is too short.)");
    refused("nothing at all", Bytes(), abcd, 0, "(Container of 0 bytes is too short.)");

    // A stored container carries the whole file, so neither a foreign source nor a missing one
    // matters.
    applied("stored, any source", PCB::Stored(B("hello")), B("unrelated"), 0, B("hello"));
    applied("stored, no source", PCB::Stored(B("hello")), Bytes(), 0, B("hello"));
    applied("stored empty file", PCB::Stored(Bytes()), Bytes(), 0, Bytes());
    Bytes shortStored = PCB::Stored(B("hello"));
    // 24 header bytes and five of data make 29; dropping one leaves the 28 named in the refusal.
    shortStored.pop_back();
    refused("stored data cut short", shortStored, Bytes(), 0, "(Container of 28 bytes is too short.)");

    // The leading zeros of 0x0000beef check that the CRC is printed with all eight digits.
    refused("CRC mismatch", WithHeader(Worked(), [](PCB::Header& h) { h.sourceCRC = 0x0000BEEF; }), abcd, 0,
            "(CRC mismatch: expected 0x0000beef, actual 0xdb1720a5.)");
    // The CRC of "ABC" is wrong as well, so this text proves that the size is compared first.
    refused("source size mismatch", Worked(), B("ABC"), 0, "(Invalid source file size: expected 4, actual 3.)");
    refused("unknown kind after the source checks", WithHeader(Worked(), [](PCB::Header& h) { h.kind = 3; }), abcd,
            0, "(Unknown flags: 3.)");
    // The kind is as bad as in the case before, but the wrong source is reported first.
    refused("unknown kind, wrong source", WithHeader(Worked(), [](PCB::Header& h) { h.kind = 3; }), B("ABCE"), 0,
            "(CRC mismatch: expected 0xdb1720a5, actual 0x" + [] {
                // Eight hex digits and the terminating zero.
                char hex[9];
                std::snprintf(hex, sizeof hex, "%08x", PCB::Crc32(B("ABCE")));
                return std::string(hex);
            }() + ".)");
    // A stored CRC is trusted as given: a wrong one fails the right source,
    // the right one passes a different source of the same size.
    refused("stored CRC wrong", Worked(), abcd, 0x00000001,
            "(CRC mismatch: expected 0xdb1720a5, actual 0x00000001.)");
    // The source is really "ABCX", but the CRC passed in is that of "ABCD", so it is accepted and
    // 'X' + 1 gives 'Y'.
    applied("stored CRC used as given", Worked(), B("ABCX"), abcdCRC, B("ABCY!"));

    // A difference may consist of its header alone only if the target is empty; with a target of 5
    // there is nothing to build it from.
    const Bytes headerOnly = PCB::MakeHeader(PCB::HeaderFor(2, abcd, 0));
    applied("header only, empty target", headerOnly, abcd, 0, Bytes());
    refused("header only, target of 5", PCB::MakeHeader(PCB::HeaderFor(2, abcd, 5)), abcd, 0,
            "(No patch data for a target of 5 bytes.)");

    applied("worked example", Worked(), abcd, 0, B("ABCE!"));
    applied("worked example packed", PCB::PackZeroRuns(Worked()), abcd, 0, B("ABCE!"));
    const Bytes digits = B("0123456789");
    applied("z moves back", PCB::BSDiff(PCB::HeaderFor(2, digits, 13), MovingBack()), digits, 0,
            B("0123456789567"));
    applied("source positions outside the source", PCB::BSDiff(PCB::HeaderFor(2, B("AB"), 7), OutsideTheSource()),
            B("AB"), 0, Bytes{0x51, 0x10, 0x10, 0x51, 0x52, 0x10, 0x10});

    PCB::Difference leftOver = WorkedDifference();
    // The triples use one extra byte, so "?" remains. Each block must be used up, not merely be
    // long enough.
    leftOver.extra = B("!?");
    refused("extra bytes left over", Worked(leftOver), abcd, 0, k_flunked);
    PCB::Difference diffLeftOver = WorkedDifference();
    diffLeftOver.diff.push_back(0);
    refused("diff bytes left over", Worked(diffLeftOver), abcd, 0, k_flunked);
    PCB::Difference crossing = WorkedDifference();
    // A triple takes three 4-byte numbers, 12 bytes, so a control block of 11 ends inside it.
    crossing.controlLength = 11;
    refused("triple crossing the control block's end", Worked(crossing), abcd, 0, k_flunked);
    PCB::Difference negativeX = WorkedDifference();
    // -1 + 6 is still the target's 5, so checking the total would not be enough to catch the
    // negative count.
    negativeX.triples = {{-1, 6, 0}};
    refused("negative x", Worked(negativeX), abcd, 0, k_flunked);
    PCB::Difference negativeY = WorkedDifference();
    // The sums hide the fault here too: 4 - 1 + 2 = 5 bytes of output, and -1 + 2 = 1 extra byte.
    negativeY.triples = {{4, -1, 0}, {0, 2, 0}};
    refused("negative y", Worked(negativeY), abcd, 0, k_flunked);
    PCB::Difference tooLong = WorkedDifference();
    tooLong.diffLength = 1000;
    refused("block lengths beyond the container", Worked(tooLong), abcd, 0, k_flunked);
    PCB::Difference otherSize = WorkedDifference();
    otherSize.newSize = 6;
    refused("new size other than the target's", Worked(otherSize), abcd, 0, k_flunked);
    PCB::Difference x2 = WorkedDifference();
    // Five output bytes fit the target, but the diff block holds four.
    x2.triples = {{5, 0, 0}};
    refused("diff bytes past their block", Worked(x2), abcd, 0, k_flunked);
    // A target the container cannot fill is refused before it is allocated.
    refused("target beyond what the blocks hold", Worked(WorkedDifference(), 0x7FFFFFF0), abcd, 0, k_flunked);
    PCB::Difference statedFive = WorkedDifference();
    // Stated outright because the builder can only write numbers of up to 31 bits, and the
    // header's 0xFFFFFFF0 is larger.
    statedFive.newSize = 5;
    refused("packed target beyond what the runs hold", PCB::PackZeroRuns(Worked(statedFive, 0xFFFFFFF0)), abcd, 0,
            k_flunked);
    return cases;
}

class PatchContainerTest : public ::testing::Test
{
  protected:
    void SetUp() override { InstallerLocalization.Clear(); }
};

TEST_F(PatchContainerTest, AppliesOrRefusesEveryContainerOfTheTable)
{
    for (const ApplyCase& c : ApplyCases())
    {
        SCOPED_TRACE(c.name);
        RepackWorkBuffer output;
        // An empty vector may give a null pointer here, always together with a length of 0.
        const InstallerStatus status = VNUpdate::PTCApply("p.ptc", c.container.data(),
                                                          static_cast<std::uint32_t>(c.container.size()),
                                                          c.source.data(), static_cast<std::uint32_t>(c.source.size()),
                                                          c.storedCRC, output);
        EXPECT_EQ(status.GetLevel(), c.level);
        if (c.level == SUCCESS)
        {
            EXPECT_EQ(status.GetMessage(), "");
            EXPECT_EQ(Bytes(output.Data(), output.Data() + output.Size()), c.output);
        }
        else
        {
            EXPECT_EQ(status.GetMessage(), Refusal(c.detail));
        }
    }
}

// Collects what a streamed apply hands on; refuses from the given piece on.
class CollectingSink : public VNUpdate::PatchOutputSink
{
  public:
    // The default of -1 accepts every piece; 0 would refuse the first one.
    explicit CollectingSink(int refuseFrom = -1) : m_refuseFrom(refuseFrom) {}

    bool Take(const std::uint8_t* bytes, std::uint32_t size) override
    {
        // Tested before anything is stored, so a refused piece leaves no trace in taken. The count
        // then stands still, which makes all later pieces refused as well.
        if (m_refuseFrom >= 0 && m_pieces >= m_refuseFrom)
            return false;
        ++m_pieces;
        // The bytes are copied at once, since the piece may lie in the window that the apply fills
        // again for the next one.
        taken.insert(taken.end(), bytes, bytes + size);
        return true;
    }

    Bytes taken;

  private:
    int m_refuseFrom;
    int m_pieces = 0;
};

// A difference applied through a window gives what the whole apply gives,
// for windows smaller than a triple's copies too, and a sink that refuses
// a piece fails the apply.
TEST_F(PatchContainerTest, StreamedDifferencesMatchTheWholeApply)
{
    for (const ApplyCase& c : ApplyCases())
    {
        const auto length = static_cast<std::uint32_t>(c.container.size());
        // Containers that do not pass as differences are left to the whole apply above.
        if (!VNUpdate::PTCIsDifference(c.container.data(), length))
            continue;
        // Windows of 1 and 3 bytes are smaller than the worked triple's four, so its copy must be
        // split; 4096 holds any output of the table in one go.
        for (const std::uint32_t windowSize : {1u, 3u, 4096u})
        {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(windowSize));
            std::vector<std::uint8_t> window(windowSize);
            CollectingSink sink;
            const InstallerStatus status = VNUpdate::PTCApplyToSink(
                "p.ptc", c.container.data(), length, c.source.data(), static_cast<std::uint32_t>(c.source.size()),
                c.storedCRC, window.data(), windowSize, sink);
            // After a refusal only the text is compared, not what the sink took, because pieces
            // may have been handed on before the fault was found.
            EXPECT_EQ(status.GetLevel(), c.level);
            if (c.level == SUCCESS)
                EXPECT_EQ(sink.taken, c.output);
            else
                EXPECT_EQ(status.GetMessage(), Refusal(c.detail));
        }
    }
    const Bytes container = Worked();
    std::vector<std::uint8_t> window(2);
    // With a window of two bytes the first piece is "AB" and the second is refused, so exactly
    // "AB" may be in the sink.
    CollectingSink refusing(1);
    const InstallerStatus status =
        VNUpdate::PTCApplyToSink("p.ptc", container.data(), static_cast<std::uint32_t>(container.size()),
                                 B("ABCD").data(), 4, 0, window.data(), 2, refusing);
    EXPECT_EQ(status.GetMessage(), Refusal(k_flunked));
    EXPECT_EQ(refusing.taken, B("AB"));
}

TEST_F(PatchContainerTest, TheBuilderWritesTheWorkedExampleByteForByte)
{
    // 73 bytes: the 24-byte header, 32 bytes with "BSDIFF40" and three 8-byte numbers (control
    // length 12, diff length 4, new size 5), then the 12-byte triple, four diff bytes and "!". All
    // numbers are little-endian.
    const Bytes kindTwo = {0x18, 0x00, 0x04, 0x02, 0xA5, 0x20, 0x17, 0xDB, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                           0x00, 0,    0,    0,    0,    0,    0,    0,    0,    'B',  'S',  'D',  'I',  'F',  'F',
                           '4',  '0',  0x0C, 0,    0,    0,    0,    0,    0,    0,    0x04, 0,    0,    0,    0,
                           0,    0,    0,    0x05, 0,    0,    0,    0,    0,    0,    0,    0x04, 0,    0,    0,
                           0x01, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01, '!'};
    EXPECT_EQ(Worked(), kindTwo);
    const Bytes kindFour = PCB::PackZeroRuns(kindTwo);
    EXPECT_EQ(kindFour.size(), 54u);
    EXPECT_EQ(kindFour[3], 4);
    // The runs start after the 24 header bytes and four bytes for the unpacked length, which
    // leaves 54 - 28 = 26.
    const Bytes runs(kindFour.begin() + 28, kindFour.end());
    // A byte from 0x80 up announces its low seven bits plus one literal bytes; a smaller byte
    // stands for its value plus one zeros. So 0x88 takes the nine bytes of "BSDIFF40" and 0x0C,
    // and 0x06 gives seven zeros. The 0x09 near the end covers ten zeros, seven from the triple
    // and three from the diff block: runs ignore block borders.
    const Bytes expectedRuns = {0x88, 'B', 'S', 'D',  'I',  'F',  'F', '4',  '0', 0x0C, 0x06, 0x80, 0x04,
                                0x06, 0x80, 0x05, 0x06, 0x80, 0x04, 0x02, 0x80, 0x01, 0x09, 0x81, 0x01, '!'};
    EXPECT_EQ(runs, expectedRuns);
}

struct ExpandCase
{
    const char* name;
    // Counts the 24-byte header as well, so the runs have to give this number less 24.
    std::uint32_t unpackedLength;
    Bytes runs;
    bool expanded;
    Bytes payload; // what follows the header when expanded
};

TEST_F(PatchContainerTest, ExpandsZeroRunsExactlyOrRefuses)
{
    // Four literal bytes and 0x1B + 1 = 28 zeros make 32, which with the header is 56, the
    // smallest length accepted.
    Bytes fourThenZeros = {0x83, 'W', 'X', 'Y', 'Z', 0x1B};
    Bytes wxyz = B("WXYZ");
    wxyz.resize(32, 0);
    // 0x7F gives at most 128 zeros, so a length of 24 + 128 is met exactly and one more is
    // refused. A zero run that is too long is cut to fit, but a result that stays short, such as
    // 56 of 57, is not padded. A literal run must find all its bytes in the input.
    const std::vector<ExpandCase> cases = {
        {"0x7F alone is 128 zeros", 24 + 128, {0x7F}, true, Bytes(128, 0)},
        {"0x83 takes four bytes", 56, fourThenZeros, true, wxyz},
        {"a run is clipped to the room left", 56, {0x7F}, true, Bytes(32, 0)},
        {"coming out short", 57, fourThenZeros, false, {}},
        {"below the header", 23, {0x7F}, false, {}},
        {"below a BSDIFF40 container", 55, {0x7F}, false, {}},
        {"more than the runs can give", 24 + 128 + 1, {0x7F}, false, {}},
        {"a literal run past the input's end", 56, {0x83, 'a'}, false, {}},
    };
    for (const ExpandCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes container = PCB::ZeroRunContainer(PCB::HeaderFor(4, B("ABCD"), 5), c.unpackedLength, c.runs);
        Varnholt::Memory::ByteBuffer unpacked;
        ASSERT_EQ(VNUpdate::PTCExpandZeroRuns(container.data(), static_cast<std::uint32_t>(container.size()),
                                              unpacked),
                  c.expanded);
        if (!c.expanded)
        {
            // A refusal must not leave a partly filled buffer behind.
            EXPECT_EQ(unpacked.Length(), 0u);
            continue;
        }
        ASSERT_EQ(unpacked.Length(), c.unpackedLength);
        EXPECT_EQ(unpacked.Data()[3], 2) << "the copy is a kind-2 container";
        // CRC, sizes and the remaining header bytes are carried over unchanged, so the copy can go
        // through the same source checks as any kind-2 container.
        EXPECT_TRUE(std::equal(container.begin() + 4, container.begin() + 24, unpacked.Data() + 4));
        EXPECT_EQ(Bytes(unpacked.Data() + 24, unpacked.Data() + unpacked.Length()), c.payload);
    }
}

TEST_F(PatchContainerTest, OnlyStoredFilesAndSoundsNeedNoSource)
{
    const struct
    {
        std::uint32_t length;
        std::uint8_t kind;
        bool needsSource;
    } cases[] = {{23, 1, true}, {24, 1, false}, {24, 16, false}, {24, 2, true}, {24, 4, true}, {24, 3, true}};
    for (const auto& c : cases)
    {
        // The header is always built whole, and only the length passed on varies. At 23 bytes the
        // kind is not believed, so even kind 1 asks for a source; the unknown kind 3 does so too.
        Bytes container = PCB::MakeHeader(PCB::Header{24, 4, c.kind, 0, 0, 0});
        EXPECT_EQ(VNUpdate::PTCRequiresSource(container.data(), c.length), c.needsSource)
            << "kind " << int(c.kind) << ", " << c.length << " bytes";
    }
}

// Two files of about 1 MiB: the new one has insertions, deletions, scattered
// changed bytes and a moved block.
void MakeVersions(Bytes& before, Bytes& after)
{
    const Bytes text = Varnholt::Test::TextBytes(600 * 1024, 7);
    const Bytes noise = Varnholt::Test::RandomBytes(400 * 1024, 8);
    before = text;
    before.insert(before.end(), noise.begin(), noise.end());
    after = before;
    // XOR with a nonzero value changes every byte it touches, 250 of them, spread evenly over the
    // file.
    for (std::size_t i = 1000; i < after.size(); i += 4099)
        after[i] ^= 0x5A;
    // Each edit counts its offsets in the result of the one before, so changing their order gives
    // a different file.
    after.insert(after.begin() + 200000, noise.begin(), noise.begin() + 3000);
    after.erase(after.begin() + 500000, after.begin() + 520000);
    // Copied out first, because erasing invalidates iterators into the block. Its new place lies
    // before the old one, so a patch may have to move its source position backwards.
    const Bytes moved(after.begin() + 700000, after.begin() + 764000);
    after.erase(after.begin() + 700000, after.begin() + 764000);
    after.insert(after.begin() + 100000, moved.begin(), moved.end());
}

TEST_F(PatchContainerTest, DebianBsdiffPatchesApplyAsBspatchAppliesThem)
{
    // Both programs are needed: one makes the patch, the other confirms it independently.
    if (Varnholt::Test::FindPeerProgram("bsdiff").empty() || Varnholt::Test::FindPeerProgram("bspatch").empty())
        GTEST_SKIP() << "Debian's bsdiff is not installed";
    Varnholt::Test::TempFolder folder;
    Bytes before;
    Bytes after;
    MakeVersions(before, after);
    ASSERT_TRUE(PCB::WriteFile(folder / "old", before));
    ASSERT_TRUE(PCB::WriteFile(folder / "new", after));
    ASSERT_EQ(Varnholt::Test::RunPeerProgram("bsdiff", {folder / "old", folder / "new", folder / "patch"}), 0);
    ASSERT_EQ(Varnholt::Test::RunPeerProgram("bspatch", {folder / "old", folder / "bspatched", folder / "patch"}), 0);
    // Compared with == so that a failure does not print two files of about 1 MiB.
    EXPECT_TRUE(PCB::ReadFile(folder / "bspatched") == after);

    Bytes container;
    std::string error;
    // The old file is passed along because the container's header needs its size and CRC, which a
    // bsdiff patch does not record.
    ASSERT_TRUE(PCB::FromBsdiffPatch(PCB::ReadFile(folder / "patch"), before, container, &error)) << error;
    // The same patch as kind 2 and in its packed form, kind 4; both must give the new file.
    for (const Bytes& form : {container, PCB::PackZeroRuns(container)})
    {
        RepackWorkBuffer output;
        const InstallerStatus status =
            VNUpdate::PTCApply("p.ptc", form.data(), static_cast<std::uint32_t>(form.size()), before.data(),
                               static_cast<std::uint32_t>(before.size()), 0, output);
        ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        EXPECT_TRUE(Bytes(output.Data(), output.Data() + output.Size()) == after) << "kind " << int(form[3]);
    }
}

TEST_F(PatchContainerTest, TheBuilderRefusesNumbersBeyond31Bits)
{
    PCB::Difference difference;
    // 2 to the power of 31 is one more than the largest magnitude that fits beside the sign bit.
    difference.triples = {{0, 0, std::int64_t(1) << 31}};
    EXPECT_THROW(PCB::BSDiff(PCB::HeaderFor(2, B("ABCD"), 0), difference), std::out_of_range);
    std::uint8_t bytes[4];
    EXPECT_TRUE(PCB::EncodeSignMagnitude(-0x7FFFFFFF, bytes));
    // The sign is the top bit and the other 31 bits are the magnitude, all ones here, which makes
    // 0xFF. In two's complement this byte would be 0x80.
    EXPECT_EQ(bytes[3], 0xFF);
    // This value fits a two's complement 32-bit integer, but its magnitude needs a 32nd bit.
    EXPECT_FALSE(PCB::EncodeSignMagnitude(-(std::int64_t(1) << 31), bytes));
}

} // namespace
