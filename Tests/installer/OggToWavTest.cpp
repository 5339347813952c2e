// Ogg Vorbis to WAV: the header the decoder writes, chained streams, the
// refusals, and the memory reader that feeds the decoder. The sounds are
// made in the test with libvorbisenc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vorbis/vorbisfile.h>

#include "FileOperations/Converter.h"
#include "OggToWav.h"
#include "Support/OggMaker.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/PeerProgram.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"

namespace
{

using Varnholt::Test::OggMaker::Bytes;
using Varnholt::Test::OggMaker::Chain;
using Varnholt::Test::OggMaker::MakeOgg;

// Decodes generated Ogg Vorbis data in memory and checks the resulting WAV bytes, then tests the
// callbacks that let libvorbisfile read from a memory block. Decode fills the fixture's wav
// buffer, and ExpectHeader reads the 44-byte header back from it, so a successful Decode must come
// first. The little-endian readers here serve that check and PcmOfWav, which extracts the samples
// from a reference file. The reader tests work on a ten-byte array and need no sound.
std::uint32_t U32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Wraps the part that varies in the fixed message, for example "channels=6." for a six-channel
// stream.
std::string OggRefusal(const std::string& detail)
{
    return "Couldn't decompress Ogg data: " + detail + " <ContactTechSupport> (InstallerDecompressOgg)";
}

class OggToWavTest : public ::testing::Test
{
  protected:
    // Without loaded texts the symbol ContactTechSupport stays as written in the messages, as
    // OggRefusal expects.
    void SetUp() override { InstallerLocalization.Clear(); }

    InstallerStatus Decode(const Bytes& ogg)
    {
        return InstallerDecompressOgg(ogg.data(), static_cast<std::uint32_t>(ogg.size()), wav);
    }

    // The canonical header for the format, with the PCM byte count.
    void ExpectHeader(int channels, std::uint32_t rate, std::uint32_t pcmBytes)
    {
        // Guards the reads below against a short buffer. Inside a helper it returns to the test
        // and does not end it.
        ASSERT_EQ(wav.Size(), pcmBytes + 44);
        const std::uint8_t* h = wav.Data();
        EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
        // The RIFF size leaves out its own 8 leading bytes: 60,000 bytes of PCM give 60,036 here
        // and a file of 60,044.
        EXPECT_EQ(U32(h + 4), pcmBytes + 36);
        EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(U32(h + 16), 16u);
        EXPECT_EQ(U16(h + 20), 1u);
        EXPECT_EQ(U16(h + 22), channels);
        EXPECT_EQ(U32(h + 24), rate);
        // Bytes per second for 16-bit samples: 44,100 Hz in stereo gives 176,400, with 4 bytes per
        // frame.
        EXPECT_EQ(U32(h + 28), rate * channels * 2);
        EXPECT_EQ(U16(h + 32), channels * 2);
        EXPECT_EQ(U16(h + 34), 16u);
        EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
        EXPECT_EQ(U32(h + 40), pcmBytes);
    }

    RepackWorkBuffer wav;
};

TEST_F(OggToWavTest, MonoAndStereoGiveTheirHeadersAndEveryFrame)
{
    // A frame holds one 16-bit sample per channel, so 50,000 stereo frames must give 200,000
    // bytes. The single frame is far shorter than a Vorbis block and must come out as 2 bytes,
    // without the block's padding.
    const struct
    {
        int channels;
        long rate;
        std::uint32_t frames;
    } cases[] = {{1, 22050, 30000}, {2, 44100, 50000}, {1, 8000, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
        const InstallerStatus status = Decode(MakeOgg(c.channels, c.rate, c.frames));
        ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        ExpectHeader(c.channels, static_cast<std::uint32_t>(c.rate), c.frames * c.channels * 2);
    }
}

TEST_F(OggToWavTest, AnEmptyStreamIsAHeaderAlone)
{
    // A valid stream without samples succeeds, unlike input of no bytes at all, which is refused
    // further down.
    const InstallerStatus status = Decode(MakeOgg(1, 8000, 0));
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    ExpectHeader(1, 8000, 0);
    EXPECT_EQ(U32(wav.Data() + 4), 36u);
    EXPECT_EQ(U32(wav.Data() + 40), 0u);
}

// oggdec's WAV of the same file: the PCM after its "data" chunk.
Bytes PcmOfWav(const Bytes& file)
{
    // Chunks begin after the 12 bytes of RIFF, size and WAVE. The bound makes sure a chunk's
    // 8-byte header is there before it is read.
    for (std::size_t at = 12; at + 8 <= file.size();)
    {
        const std::uint32_t size = U32(&file[at + 4]);
        if (std::memcmp(&file[at], "data", 4) == 0)
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), at + 8 + size)));
        at += 8 + size;
    }
    // Without a data chunk the result is empty, which the size comparison in the caller then
    // reports.
    return {};
}

