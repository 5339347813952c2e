/*
 * Turns an Ogg Vorbis stream in memory into a complete WAV image in two passes. DecodeAll first
 * gathers the PCM in chunks and tallies the byte total and the highest rate and channel count;
 * only then is the output sized, the header written from those tallies and the samples appended by
 * CopyChunks. A decoding error therefore leaves the output untouched, while a change of format
 * between chunks is reported after the header has been written. The decoder pulls its input
 * through the OggMemoryReader callbacks, so the reader has to outlive the VorbisFile.
 */
#include "OggToWav.h"

#include <cstring>
#include <memory>
#include <vector>

#include <vorbis/vorbisfile.h>

#include "FileOperations/Converter.h"
#include "Packages/Karvo/KarvoFormat.h"

using Varnholt::Karvo::StoreU16LE;
using Varnholt::Karvo::StoreU32LE;

namespace
{

// The detail must be a string literal, because the pieces are joined at compile time; values for
// its format specifiers follow the macro as further arguments of FormatLocalized.
#define OGG_ERROR(detail) "Couldn't decompress Ogg data: " detail " {ContactTechSupport} (InstallerDecompressOgg)"

// ov_read's arguments: little-endian, 16-bit words, signed samples.
constexpr int k_readSize = 8192;
constexpr int k_littleEndian = 0;
constexpr int k_wordSize = 2;
constexpr int k_signed = 1;
// Decoded bytes are kept in blocks of this size, one run of reads with the
// same rate and channel count per block, so a long sound costs few
// allocations.
constexpr std::uint32_t k_chunkCapacity = 1u << 20;

// Decoded PCM of one format, in decoding order.
struct Chunk
{
    long rate;
    int channels;
    // Bytes filled so far, not the capacity; the next read is written at this offset.
    std::uint32_t length;
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The decoder, cleared on every way out once it was opened.
class VorbisFile
{
  public:
    VorbisFile() = default;
    // m_file is uninitialised until an open succeeds, so ov_clear must not run on an object that
    // was never opened.
    ~VorbisFile()
    {
        if (m_open)
            ov_clear(&m_file);
    }
    // A copy would make two destructors clear the same decoder state.
    VorbisFile(const VorbisFile&) = delete;
    VorbisFile& operator=(const VorbisFile&) = delete;

    // Returns 0 or the library's negative error code. The decoder keeps the reader's address as
    // its data source.
    int Open(OggMemoryReader& reader)
    {
        const ov_callbacks callbacks = {OggMemoryReader::Read, OggMemoryReader::Seek, OggMemoryReader::Close,
                                        OggMemoryReader::Tell};
        // The null pointer and 0 say that no bytes of the stream were read ahead of the call.
        const int result = ov_open_callbacks(&reader, &m_file, nullptr, 0, callbacks);
        // A failed open has already cleared what it set up.
        m_open = result == 0;
        return result;
    }
    OggVorbis_File* Get() { return &m_file; }

  private:
    OggVorbis_File m_file;
    bool m_open = false;
};

// The chunk the next read goes into: the last one while it has room and the
// same format, else a new one.
Chunk& ChunkFor(std::vector<Chunk>& chunks, long rate, int channels)
{
    if (!chunks.empty()) {
        Chunk& last = chunks.back();
        // A chunk is reused only while a full read still fits: at length 1040384 exactly 8192
        // bytes are left and it is taken, one byte more and a new chunk is started.
        if (last.rate == rate && last.channels == channels && k_chunkCapacity - last.length >= k_readSize)
            return last;
    }
    // The returned reference holds only until the next push_back, so DecodeAll asks for the chunk
    // again on each turn.
    chunks.push_back(Chunk{rate, channels, 0, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[k_chunkCapacity])});
    return chunks.back();
}

struct Decoded
{
    std::vector<Chunk> chunks;
    std::uint64_t pcmBytes = 0;
    long rate = 0;
    int channels = 0;
};

InstallerStatus DecodeAll(VorbisFile& file, Decoded& decoded)
{
    for (;;) {
        // Link -1 means the current part of the stream; it is asked for on each turn because a
        // chained stream may change its format.
        const vorbis_info* info = ov_info(file.Get(), -1);
        if (info == nullptr)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("ov_info=NULL.")));
        // Checked before any decoding of the part.
        if (info->channels != 1 && info->channels != 2)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("channels=%d."), info->channels));
        // Only the maximum is kept here. With parts of 22050 and 44100 Hz the tally ends at 44100,
        // and CopyChunks then refuses the 22050 chunk.
        if (info->rate > decoded.rate)
            decoded.rate = info->rate;
        if (info->channels > decoded.channels)
            decoded.channels = info->channels;

        Chunk& chunk = ChunkFor(decoded.chunks, info->rate, info->channels);
        int bitstream = 0;
        const long read = ov_read(file.Get(), reinterpret_cast<char*>(chunk.bytes.get() + chunk.length), k_readSize,
                                  k_littleEndian, k_wordSize, k_signed, &bitstream);
        if (read < 0)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("ov_read=%d."), static_cast<int>(read)));
        if (read == 0)
            return InstallerStatus(SUCCESS);
        // The WAV file's sizes are 32-bit; a longer sound cannot be one.
        if (decoded.pcmBytes + std::uint64_t(read) + k_wavHeaderSize > 0xFFFFFFFFu)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("the sound is longer than 4 GiB.")));
        // ov_read may deliver fewer bytes than asked for, so both counts advance by its result and
        // not by k_readSize.
        chunk.length += static_cast<std::uint32_t>(read);
        decoded.pcmBytes += static_cast<std::uint64_t>(read);
    }
}

