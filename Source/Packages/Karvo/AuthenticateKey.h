// Public signature keys in the key-file format.
//
// A key file is text, one "name=value" a line; empty lines and lines that
// start with '#' are ignored, and so are names other than these two:
//   modulus=<hexadecimal bytes, least significant byte first>
//   exponent=<hexadecimal bytes, least significant byte first>
// The byte strings are taken as they are written, so the modulus keeps its
// full length K, leading zero bytes included.
//
// The built-in default key is such a file shipped with the program's
// settings (Platform::GetSettingsFolder); no key is built into the code.
#pragma once

#include "System/Memory/Memory.h"

#include <cstdint>

namespace Varnholt::Karvo {

// The setting's name in the settings folder, and the same below the program
// as messages name it.
constexpr const char* k_defaultSignatureKeyName = "DefaultSignatureKey.txt";
constexpr const char* k_defaultSignatureKeyFile = "Data/Settings/DefaultSignatureKey.txt";
// Larger files are not key files; they are refused before they are read.
constexpr std::uint32_t k_maximumKeyFileSize = 65536;

// Parses key-file text of length bytes. False, with both buffers emptied,
// when a line is malformed, a value is not an even, non-zero number of
// hexadecimal digits, a name appears twice, or either part is missing.
bool ParseSignatureKeyText(const char* text, std::uint32_t length, Memory::ByteBuffer& modulus,
                           Memory::ByteBuffer& exponent);

// Reads and parses a key file through the file stack.
bool ReadSignatureKeyFile(const char* path, Memory::ByteBuffer& modulus, Memory::ByteBuffer& exponent);

// Reads the default key from the settings folder. It does not follow the
// library's base path: start-up sets that to "/", and a bundle in a game
// folder would otherwise read the game's Data/. A file that cannot be read
// is reported on standard error.
bool LoadDefaultSignatureKey(Memory::ByteBuffer& modulus, Memory::ByteBuffer& exponent);

}  // namespace Varnholt::Karvo
