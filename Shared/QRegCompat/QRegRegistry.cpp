/*
 * Carries registry-style saves, loads, deletes and the flush from the Registry interface over to
 * the free functions of QRegCompat. The class keeps no state and checks no argument, so what a bad
 * key or a short buffer leads to is decided by those functions, and their bool answers go back
 * unchanged. Only the number save converts anything: 0xFFFFFFFF is handed on as -1, with the same
 * bits.
 */
#include "Shared/QRegCompat/QRegRegistry.h"

#include "Shared/QRegCompat/QRegCompat.h"

namespace QRegCompat
{

// The calls are qualified: unqualified, each member would call itself.

bool PreferenceFileRegistry::QRegSaveDword(const char* key, const char* value, std::uint32_t flags,
                                           std::uint32_t number)
{
    // The stored number is the same 32 bits, read back as the same word.
    return QRegCompat::QRegSaveDword(key, value, flags, static_cast<std::int32_t>(number));
}

bool PreferenceFileRegistry::QRegSaveString(const char* key, const char* value, std::uint32_t flags,
                                            const char* text)
{
    return QRegCompat::QRegSaveString(key, value, flags, text);
}

bool PreferenceFileRegistry::QRegSaveData(const char* key, const char* value, std::uint32_t flags,
                                          const void* bytes, std::uint32_t length)
{
    return QRegCompat::QRegSaveData(key, value, flags, bytes, length);
}

bool PreferenceFileRegistry::QRegDeleteValue(const char* key, const char* value, std::uint32_t flags)
{
    return QRegCompat::QRegDeleteValue(key, value, flags);
}

bool PreferenceFileRegistry::QRegLoadString(const char* key, const char* value, std::uint32_t flags,
                                            char* buffer, std::uint32_t bufferSize)
{
    return QRegCompat::QRegLoadString(key, value, flags, buffer, bufferSize);
}

// The count pointer is handed on as it came; nothing is written through it here.
bool PreferenceFileRegistry::QRegLoadData(const char* key, const char* value, std::uint32_t flags, void* buffer,
                                          std::uint32_t bufferSize, std::uint32_t* count)
{
    return QRegCompat::QRegLoadData(key, value, flags, buffer, bufferSize, count);
}

// The target has a different name, so this call could not reach itself even unqualified.
void PreferenceFileRegistry::Flush() { QRegCompat::QRegFlush(); }

} // namespace QRegCompat
