#pragma once

// Stream units: objects with 64-bit positions that are stacked as
// decorators. A chain ends at a bottom unit that talks to the file stack;
// every unit above it adds one concern (a window, a block cache, a checksum,
// locking, ...). Units are reference counted and a chain is taken apart from
// its top by IOUnit::Release.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

namespace Varnholt {

namespace File {
struct FileHandle;
}

// Four characters in one word, the first character in the most significant
// byte: IOUnitIdentifier("lock") == 0x6C6F636B.
constexpr uint32_t IOUnitIdentifier(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
           uint32_t(uint8_t(text[3]));
}

inline constexpr uint32_t k_ioUnitFile = IOUnitIdentifier("file");         // core file unit
inline constexpr uint32_t k_ioUnitRange = IOUnitIdentifier("rang");        // window [start, end)
inline constexpr uint32_t k_ioUnitLock = IOUnitIdentifier("lock");         // lock units
inline constexpr uint32_t k_ioUnitAlign = IOUnitIdentifier("alig");        // block cache
inline constexpr uint32_t k_ioUnitVerify = IOUnitIdentifier("veri");       // block verify
inline constexpr uint32_t k_ioUnitChecksum = IOUnitIdentifier("crc ");     // CRC-32 / MD5
inline constexpr uint32_t k_ioUnitSalsa20 = IOUnitIdentifier("slsa");      // decryption
inline constexpr uint32_t k_ioUnitSectorRead = IOUnitIdentifier("krvR");   // sector read
inline constexpr uint32_t k_ioUnitSectorWrite = IOUnitIdentifier("krvW");  // sector write
inline constexpr uint32_t k_ioUnitKarvo = IOUnitIdentifier("krv ");        // archive member

class IOUnit {
public:
    // A new unit takes over the reference its creator had on the child; it
    // takes none of its own. ownsMemory: Release frees this unit's memory
    // (see IOUnitContainer). The reference count starts at 1.
    IOUnit(bool ownsMemory, IOUnit* child);

    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    // Slot 0: the four-character identifier of the unit's class.
    virtual uint32_t GetIdentifier() const = 0;

    // With done null the read is exact: true only when all count bytes were
    // delivered. With done given a shorter read is allowed and done receives
    // the bytes delivered. By default every operation forwards to the child
    // (and fails without one).
    virtual bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done);
    // Always exact.
    virtual bool Write(const void* buffer, uint64_t position, uint32_t count);
    virtual bool Flush();
    virtual bool GetSize(uint64_t* size);
    virtual bool SetSize(uint64_t size);
    // The handle of the bottom file, or null.
    virtual File::FileHandle* GetFileHandle();

    // Destructors release nothing below them: the chain is taken apart by
    // Release.
    virtual ~IOUnit();

    // Runs exactly once, right before destruction, top unit first.
    // The default does nothing and succeeds.
    virtual bool Close();

    // Adds one reference to that one unit. A null unit is ignored.
    static void Acquire(IOUnit* unit);

    // Drops one reference on the unit and on each unit below it whose count
    // reaches zero: Close runs on each of those (top first), then they are
    // destroyed and their memory freed where they own it. False when a
    // Close failed; the rest of the chain is released all the same.
    // A null unit gives true.
    static bool Release(IOUnit* unit);

    // Destroys a unit that a factory made but cannot hand out: no Close, no
    // reference counting, the child is left alone (the factory decides what
    // happens to it). The memory is freed when the unit owns it.
    static void Discard(IOUnit* unit);

    IOUnit* GetChild() const { return m_child; }
    // For splicing a unit into an existing chain (below a member's lock).
    // The caller keeps the references consistent.
    void SetChild(IOUnit* child) { m_child = child; }

    bool OwnsMemory() const { return m_ownsMemory != 0; }
    int32_t GetReferenceCount() const { return m_referenceCount.load(std::memory_order_acquire); }

protected:
    IOUnit* m_child;
    uint8_t m_ownsMemory;
    std::atomic<int32_t> m_referenceCount;
};

// Supplies the identifier that GetIdentifier returns.
template <uint32_t Identifier> class IOUnitWithIdentifier : public IOUnit {
public:
    static constexpr uint32_t k_identifier = Identifier;

    IOUnitWithIdentifier(bool ownsMemory, IOUnit* child) : IOUnit(ownsMemory, child) {}

    uint32_t GetIdentifier() const override { return Identifier; }
};

// One zero-filled block carved into the units of one chain, so that a member
// chain costs one allocation. Only the first unit carved from the block owns
// it; chains are built bottom-up, so the lowest unit frees the block when it
// is destroyed, after the units above it.
class IOUnitContainer {
public:
    // Each size is rounded up to k_granularity. Sizes of 0 are ignored.
    static IOUnitContainer Create(std::initializer_list<uint32_t> sizes);

    IOUnitContainer() = default;
    IOUnitContainer(IOUnitContainer&& other) noexcept;
    IOUnitContainer& operator=(IOUnitContainer&&) = delete;
    IOUnitContainer(const IOUnitContainer&) = delete;
    IOUnitContainer& operator=(const IOUnitContainer&) = delete;

    // A block that no unit took over (a chain whose first factory failed) is
    // freed here.
    ~IOUnitContainer();

    // With a container: the next free address, advanced by the size rounded
    // up; ownsMemory receives the container's owns-block flag, which is then
    // cleared. Without one (null): a zero-filled block of its own and
    // ownsMemory = true. Asking a container for more than is left is a
    // program fault.
    static void* Allocate(IOUnitContainer* container, uint32_t size, bool* ownsMemory);

    // Allocate and construct a unit: T(ownsMemory, args...).
    template <typename T, typename... Args> static T* New(IOUnitContainer* container, Args&&... args)
    {
        bool ownsMemory = false;
        void* memory = Allocate(container, uint32_t(sizeof(T)), &ownsMemory);
        return new (memory) T(ownsMemory, std::forward<Args>(args)...);
    }

    // Units hold 64-bit fields and a table pointer; carving on 8-byte steps
    // keeps every unit of a block aligned for them.
    static constexpr uint32_t k_granularity = 8;

    static constexpr uint32_t RoundSize(uint32_t size) { return (size + (k_granularity - 1)) & ~(k_granularity - 1); }

private:
    uint8_t* m_block = nullptr;
    uint8_t* m_next = nullptr;
    uint8_t* m_end = nullptr;
    uint8_t m_ownsBlock = 0;
};

}  // namespace Varnholt