TEST_F(OggToWavTest, StereoSamplesEqualThoseOfOggdec)
{
    if (Varnholt::Test::FindPeerProgram("oggdec").empty())
        GTEST_SKIP() << "oggdec is not installed";
    namespace PCB = Varnholt::Test::PatchContainerBuilder;
    Varnholt::Test::TempFolder folder;
    const Bytes ogg = MakeOgg(2, 44100, 100000);
    ASSERT_TRUE(PCB::WriteFile(folder / "sound.ogg", ogg));
    ASSERT_EQ(Varnholt::Test::RunPeerProgram("oggdec", {"-Q", "-o", folder / "sound.wav", folder / "sound.ogg"}), 0);
    const Bytes reference = PcmOfWav(PCB::ReadFile(folder / "sound.wav"));

    ASSERT_EQ(Decode(ogg).GetLevel(), SUCCESS);
    ExpectHeader(2, 44100, 100000 * 4);
    EXPECT_EQ(reference.size(), wav.Size() - 44);
    // Compared as one bool, so that a failure doesn't print 400,000 bytes.
    EXPECT_TRUE(reference == Bytes(wav.Data() + 44, wav.Data() + wav.Size()));
}

// The parts of a chain are long enough for libvorbisfile 1.3.7 to find its
// first link: with a first part of a few kilobytes it starts at the second.
TEST_F(OggToWavTest, ChainedStreamsOfOneFormatMakeOneFile)
{
    const InstallerStatus status = Decode(Chain({MakeOgg(2, 22050, 100000, 1), MakeOgg(2, 22050, 7000, 2)}));
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // The 100,000 and 7,000 frames are joined under one header, at 4 bytes each.
    ExpectHeader(2, 22050, 107000 * 4);
}

TEST_F(OggToWavTest, RefusesWhatItCannotMakeOneWavFileOf)
{
    Bytes damaged = MakeOgg(1, 22050, 200000);
    // A page in the middle loses its checksum: the decoder sees a hole.
    std::vector<std::size_t> pages;
    for (std::size_t at = 0; at + 4 <= damaged.size(); ++at)
        if (std::memcmp(&damaged[at], "OggS", 4) == 0)
            pages.push_back(at);
    // Enough pages keep the middle one clear of the stream's headers and its end.
    ASSERT_GT(pages.size(), 6u);
    // Flipping all bits of a byte is certain to change it, and the page checksum then no longer
    // matches.
    damaged[pages[pages.size() / 2] + 40] ^= 0xFF;

    const struct
    {
        const char* name;
        Bytes ogg;
        std::string detail;
    } cases[] = {
        {"two rates", Chain({MakeOgg(1, 8000, 100000, 1), MakeOgg(1, 16000, 9000, 2)}),
         "sample rate not constant, 8000:16000."},
        {"mono then stereo", Chain({MakeOgg(1, 8000, 100000, 1), MakeOgg(2, 8000, 9000, 2)}),
         "channel count not constant, 1:2."},
        {"six channels", MakeOgg(6, 8000, 9000), "channels=6."},
        {"no Ogg stream", Varnholt::Test::RandomBytes(5000, 3), "ov_open_callbacks=" + std::to_string(OV_ENOTVORBIS) + "."},
        {"nothing at all", Bytes(), "ov_open_callbacks=" + std::to_string(OV_ENOTVORBIS) + "."},
        {"a damaged page", damaged, "ov_read=" + std::to_string(OV_HOLE) + "."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Makes sure the test sounds were really produced: an empty one would be refused for the
        // wrong reason. One row is empty on purpose.
        ASSERT_FALSE(c.ogg.empty() && std::string(c.name) != "nothing at all");
        const InstallerStatus status = Decode(c.ogg);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), OggRefusal(c.detail));
    }
}

