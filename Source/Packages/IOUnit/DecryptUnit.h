#pragma once

// The Salsa20 decryption unit ('slsa'): sits on the core file unit of an
// archive that is enciphered as a whole file and deciphers every byte read
// through it at its file position (keystream offset = file position), so that
// the archive library above sees a plain archive. Without a key, data passes
// through unchanged.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOSalsa20Unit : public IOUnitWithIdentifier<k_ioUnitSalsa20> {
public:
    // The first 8 characters of this text are the unit's fixed IV.
    static constexpr const char k_ivText[] = "4718293651824736";

    // Null child: null. Otherwise the unit over the child (taking over the
    // caller's reference), keyed with SetKey(key, keyLength). A non-empty key
    // of a length the cipher does not accept (it takes 16 or 32 bytes) gives
    // null and releases the child, rather than a unit that would hand out
    // enciphered bytes as plain ones.
    static IOSalsa20Unit* Create(const void* key, uint32_t keyLength, IOUnit* child);
    static IOSalsa20Unit* Create(IOUnitContainer* container, const void* key, uint32_t keyLength, IOUnit* child);

    // Bytes a container must hold for one unit.
    static uint32_t GetUnitSize();

    // A non-null key of non-zero length keys both ciphers with it and the IV;
    // a null or empty key makes the unit pass data through. Answers whether
    // the unit is keyed. A non-empty key of an unsupported length answers
    // false and makes every later Read and Write fail until a usable key (or
    // none) is set.
    virtual bool SetKey(const void* key, uint32_t keyLength) = 0;

protected:
    IOSalsa20Unit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
