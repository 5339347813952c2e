// Checking an archive's strong signature.
//
// A signed archive is followed, right at its end offset, by a signature block
// of K + 4 bytes ('N','G','I','S' and a K-byte signature) over the SHA-1
// digest of the archive's bytes from its start to its end offset followed by
// the usage tag (see AuthenticateVerifier.h).
#pragma once

#include "Packages/Karvo/QFile.h"

#include <cstdint>

// Results of QFileAuthenticateArchiveEx. Callers test for a result above 4
// or use the returned flag.
constexpr std::int32_t QFILE_AUTH_NOT_CHECKED = 0;       // the archive could not be checked
constexpr std::int32_t QFILE_AUTH_BAD_SIGNATURE = 1;     // a block was read and does not verify
constexpr std::int32_t QFILE_AUTH_STRONG_SIGNATURE = 5;  // the strong signature verifies

// Checks the strong signature of an open archive with the public key given
// (modulus of modulusLength bytes, exponent of exponentLength bytes, both
// little-endian), or with the default key when both parts are missing (null
// or length 0). usageTag (null for none) is the text the signature was made
// for, without its terminating zero.
//
// *result (unless null) becomes QFILE_AUTH_NOT_CHECKED for an invalid handle,
// an archive without a stream unit, one created or modified through its
// archive object since it was opened, an unusable key, or a missing signature
// block; QFILE_AUTH_BAD_SIGNATURE when the block does not verify (last error
// QFILE_ERROR_NOT_AUTHENTICATED, with an error record); and
// QFILE_AUTH_STRONG_SIGNATURE when it does. True exactly for the last.
//
// The archive's mutex is held for the whole check, which reads the whole
// archive.
bool QFileAuthenticateArchiveEx(QFileArchive archive, std::int32_t* result, const std::uint8_t* modulus,
                                std::int32_t modulusLength, const std::uint8_t* exponent, std::int32_t exponentLength,
                                const char* usageTag);
