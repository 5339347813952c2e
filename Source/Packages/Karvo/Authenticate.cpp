#include "Packages/Karvo/Authenticate.h"

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

#include <cstring>

namespace {

// The archive is hashed in pieces of this size, one piece in memory at once.
constexpr std::uint32_t k_readPieceSize = 65536;

void SetResult(std::int32_t* result, std::int32_t value)
{
    if (result != nullptr)
        *result = value;
}

}  // namespace

bool QFileAuthenticateArchiveEx(QFileArchive archive, std::int32_t* result, const std::uint8_t* modulus,
                                std::int32_t modulusLength, const std::uint8_t* exponent, std::int32_t exponentLength,
                                const char* usageTag)
{
    using namespace Varnholt;
    using namespace Varnholt::Karvo;

    SetResult(result, QFILE_AUTH_NOT_CHECKED);

    // The default key only when both parts are missing: a modulus without an
    // exponent is checked as given (and fails).
    const bool hasModulus = modulus != nullptr && modulusLength > 0;
    const bool hasExponent = exponent != nullptr && exponentLength > 0;
    Memory::ByteBuffer defaultModulus;
    Memory::ByteBuffer defaultExponent;
    if (!hasModulus && !hasExponent) {
        if (!LoadDefaultSignatureKey(defaultModulus, defaultExponent))
            return false;
        modulus = defaultModulus.Data();
        modulusLength = std::int32_t(defaultModulus.Length());
        exponent = defaultExponent.Data();
        exponentLength = std::int32_t(defaultExponent.Length());
    } else {
        if (!hasModulus)
            modulusLength = 0;
        if (!hasExponent)
            exponentLength = 0;
    }

    ArchiveLock lock(archive, true);
    if (!lock)
        return false;
    Archive* const object = lock.Get();
    // A created or modified archive writes its changes only when it is
    // finally closed; what is on disk now is not what will be there.
    if (object->ioUnit == nullptr || object->flushHook != nullptr)
        return false;

    StrongSignatureVerifier verifier;
    if (!verifier.Begin(std::uint32_t(modulusLength), std::uint32_t(exponentLength)))
        return false;

    IOUnit* const unit = object->ioUnit;
    {
        Memory::ByteBuffer piece(k_readPieceSize);
        for (std::uint64_t position = object->archiveStart; position < object->archiveEnd;) {
            const std::uint64_t left = object->archiveEnd - position;
            const std::uint32_t count = left < k_readPieceSize ? std::uint32_t(left) : k_readPieceSize;
            // A failed read ends the hashing early; the digest then does not
            // match and the check fails below.
            if (!unit->Read(piece.Data(), position, count, nullptr))
                break;
            verifier.Update(piece.Data(), count);
            position += count;
        }
    }
    if (usageTag != nullptr)
        verifier.Update(usageTag, std::uint32_t(std::strlen(usageTag)));

    const std::uint32_t blockSize = verifier.HoldbackSize();
    Memory::ByteBuffer block(blockSize);
    if (!unit->Read(block.Data(), object->archiveEnd, blockSize, nullptr))
        return false;
    verifier.Update(block.Data(), blockSize);

    if (verifier.Verify(modulus, exponent)) {
        SetResult(result, QFILE_AUTH_STRONG_SIGNATURE);
        return true;
    }
    SetResult(result, QFILE_AUTH_BAD_SIGNATURE);
    QFileSetLastError(QFILE_ERROR_NOT_AUTHENTICATED);
    Error::SetError(std::int32_t(QFILE_ERROR_NOT_AUTHENTICATED),
                    "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED", Error::kSourceArchive);
    return false;
}
