// Writes the stored inputs of the patch-container and Ogg fuzz targets
// (Corpus/PatchContainerFuzz/, Corpus/OggDecodeFuzz/): containers of every
// kind made by the tests' container builder, each beside the source it was
// made for, and sounds made by the tests' Ogg maker. Run it again after a
// change of the container format: `patch_seed_maker Tests/Fuzz/Corpus`.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/OggMaker.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/TestSupport.h"

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using PCB::Bytes;

namespace {

// The fuzz target's layout: the container's length, the container, the
// source.
Bytes PatchInput(const Bytes& container, const Bytes& source)
{
    // The length goes low byte first, as the fuzz target reads it back: a 300-byte container gives
    // 0x2C, 0x01. Two bytes hold at most 65535, so a longer container would be split from its
    // source at the wrong place.
    Bytes input = {static_cast<std::uint8_t>(container.size()), static_cast<std::uint8_t>(container.size() >> 8)};
    input.insert(input.end(), container.begin(), container.end());
    input.insert(input.end(), source.begin(), source.end());
    return input;
}

// Reports a failed file on stderr and returns false, so the caller can go on with the next seed.
// An existing folder is no error, and an existing seed of the same name is meant to be replaced on
// a rerun.
bool Write(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(folder);
    if (PCB::WriteFile((folder / name).string(), bytes))
        return true;
    std::fprintf(stderr, "patch_seed_maker: cannot write %s\n", (folder / name).c_str());
    return false;
}

bool WritePatchSeeds(const std::filesystem::path& folder)
{
    // The triple adds four difference bytes to ABCD, giving ABCE, then appends one extra byte:
    // ABCE! is the five bytes the header announces.
    const Bytes abcd = {'A', 'B', 'C', 'D'};
    PCB::Difference worked;
    worked.triples = {{4, 1, 0}};
    worked.diff = {0, 0, 0, 1};
    worked.extra = {'!'};
    const Bytes kindTwo = PCB::BSDiff(PCB::HeaderFor(2, abcd, 5), worked);

    Bytes source = Varnholt::Test::TextBytes(3000, 5);
    Bytes target = source;
    target.resize(3500, 0);
    // Steps through the 500 appended zeros too (3007 to 3492). All other differences stay zero,
    // which leaves long runs for PackZeroRuns.
    for (std::size_t i = 0; i < target.size(); i += 97)
        target[i] = static_cast<std::uint8_t>(target[i] + 3);
    const Bytes larger =
        PCB::BSDiff(PCB::HeaderFor(2, source, std::uint32_t(target.size())), PCB::SimpleDifference(source, target));
    // Offsets 0 and 1 are used, the step of -2 returns to 0 to use them again, and the step of 5
    // then leads to offset 7, past the four-byte source. The output is 2 + 1 + 2 + 1 = 6 bytes.
    PCB::Difference backwards;
    backwards.triples = {{2, 1, -2}, {2, 0, 5}, {1, 0, 0}};
    backwards.diff = {1, 2, 3, 4, 5};
    backwards.extra = {'x'};
    const Bytes moving = PCB::BSDiff(PCB::HeaderFor(2, abcd, 6), backwards);
    const Bytes sound = Varnholt::Test::OggMaker::MakeOgg(1, 8000, 2000);
    // Kind 16 is the sound, whose output size the fuzz target does not compare with the header, so
    // the last fields can stay zero.
    Bytes ogg = PCB::MakeHeader(PCB::Header{24, 4, 16, 0, 0, 0});
    ogg.insert(ogg.end(), sound.begin(), sound.end());

    bool ok = true;
    // Write stands before ok so that one failure does not skip the remaining seeds.
    ok = Write(folder, "stored", PatchInput(PCB::Stored({'n', 'e', 'w'}), {})) && ok;
    ok = Write(folder, "bsdiff-worked-example", PatchInput(kindTwo, abcd)) && ok;
    ok = Write(folder, "zero-runs-worked-example", PatchInput(PCB::PackZeroRuns(kindTwo), abcd)) && ok;
    ok = Write(folder, "bsdiff-larger", PatchInput(larger, source)) && ok;
    ok = Write(folder, "zero-runs-larger", PatchInput(PCB::PackZeroRuns(larger), source)) && ok;
    ok = Write(folder, "bsdiff-moving-back", PatchInput(moving, abcd)) && ok;
    ok = Write(folder, "header-only", PatchInput(PCB::MakeHeader(PCB::HeaderFor(2, abcd, 0)), abcd)) && ok;
    ok = Write(folder, "ogg-container", PatchInput(ogg, {})) && ok;
    return ok;
}

bool WriteOggSeeds(const std::filesystem::path& folder)
{
    using Varnholt::Test::OggMaker::Chain;
    using Varnholt::Test::OggMaker::MakeOgg;
    // These seeds are bare Ogg streams, without the length prefix of the patch inputs.
    bool ok = true;
    ok = Write(folder, "mono", MakeOgg(1, 8000, 3000)) && ok;
    ok = Write(folder, "stereo", MakeOgg(2, 11025, 3000)) && ok;
    ok = Write(folder, "empty", MakeOgg(1, 8000, 0)) && ok;
    ok = Write(folder, "chained-one-rate", Chain({MakeOgg(1, 8000, 2000, 1), MakeOgg(1, 8000, 1000, 2)})) && ok;
    ok = Write(folder, "chained-two-rates", Chain({MakeOgg(1, 8000, 2000, 1), MakeOgg(1, 11025, 1000, 2)})) && ok;
    ok = Write(folder, "six-channels", MakeOgg(6, 8000, 500)) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: patch_seed_maker CORPUS_FOLDER\n");
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    // Here a failure among the patch seeds does skip the Ogg seeds.
    const bool ok = WritePatchSeeds(corpus / "PatchContainerFuzz") && WriteOggSeeds(corpus / "OggDecodeFuzz");
    return ok ? 0 : 1;
}
