// MD5 message digest (RFC 1321). Callers keep the context themselves; there is
// no global state.
#pragma once

#include <cstdint>

namespace Varnholt::MD5 {

constexpr std::uint32_t k_digestSize = 16;
// The four initial chaining words A, B, C, D.
constexpr std::uint32_t k_initialState[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

struct Context {
    std::uint32_t bitCountLow;   // message bits processed so far, low word
    std::uint32_t bitCountHigh;  // and high word
    std::uint32_t state[4];      // chaining words A, B, C, D
    std::uint8_t buffer[64];     // bytes of a partial block not yet processed
};

// Sets both count words to 0 and the chaining words to k_initialState; a
// caller may equally set these fields itself before the first Update.
void Init(Context& context);

// Adds length bytes to the digest; a length of 0 changes nothing. The data
// need not be aligned.
void Update(Context& context, const void* data, std::uint32_t length);

// Pads (0x80, zeros, the 64-bit bit count little-endian), processes the last
// block and writes the digest (A, B, C, D, each little-endian). The context is
// not cleared.
void Final(Context& context, std::uint8_t digest[16]);

}  // namespace Varnholt::MD5
