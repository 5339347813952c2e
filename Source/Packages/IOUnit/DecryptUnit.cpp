/*
 * Runs bytes through Salsa20 on their way between a caller and the child unit. Create builds the
 * unit and sets its key, and SetKey leaves two flags behind that steer Read and Write: one makes
 * them fail, the other chooses between the cipher and plain forwarding. Both directions seek to
 * the request's position before they process data, so requests may come in any order.
 */
#include "Packages/IOUnit/DecryptUnit.h"

#include "System/Memory/Memory.h"

#include <cryptopp/salsa.h>

namespace Varnholt {

namespace {

constexpr uint32_t k_ivLength = 8;

class IOSalsa20UnitInternal final : public IOSalsa20Unit {
public:
    IOSalsa20UnitInternal(bool ownsMemory, IOUnit* child) : IOSalsa20Unit(ownsMemory, child) {}

    bool SetKey(const void* key, uint32_t keyLength) override
    {
        // Both flags are cleared first, so a null or empty key also cancels an earlier key or a
        // rejected length and returns the unit to pass-through.
        m_keyed = 0;
        m_badKey = 0;
        if (key == nullptr || keyLength == 0)
            return false;
        if (!m_readCipher.IsValidKeyLength(keyLength)) {
            m_badKey = 1;
            return false;
        }
        const auto* iv = reinterpret_cast<const CryptoPP::byte*>(k_ivText);
        m_writeCipher.SetKeyWithIV(static_cast<const CryptoPP::byte*>(key), keyLength, iv, k_ivLength);
        m_readCipher.SetKeyWithIV(static_cast<const CryptoPP::byte*>(key), keyLength, iv, k_ivLength);
        m_keyed = 1;
        return true;
    }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (m_badKey)
            return false;
        // The stream cipher works in place, so the caller's buffer serves as
        // the temporary one.
        uint32_t delivered = count;
        // An exact read leaves delivered at count; a short one lets the child lower it, so only
        // bytes really supplied are deciphered.
        if (!m_child->Read(buffer, position, count, done != nullptr ? &delivered : nullptr))
            return false;
        if (m_keyed) {
            auto* bytes = static_cast<CryptoPP::byte*>(buffer);
            // A read of 10 bytes at position 100 uses keystream bytes 100 to 109, whatever was
            // read before.
            m_readCipher.Seek(position);
            m_readCipher.ProcessData(bytes, bytes, delivered);
        }
        if (done != nullptr)
            *done = delivered;
        return true;
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        if (m_badKey)
            return false;
        if (!m_keyed)
            return m_child->Write(buffer, position, count);
        // Seek as Read does: a keystream that merely continued from the last
        // write would be readable only for writes in order from position 0.
        Memory::InlineBuffer<CryptoPP::byte, 4096> enciphered(count);
        m_writeCipher.Seek(position);
        // The caller's buffer is const, so the enciphered bytes go to a separate one.
        m_writeCipher.ProcessData(enciphered.Data(), static_cast<const CryptoPP::byte*>(buffer), count);
        return m_child->Write(enciphered.Data(), position, count);
    }

    bool Close() override { return true; }

private:
    CryptoPP::Salsa20::Encryption m_writeCipher;
    CryptoPP::Salsa20::Decryption m_readCipher;
    uint8_t m_keyed = 0;
    uint8_t m_badKey = 0;
};

static_assert(alignof(IOSalsa20UnitInternal) <= IOUnitContainer::k_granularity,
              "containers carve units on 8-byte steps");

}  // namespace

IOSalsa20Unit* IOSalsa20Unit::Create(const void* key, uint32_t keyLength, IOUnit* child)
{
    return Create(nullptr, key, keyLength, child);
}

IOSalsa20Unit* IOSalsa20Unit::Create(IOUnitContainer* container, const void* key, uint32_t keyLength, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    IOSalsa20UnitInternal* unit = IOUnitContainer::New<IOSalsa20UnitInternal>(container, child);
    const bool keyed = unit->SetKey(key, keyLength);
    // SetKey answers false both for no key and for an unusable one; only the second is an error
    // here. Discard leaves the child alone, so the reference taken over from the caller is dropped
    // separately.
    if (!keyed && key != nullptr && keyLength != 0) {
        IOUnit::Discard(unit);
        IOUnit::Release(child);
        return nullptr;
    }
    return unit;
}

uint32_t IOSalsa20Unit::GetUnitSize()
{
    return uint32_t(sizeof(IOSalsa20UnitInternal));
}

}  // namespace Varnholt
