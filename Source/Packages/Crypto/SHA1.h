// SHA-1 as published in FIPS 180-1: the hash behind the strong archive
// signature and the machine fingerprint.
//
// The functions keep no state of their own; a context belongs to its caller.
#pragma once

#include <cstdint>

namespace Varnholt::SHA1 {

constexpr std::uint32_t k_digestLength = 20;
constexpr std::uint32_t k_blockLength = 64;

// A running digest. A default-constructed context holds the standard initial
// chaining values and an empty message, ready for the first Update.
struct Context {
    std::uint32_t countLow = 0;   // bits processed so far, low word
    std::uint32_t countHigh = 0;  // bits processed so far, high word
    std::uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::uint8_t block[k_blockLength] = {};  // bytes of the incomplete block
};

// Sets the context back to the standard initial values and an empty message.
void Init(Context& context);

// Adds length bytes to the message; a length of 0 changes nothing. The data
// need not be aligned.
void Update(Context& context, const void* data, std::uint32_t length);

// Pads the message, processes the last block and writes the 20-byte digest
// (chaining words big-endian, the standard byte order). The context is left
// in its padded state; start a new message with Init.
void Final(Context& context, std::uint8_t digest[k_digestLength]);

// Runs the compression function on one 64-byte block (with the processor's
// SHA instructions where it has them). No schedule word outlives the call:
// the portable rounds clear theirs, the SHA instructions keep theirs in
// registers.
void Transform(std::uint32_t state[5], const std::uint8_t block[k_blockLength]);

// SHA-1 of a byte string in one call.
void Digest(std::uint8_t digest[k_digestLength], const void* data, std::uint32_t length);

}  // namespace Varnholt::SHA1
