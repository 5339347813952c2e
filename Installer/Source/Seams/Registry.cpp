/*
 * Passes registry calls on to one current Registry object, or to a fallback that stores nothing
 * when none is set. The choice is a single atomic pointer read anew on each call, so values saved
 * through one implementation are not visible after another becomes current.
 */
#include "Seams/Registry.h"

#include <atomic>

namespace
{

// No registry emulation: nothing is kept, so nothing is found.
class NoRegistry final : public Registry
{
  public:
    bool QRegSaveDword(const char*, const char*, std::uint32_t, std::uint32_t) override { return false; }
    bool QRegSaveString(const char*, const char*, std::uint32_t, const char*) override { return false; }
    bool QRegSaveData(const char*, const char*, std::uint32_t, const void*, std::uint32_t) override
    {
        return false;
    }
    // True although nothing is removed: after the call the value does not exist, which is what a
    // deletion asks for.
    bool QRegDeleteValue(const char*, const char*, std::uint32_t) override { return true; }
    bool QRegLoadString(const char*, const char*, std::uint32_t, char*, std::uint32_t) override { return false; }
    // Neither the buffer nor *count is written, so a caller must test the result before using the
    // count to size a buffer.
    bool QRegLoadData(const char*, const char*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override
    {
        return false;
    }
};

std::atomic<Registry*> s_current{nullptr};

} // namespace

Registry& GetRegistry()
{
    static NoRegistry s_default;
    Registry* current = s_current.load(std::memory_order_acquire);
    return current ? *current : s_default;
}

Registry* SetRegistry(Registry* registry)
{
    // The registry is neither copied nor deleted; it must outlive its time as the current one.
    return s_current.exchange(registry, std::memory_order_acq_rel);
}

bool QRegSaveDword(const char* key, const char* value, std::uint32_t flags, std::uint32_t number)
{
    // Unlike the text arguments of the engine functions, a null key or value is not turned into ""
    // here but reaches the implementation as null.
    return GetRegistry().QRegSaveDword(key, value, flags, number);
}

bool QRegSaveString(const char* key, const char* value, std::uint32_t flags, const char* text)
{
    return GetRegistry().QRegSaveString(key, value, flags, text);
}

bool QRegSaveData(const char* key, const char* value, std::uint32_t flags, const void* bytes, std::uint32_t length)
{
    return GetRegistry().QRegSaveData(key, value, flags, bytes, length);
}

bool QRegDeleteValue(const char* key, const char* value, std::uint32_t flags)
{
    return GetRegistry().QRegDeleteValue(key, value, flags);
}

bool QRegLoadString(const char* key, const char* value, std::uint32_t flags, char* buffer, std::uint32_t bufferSize)
{
    return GetRegistry().QRegLoadString(key, value, flags, buffer, bufferSize);
}

bool QRegLoadData(const char* key, const char* value, std::uint32_t flags, void* buffer, std::uint32_t bufferSize,
                  std::uint32_t* count)
{
    return GetRegistry().QRegLoadData(key, value, flags, buffer, bufferSize, count);
}