// Fills the 44 header bytes. For 44100 Hz stereo the byte rate is 44100 * 2 * 2 = 176400 and the
// frame size 4.
void WriteWavHeader(std::uint8_t* header, std::uint32_t pcmBytes, long rate, int channels)
{
    const std::uint32_t sampleRate = static_cast<std::uint32_t>(rate);
    const std::uint32_t channelCount = static_cast<std::uint32_t>(channels);
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36: 1000 bytes of PCM give
    // 1036 in a file of 1044. DecodeAll's limit keeps the sum within 32 bits.
    StoreU32LE(header + 4, pcmBytes + 36);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    StoreU32LE(header + 16, 16);
    // Format tag 1 is uncompressed PCM.
    StoreU16LE(header + 20, 1);
    StoreU16LE(header + 22, static_cast<std::uint16_t>(channelCount));
    StoreU32LE(header + 24, sampleRate);
    StoreU32LE(header + 28, sampleRate * channelCount * 2);
    StoreU16LE(header + 32, static_cast<std::uint16_t>(channelCount * 2));
    StoreU16LE(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    StoreU32LE(header + 40, pcmBytes);
}

// The chunks after the header; every part must match the header's format.
InstallerStatus CopyChunks(const Decoded& decoded, std::uint8_t* to)
{
    for (const Chunk& chunk : decoded.chunks) {
        if (chunk.rate != decoded.rate)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("sample rate not constant, %d:%d."),
                                                          static_cast<int>(chunk.rate),
                                                          static_cast<int>(decoded.rate)));
        if (chunk.channels != decoded.channels)
            return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("channel count not constant, %d:%d."),
                                                          chunk.channels, decoded.channels));
        // The chunk lengths add up to pcmBytes, for which the caller sized the output, so the
        // copies end exactly at its end.
        std::memcpy(to, chunk.bytes.get(), chunk.length);
        to += chunk.length;
    }
    return InstallerStatus(SUCCESS);
}

} // namespace

InstallerStatus InstallerDecompressOgg(const std::uint8_t* data, std::uint32_t length, RepackWorkBuffer& output)
{
    // A null stream counts as empty, so no callback reads through the pointer.
    OggMemoryReader reader = {data, data != nullptr ? length : 0, 0};
    VorbisFile file;
    const int opened = file.Open(reader);
    if (opened != 0)
        return InstallerStatus(ERROR, FormatLocalized(OGG_ERROR("ov_open_callbacks=%d."), opened));

    Decoded decoded;
    const InstallerStatus status = DecodeAll(file, decoded);
    if (status.IsFatal())
        return status;
    const std::uint32_t pcmBytes = static_cast<std::uint32_t>(decoded.pcmBytes);
    output.Resize(0);
    output.Resize(pcmBytes + k_wavHeaderSize);
    WriteWavHeader(output.Data(), pcmBytes, decoded.rate, decoded.channels);
    return CopyChunks(decoded, output.Data() + k_wavHeaderSize);
}

// Cuts the request to the whole items left. With 10 bytes left and items of 4, two items are
// copied, 8 is returned and 2 bytes stay unread.
std::size_t OggMemoryReader::Read(void* destination, std::size_t itemSize, std::size_t itemCount, void* source)
{
    OggMemoryReader* reader = static_cast<OggMemoryReader*>(source);
    if (itemSize == 0 || reader == nullptr)
        return 0;
    const std::size_t left = reader->m_size - reader->m_cursor;
    std::size_t items = left / itemSize;
    if (items > itemCount)
        items = itemCount;
    const std::size_t bytes = items * itemSize;
    if (bytes != 0)
        std::memcpy(destination, reader->m_data + reader->m_cursor, bytes);
    reader->m_cursor += static_cast<std::uint32_t>(bytes);
    return bytes;
}

int OggMemoryReader::Seek(void* source, std::int64_t offset, int whence)
{
    OggMemoryReader* reader = static_cast<OggMemoryReader*>(source);
    // Negative offsets work through the wrap: -10 becomes 0xFFFFFFF6, and added to a size of 100
    // it gives 90.
    const std::uint32_t low = static_cast<std::uint32_t>(offset);
    std::uint32_t position = reader->m_cursor;
    if (whence == 0)
        position = low;
    else if (whence == 1)
        position = reader->m_cursor + low;
    else if (whence == 2)
        position = reader->m_size + low;
    // The position just past the last byte is allowed, since the decoder seeks there to learn the
    // stream's length.
    if (position > reader->m_size)
        return -1;
    reader->m_cursor = position;
    return 0;
}

int OggMemoryReader::Close(void*) { return 0; }

long OggMemoryReader::Tell(void* source) { return static_cast<long>(static_cast<OggMemoryReader*>(source)->m_cursor); }
