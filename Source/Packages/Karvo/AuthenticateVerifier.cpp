/*
 * Checks a strong signature over data that arrives in pieces, without knowing in advance where the
 * data ends. Begin sets the key size, Update hashes everything except the newest K + 4 bytes, and
 * Verify treats those held bytes as the signature block. Verify also releases the buffer, so each
 * check needs its own Begin.
 */
#include "Packages/Karvo/AuthenticateVerifier.h"

#include "Packages/Crypto/BigNumber.h"
#include "System/Memory/Memory.h"

#include <cstring>

namespace Varnholt::Karvo {

StrongSignatureVerifier::~StrongSignatureVerifier()
{
    Release();
}

bool StrongSignatureVerifier::Begin(std::uint32_t keyLength, std::uint32_t exponentLength)
{
    Release();
    // The upper bound keeps the key length plus the magic from overflowing 32 bits.
    if (keyLength < k_minimumKeyLength || keyLength > 0xFFFFFFFFu - k_signatureMagicLength)
        return false;
    m_keyLength = keyLength;
    m_exponentLength = exponentLength;
    m_holdbackSize = keyLength + k_signatureMagicLength;
    m_holdback = static_cast<std::uint8_t*>(
        Memory::Allocate(m_holdbackSize, Memory::k_zeroFill, __FILE__, __LINE__, "StrongSignatureVerifier"));
    m_held = 0;
    SHA1::Init(m_hash);
    return true;
}

void StrongSignatureVerifier::Release()
{
    Memory::Free(m_holdback);
    m_holdback = nullptr;
    m_held = 0;
    m_holdbackSize = 0;
}

void StrongSignatureVerifier::Update(const void* data, std::uint32_t length)
{
    if (m_holdback == nullptr || length == 0)
        return;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    if (length < m_holdbackSize) {
        // Only as many held bytes as the new piece pushes out are hashed.
        const std::uint64_t total = std::uint64_t(m_held) + length;
        if (total > m_holdbackSize) {
            // With a 256-byte key the holdback is 260. If 200 bytes are held and 100 arrive, the
            // excess is 40: the oldest 40 are hashed, 160 move down, and 260 are held again.
            const std::uint32_t excess = std::uint32_t(total - m_holdbackSize);
            SHA1::Update(m_hash, m_holdback, excess);
            std::memmove(m_holdback, m_holdback + excess, m_held - excess);
            m_held -= excess;
        }
        std::memcpy(m_holdback + m_held, bytes, length);
        m_held += length;
        return;
    }
    // The new piece alone fills the holdback, so all held bytes are older data and must be hashed
    // first, in stream order.
    SHA1::Update(m_hash, m_holdback, m_held);
    SHA1::Update(m_hash, bytes, length - m_holdbackSize);
    std::memcpy(m_holdback, bytes + (length - m_holdbackSize), m_holdbackSize);
    m_held = m_holdbackSize;
}

bool StrongSignatureVerifier::Verify(const std::uint8_t* modulus, const std::uint8_t* exponent)
{
    if (m_holdback == nullptr)
        return false;
    bool verified = false;
    std::uint8_t magic[k_signatureMagicLength];
    magic[0] = std::uint8_t(k_signatureMagic);
    magic[1] = std::uint8_t(k_signatureMagic >> 8);
    magic[2] = std::uint8_t(k_signatureMagic >> 16);
    magic[3] = std::uint8_t(k_signatureMagic >> 24);
    // A stream shorter than the block never fills the holdback and fails here.
    if (m_held == m_holdbackSize && std::memcmp(m_holdback, magic, k_signatureMagicLength) == 0) {
        const std::uint32_t k = m_keyLength;
        Memory::ByteBuffer expected(k);
        Memory::ByteBuffer computed(k);
        std::memset(expected.Data(), k_signatureFill, k);
        // Least significant byte first, the expected number is the digest, then the fill, then the
        // terminator in the top byte.
        expected.Data()[k - 1] = k_signatureTerminator;
        SHA1::Final(m_hash, expected.Data());

        SignatureKey key;
        key.modulus.LoadBytes(modulus, modulus != nullptr ? k : 0);
        key.exponent.LoadBytes(exponent, exponent != nullptr ? m_exponentLength : 0);
        BigNumber s;
        s.LoadBytes(m_holdback + k_signatureMagicLength, k);
        BigNumber m;
        // A zero modulus (a damaged key) verifies nothing.
        if (m.ModExp(s, key.exponent, key.modulus)) {
            // Written out to the full K bytes, so the comparison covers the padding as well as the
            // digest.
            m.WriteBytes(computed.Data(), k);
            verified = std::memcmp(computed.Data(), expected.Data(), k) == 0;
        }
    }
    Release();
    return verified;
}

}  // namespace Varnholt::Karvo
