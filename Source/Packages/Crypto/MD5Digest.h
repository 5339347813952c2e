// MD5 (RFC 1321) of a byte string in one call, over the core's MD5 context.
#pragma once

#include <cstdint>

namespace Varnholt::MD5 {

// digest = MD5 of length bytes at data.
void Digest(std::uint8_t digest[16], const void* data, std::uint32_t length);

}  // namespace Varnholt::MD5
