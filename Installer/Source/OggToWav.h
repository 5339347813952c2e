// Sounds are shipped as Ogg Vorbis and installed as WAV files: a 44-byte
// RIFF header followed by 16-bit signed little-endian PCM samples, channels
// interleaved. The decoding is libvorbisfile's, fed from memory through its
// callback interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "InstallerStatus.h"

class RepackWorkBuffer;

inline constexpr std::uint32_t k_wavHeaderSize = 44;

// Decodes the Ogg Vorbis stream into a complete WAV file; on success the
// buffer holds exactly the file. Mono and stereo only; every part of a
// chained stream must have the same rate and channel count. Anything the
// decoder refuses, a hole in the stream among it, is an ERROR; the buffer
// then holds nothing usable.
InstallerStatus InstallerDecompressOgg(const std::uint8_t* data, std::uint32_t length, RepackWorkBuffer& output);

// The decoder's view of a stream held in memory (owned by the caller). The
// static functions are the four callbacks of ov_open_callbacks; source is
// the reader.
struct OggMemoryReader
{
    const std::uint8_t* m_data;
    std::uint32_t m_size;
    // Always at most m_size.
    std::uint32_t m_cursor;

    // Copies whole items, as many as are left; 0 for an item size of 0.
    static std::size_t Read(void* destination, std::size_t itemSize, std::size_t itemCount, void* source);
    // whence 0, 1, 2: from the start, the cursor, the end; any other keeps
    // the cursor. Only the low 32 bits of the offset count and the sum wraps
    // modulo 2^32. A position beyond m_size answers -1 and moves nothing.
    static int Seek(void* source, std::int64_t offset, int whence);
    // Frees nothing; 0.
    static int Close(void* source);
    static long Tell(void* source);
};
