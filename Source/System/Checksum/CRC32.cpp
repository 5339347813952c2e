#include "System/Checksum/CRC32.h"

#include <libdeflate.h>

namespace Varnholt::CRC32 {

// libdeflate's CRC-32 is zlib's, value for value, and about twice as fast
// on whole buffers.
std::uint32_t Compute(const std::uint8_t* data, std::uint32_t length, std::uint32_t seed)
{
    return length == 0 ? seed : libdeflate_crc32(seed, data, length);
}

}  // namespace Varnholt::CRC32
