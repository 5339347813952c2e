// The strong-signature verifier: hashes everything fed to it except the last
// K + 4 bytes, which it holds back. Fed an archive, then the usage tag, then
// the signature block read after the archive's end, it ends up holding
// exactly that block while its digest covers the archive and the tag.
//
// Signature block (K + 4 bytes): 'N','G','I','S', then the signature S as K
// little-endian bytes. The check computes S^e mod n, written as K
// little-endian bytes, and compares it with the expected block: the SHA-1
// digest of the message in bytes 0 to 19, the fill byte in bytes 20 to K-2
// and the terminator in byte K-1.
#pragma once

#include "Packages/Crypto/SHA1.h"

#include <cstdint>

namespace Varnholt::Karvo {

// Values shared with the tool that signs archives; part of the file format.
constexpr std::uint8_t k_signatureFill = 0x5C;
constexpr std::uint8_t k_signatureTerminator = 0x01;
// 'N','G','I','S' in file order: the code 'SIGN' as a little-endian u32.
constexpr std::uint32_t k_signatureMagic = 0x5349474Eu;
constexpr std::uint32_t k_signatureMagicLength = 4;
// The digest and the terminator must both fit into the expected block.
constexpr std::uint32_t k_minimumKeyLength = SHA1::k_digestLength + 1;

class StrongSignatureVerifier {
public:
    StrongSignatureVerifier() = default;
    ~StrongSignatureVerifier();
    StrongSignatureVerifier(const StrongSignatureVerifier&) = delete;
    StrongSignatureVerifier& operator=(const StrongSignatureVerifier&) = delete;

    // Starts a check for a modulus of keyLength bytes and an exponent of
    // exponentLength bytes: fresh SHA-1 state, empty holdback. False for a
    // modulus shorter than k_minimumKeyLength, which cannot hold the
    // expected block.
    bool Begin(std::uint32_t keyLength, std::uint32_t exponentLength);

    // Feeds length bytes.
    void Update(const void* data, std::uint32_t length);

    // True when the holdback is a full signature block that verifies under
    // the key (keyLength modulus bytes, exponentLength exponent bytes, both
    // little-endian). Releases the verifier whatever the answer.
    bool Verify(const std::uint8_t* modulus, const std::uint8_t* exponent);

    // Frees the holdback; the verifier must be begun again before use.
    void Release();

    // For inspection: the bytes held back and the hash of everything before
    // them.
    std::uint32_t Held() const { return m_held; }
    std::uint32_t HoldbackSize() const { return m_holdbackSize; }
    const std::uint8_t* Holdback() const { return m_holdback; }
    const SHA1::Context& HashContext() const { return m_hash; }

private:
    std::uint32_t m_keyLength = 0;
    std::uint32_t m_exponentLength = 0;
    std::uint32_t m_held = 0;
    std::uint32_t m_holdbackSize = 0;
    std::uint8_t* m_holdback = nullptr;  // core allocator block of K + 4 bytes
    SHA1::Context m_hash;
};

}  // namespace Varnholt::Karvo
