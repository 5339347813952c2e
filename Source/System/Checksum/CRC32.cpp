#include "System/Checksum/CRC32.h"

#include <zlib.h>

namespace Varnholt::CRC32 {

std::uint32_t Compute(const std::uint8_t* data, std::uint32_t length, std::uint32_t seed)
{
    return static_cast<std::uint32_t>(::crc32(seed, data, length));
}

}  // namespace Varnholt::CRC32
