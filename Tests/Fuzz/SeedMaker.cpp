// Writes the stored inputs of the archive fuzz targets (Corpus/<Target>/):
// archives of every kind the reader knows, built by the tests' archive
// builder, and a few damaged on purpose, each named for what it holds; and
// stored blocks of every compression method for the decompressor. Run it
// again after a change of the format code: `fuzz_seed_maker Tests/Fuzz/Corpus`.
// Inputs kept from fuzzing runs are added by hand beside these.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Packages/Compression/Compression.h"
#include "Support/ArchiveBuilder.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::BuilderMember;
using Varnholt::Test::RandomBytes;
using Varnholt::Test::TextBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// The method is a template argument so that each instantiation is a plain function of data and
// length, which both the builder's encoder slot and the table in DecompressSeeds can hold.
template <uint8_t Method> Bytes EncodeWith(const uint8_t* data, uint32_t length)
{
    Bytes out(length);
    // Goes in as the room in the output buffer and comes back as the bytes produced. The buffer is
    // no larger than the input.
    uint32_t stored = length;
    bool needsChecksum = false;
    QCompMethod method{Method, 0};
    // When the compressor reports failure the caller gets the input unchanged, so a seed is still
    // made but its block is then raw.
    if (!System_QComp::Compress(out.data(), &stored, &needsChecksum, data, length, 1, &method))
        return Bytes(data, data + length);
    out.resize(stored);
    return out;
}

// Zeroes the first 40 bytes of every 64 and leaves the other 24 as text, so the sparse encoders
// get both runs to shorten and bytes to copy. The second test on j stops a run at the end: with
// size 100 the run from 64 ends at 99, not 103.
Bytes ZeroRuns(uint32_t size)
{
    Bytes bytes = TextBytes(size);
    for (uint32_t i = 0; i < size; i += 64)
        for (uint32_t j = i; j < i + 40 && j < size; ++j)
            bytes[j] = 0;
    return bytes;
}

// The defaults give a member without checksums and without an encoder of its own. Data is taken by
// value and moved on, so temporaries are not copied.
BuilderMember Member(const std::string& name, Bytes data, uint32_t flags,
                     BuilderMember::Checksums checksums = BuilderMember::Checksums::None,
                     BuilderMember::BlockEncoder encoder = nullptr)
{
    BuilderMember member;
    member.name = name;
    member.data = std::move(data);
    member.flags = flags;
    member.checksums = checksums;
    member.encoder = encoder;
    return member;
}

// A small archive with one member of each storage kind.
ArchiveBuilder Mixed()
{
    using C = BuilderMember::Checksums;
    // The order of the members matters: ArchiveSeeds picks its damage by index, expecting the
    // sectored member at 1 and the single unit at 2.
    ArchiveBuilder builder;
    builder.Add(Member("plain.txt", TextBytes(700), 0));
    builder.Add(Member("Data\\sectored.bin", TextBytes(1500, 2), KRV_FILE_COMPRESSED, C::Valid));
    builder.Add(Member("single.bin", TextBytes(900, 3), KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT));
    // Random bytes do not shrink, so this member covers sectors that are flagged compressed but
    // gain nothing from it.
    builder.Add(Member("random.bin", RandomBytes(600), KRV_FILE_COMPRESSED, C::Valid));
    return builder;
}

// The name becomes the file name in the target's folder, so it has to be unique within one list.
struct Seed {
    std::string name;
    Bytes bytes;
};

