// CRC-32 of zlib (ISO-HDLC), for patch containers and stream checks.
#pragma once

#include <cstdint>

namespace Varnholt::CRC32 {

// The CRC-32 of length bytes continued from seed; seed 0 starts a new
// checksum. Note the argument order: data and length first, seed last.
std::uint32_t Compute(const std::uint8_t* data, std::uint32_t length, std::uint32_t seed);

}  // namespace Varnholt::CRC32
