// Makes Ogg Vorbis streams at run time with libvorbisenc, for the decoder's
// tests, fuzz seeds and benchmark: a tone with a little noise, any channel
// count and rate, and chained streams (parts one after the other).
#pragma once

#include <cstdint>
#include <vector>

namespace Varnholt::Test::OggMaker {

using Bytes = std::vector<std::uint8_t>;

// One logical stream of frames samples per channel; serial tells parts of a
// chain apart. Empty when the encoder refuses the format.
Bytes MakeOgg(int channels, long rate, std::uint32_t frames, int serial = 1);

// The parts one after the other: a chained stream.
Bytes Chain(const std::vector<Bytes>& parts);

}  // namespace Varnholt::Test::OggMaker