// Each block starts from a fresh builder, so a setting made for one seed does not reach the next.
// The damaged seeds near the end instead share one finished archive and its layout.
std::vector<Seed> ArchiveSeeds()
{
    using C = BuilderMember::Checksums;
    std::vector<Seed> seeds;
    seeds.push_back({"mixed-members.krv", Mixed().Build()});
    {
        ArchiveBuilder builder;
        builder.Add(Member("bzip2.bin", TextBytes(1200), KRV_FILE_COMPRESSED, C::Valid, EncodeWith<0x10>));
        builder.Add(Member("lzma.bin", TextBytes(1200, 2), KRV_FILE_COMPRESSED, C::Zero, EncodeWith<0x12>));
        builder.Add(Member("sparse.bin", ZeroRuns(1200), KRV_FILE_COMPRESSED, C::Valid, EncodeWith<0x20>));
        builder.Add(Member("sparse-zlib.bin", ZeroRuns(1200), KRV_FILE_COMPRESSED, C::Valid, EncodeWith<0x22>));
        builder.Add(Member("sparse-bzip2.bin", ZeroRuns(1200), KRV_FILE_COMPRESSED, C::None, EncodeWith<0x30>));
        builder.Add(Member("single-lzma.bin", TextBytes(800), KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT, C::None,
                           EncodeWith<0x12>));
        seeds.push_back({"every-method.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder;
        builder.Add(Member("secret.bin", TextBytes(1300), KRV_FILE_COMPRESSED | KRV_FILE_ENCRYPTED, C::Valid));
        builder.Add(Member("adjusted.bin", TextBytes(1300, 2), KRV_FILE_COMPRESSED | KRV_FILE_KEY_ADJUSTED));
        builder.Add(Member("single-secret.bin", TextBytes(500),
                           KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT | KRV_FILE_ENCRYPTED));
        seeds.push_back({"enciphered-members.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.compressTables = true;
        seeds.push_back({"compressed-tables.krv", builder.Build()});
        // The same builder is built a second time, so the tables are still compressed and the gap
        // comes on top of that.
        builder.hashTableGap = 7;
        seeds.push_back({"damaged-compressed-table-gap.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.writeExtendedTable = true;
        seeds.push_back({"extended-table.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.formatVersion = 0;
        seeds.push_back({"format-version-0.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.withUserData = true;
        builder.userData = TextBytes(300);
        seeds.push_back({"user-data-header.krv", builder.Build()});
    }
    // The fuzz target of opening takes its search flags from the first byte:
    // 1 looks at the start only, 2 takes the last archive of the file.
    for (uint8_t first : {1, 2}) {
        ArchiveBuilder builder = Mixed();
        builder.leadingBytes = 1100;
        Bytes bytes = builder.Build();
        // Overwrites the first of the leading bytes, which leaves the archive behind them intact.
        bytes[0] = first;
        const Bytes second = Mixed().Build();
        // Pads with zeros so that the second archive starts on a multiple of 512. The outer
        // remainder turns a full 512 into 0 when the size already fits: 3000 bytes get 72 and
        // become 3072, while 3072 bytes get none.
        bytes.insert(bytes.end(), (512 - bytes.size() % 512) % 512, 0);
        bytes.insert(bytes.end(), second.begin(), second.end());
        seeds.push_back({first == 1 ? "behind-other-data-no-search.krv" : "two-archives-find-last.krv", bytes});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.ForceDeletedSlot(3);
        // No member of this name is added, so the slot names a file that the archive does not
        // hold.
        builder.ForceSlot(5, "ghost.txt", 1);
        BuilderMember marker = Member("gone.txt", Bytes(), KRV_FILE_DELETE_MARKER);
        builder.Add(marker);
        BuilderMember hidden = Member("no-slot.bin", TextBytes(200), 0);
        hidden.noSlot = true;
        builder.Add(hidden);
        seeds.push_back({"deleted-and-forced-slots.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder;
        // With the list file and the attributes both off and nothing added, the archive has no
        // members at all.
        builder.writeListFile = false;
        builder.writeAttributes = false;
        seeds.push_back({"empty-archive.krv", builder.Build()});
    }
    {
        ArchiveBuilder builder = Mixed();
        builder.overrideListFile = true;
        // Mixes CR LF, semicolons, a blank line and a bare LF, names files that are not there,
        // leaves out two that are, and ends without a line end.
        builder.listFileText = "plain.txt\r\n;junk;\r\n\r\nData\\sectored.bin\nmissing.bin";
        builder.attributesExtraBytes = 5;
        seeds.push_back({"odd-listfile-and-attributes.krv", builder.Build()});
    }
    // Damaged on purpose, where the builder says the bytes are.
    Test::BuildLayout layout;
    // The positions in layout hold for this one build only. Each seed below changes a copy,
    // because the truncated seed at the end still cuts from the undamaged bytes.
    const Bytes whole = Mixed().Build(&layout);
    seeds.push_back({"damaged-header-only.krv", Bytes(whole.begin(), whole.begin() + 44)});
    {
        Bytes bytes = whole;
        for (uint64_t i = 0; i < 16; ++i)
            bytes[layout.hashTablePosition + i] ^= 0x5A;
        seeds.push_back({"damaged-hash-table.krv", bytes});
    }
    {
        Bytes bytes = whole;
        // Inverts every seventh byte, at offsets 0, 7, 14 and so on. The bound is the stored size
        // of the table, so the damage stays inside it.
        for (uint64_t i = 0; i < layout.blockTableStored; i += 7)
            bytes[layout.blockTablePosition + i] ^= 0xFF;
        seeds.push_back({"damaged-block-table.krv", bytes});
    }
    {
        Bytes bytes = whole;
        bytes[layout.memberPositions[1]] ^= 0x40;  // the sector offset table
        bytes[layout.memberPositions[1] + 30] ^= 0x11;
        seeds.push_back({"damaged-sector-table.krv", bytes});
    }
    {
        ArchiveBuilder builder;
        builder.Add(Member("bad-sums.bin", TextBytes(1500), KRV_FILE_COMPRESSED, C::Corrupt));
        BuilderMember large = Member("too-large.bin", TextBytes(700), KRV_FILE_COMPRESSED, C::Valid);
        large.overrideStoredSize = true;
        // The largest positive 32-bit signed value, claimed for a member with 700 bytes of data.
        large.storedSize = 0x7FFFFFFF;
        builder.Add(large);
        BuilderMember claim = Member("claims-more.bin", TextBytes(600), 0);
        claim.overrideSize = true;
        // Claims 268435456 bytes for a member that holds 600.
        claim.size = 0x10000000;
        builder.Add(claim);
        seeds.push_back({"damaged-entries.krv", builder.Build()});
    }
    // Ends the file 9 bytes into the third member, so whatever the archive keeps behind that point
    // is gone.
    seeds.push_back({"truncated-in-member.krv", Bytes(whole.begin(), whole.begin() + layout.memberPositions[2] + 9)});
    return seeds;
}

// The decompressor's input: a selector byte (bit 0: also in place; bits 5
// and 6: also round trips; bit 7: bzip2 in them), the expected length - 1
// (two bytes), then the stored block.
Bytes DecompressInput(uint8_t selector, uint32_t expected, const Bytes& stored)
{
    Bytes input(3 + stored.size());
    input[0] = selector;
    // The length goes in low byte first and less one, so two bytes cover 1 to 65536. For 3000 the
    // value is 2999, or 0x0BB7, written as B7 then 0B. An expected length of 0 would read back as
    // 65536.
    input[1] = static_cast<uint8_t>((expected - 1) & 0xFF);
    input[2] = static_cast<uint8_t>((expected - 1) >> 8);
    std::copy(stored.begin(), stored.end(), input.begin() + 3);
    return input;
}

// Makes two inputs for each method, the whole block and its first half, then adds two blocks that
// no encoder made.
std::vector<Seed> DecompressSeeds()
{
    std::vector<Seed> seeds;
    const Bytes text = TextBytes(3000);
    const Bytes zeros = ZeroRuns(3000);
    struct Method {
        const char* name;
        Bytes (*encode)(const uint8_t*, uint32_t);
        // Points at the local text or zeros, so the table must not outlive this function.
        const Bytes* data;
    } methods[] = {
        // clang-format off
        {"zlib", EncodeWith<0x02>, &text},        {"dcl", EncodeWith<0x08>, &text},
        {"bzip2", EncodeWith<0x10>, &text},       {"lzma", EncodeWith<0x12>, &text},
        {"sparse", EncodeWith<0x20>, &zeros},     {"sparse-zlib", EncodeWith<0x22>, &zeros},
        {"sparse-bzip2", EncodeWith<0x30>, &zeros},
        // clang-format on
    };
    for (const Method& method : methods) {
        const Bytes stored = method.encode(method.data->data(), static_cast<uint32_t>(method.data->size()));
        const auto size = static_cast<uint32_t>(method.data->size());
        // 0x61 sets bits 0, 5 and 6: in place and the round trips, without bzip2.
        seeds.push_back({std::string(method.name) + ".bin", DecompressInput(0x61, size, stored)});
        // The expected length stays that of the full data, so the block runs out before the output
        // it promises. Only bit 0 is set, which leaves out the round trips.
        seeds.push_back({std::string(method.name) + "-truncated.bin",
                         DecompressInput(0x01, size, Bytes(stored.begin(), stored.begin() + stored.size() / 2))});
    }
    // The stored block is exactly as long as the expected length, 200 bytes. 0xE1 adds bit 7 to
    // the selector above, so bzip2 joins the round trips.
    seeds.push_back({"raw-block.bin", DecompressInput(0xE1, 200, TextBytes(200))});
    seeds.push_back({"unknown-method.bin", DecompressInput(0x00, 100, Bytes{0x7F, 1, 2, 3, 4})});
    return seeds;
}

// Stops at the first file that cannot be written and leaves the earlier ones in place. Nothing is
// deleted from the folder, so inputs added by hand stay, and so does the old file of a seed that
// has been renamed.
bool WriteSeeds(const std::filesystem::path& folder, const std::vector<Seed>& seeds)
{
    std::filesystem::create_directories(folder);
    for (const Seed& seed : seeds)
        if (!Test::WriteBytesToFile((folder / seed.name).string(), seed.bytes))
            return false;
    std::printf("%s: %zu inputs\n", folder.c_str(), seeds.size());
    return true;
}

}  // namespace

// Returns 2 for a wrong call, 1 when a seed could not be written and 0 when all were.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::vector<Seed> archives = ArchiveSeeds();
    // Both archive targets get the same list, which is built once. A failure skips the folders
    // after it, and the decompressor seeds are not even made then.
    const bool written = WriteSeeds(root / "ArchiveOpenFuzz", archives) &&
                         WriteSeeds(root / "ArchiveReadFuzz", archives) &&
                         WriteSeeds(root / "DecompressFuzz", DecompressSeeds());
    return written ? 0 : 1;
}