TEST(OggMemoryReaderTest, SeeksAndReadsWithinTheStream)
{
    std::uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The values of whence are those of fseek: 0 start, 1 cursor, 2 end. The target is computed in
    // 32 bits, so 4 + 0xFFFFFFFE becomes 2, and 5 back from 4 becomes 0xFFFFFFFF, which lies past
    // the size of 10 and is refused. A refused seek returns -1 and leaves the cursor alone; an
    // unknown whence leaves it too but returns 0.
    const struct
    {
        const char* name;
        std::uint32_t cursor;
        std::int64_t offset;
        int whence;
        int result;
        std::uint32_t newCursor;
    } seeks[] = {
        {"to the end exactly", 0, 10, 0, 0, 10},
        {"one byte past the end", 0, 11, 0, -1, 0},
        {"forward from the cursor", 4, 3, 1, 0, 7},
        {"back from the cursor", 4, -4, 1, 0, 0},
        {"before the start", 4, -5, 1, -1, 4},
        {"back from the end", 4, -2, 2, 0, 8},
        {"past the end from the end", 4, 1, 2, -1, 4},
        {"only the low 32 bits count", 4, (std::int64_t(1) << 32) + 6, 0, 0, 6},
        {"the sum wraps modulo 2^32", 4, 0xFFFFFFFEll, 1, 0, 2},
        {"an unknown whence keeps the cursor", 4, 2, 7, 0, 4},
    };
    for (const auto& s : seeks)
    {
        SCOPED_TRACE(s.name);
        OggMemoryReader reader = {data, sizeof data, s.cursor};
        EXPECT_EQ(OggMemoryReader::Seek(&reader, s.offset, s.whence), s.result);
        EXPECT_EQ(reader.m_cursor, s.newCursor);
        EXPECT_EQ(OggMemoryReader::Tell(&reader), long(s.newCursor));
    }

    // The result is a number of bytes, not of items as with fread: from cursor 5 there are 5 bytes
    // left, which hold two whole items of 2 bytes, so 4 is returned and the cursor moves to 9. An
    // item size of 0 reads nothing.
    const struct
    {
        const char* name;
        std::uint32_t cursor;
        std::size_t itemSize;
        std::size_t itemCount;
        std::size_t result;
    } reads[] = {
        {"bytes", 2, 1, 5, 5},
        {"as many as are left", 7, 1, 5, 3},
        {"whole items only", 5, 2, 5, 4},
        {"item size 0", 0, 0, 5, 0},
        {"at the end", 10, 1, 5, 0},
    };
    for (const auto& r : reads)
    {
        SCOPED_TRACE(r.name);
        OggMemoryReader reader = {data, sizeof data, r.cursor};
        std::uint8_t out[16] = {};
        EXPECT_EQ(OggMemoryReader::Read(out, r.itemSize, r.itemCount, &reader), r.result);
        EXPECT_EQ(reader.m_cursor, r.cursor + r.result);
        EXPECT_EQ(std::memcmp(out, data + r.cursor, r.result), 0);
    }
    OggMemoryReader reader = {data, sizeof data, 3};
    // Closing leaves the cursor and the caller's array as they are, since the reader merely points
    // at memory it does not own.
    EXPECT_EQ(OggMemoryReader::Close(&reader), 0);
    EXPECT_EQ(reader.m_cursor, 3u);
}

} // namespace
