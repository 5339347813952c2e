// The registry emulation behind the installer's registry interface: the
// file-list operations and the stored-path reader reach the preference files
// through Registry, and this class forwards each call to the module's own
// function of the same name.
//
// The program makes one instance current at start-up, before any thread
// starts; the shutdown writes the files through Flush, which is QRegFlush
// (only the shutdown writes them).
#pragma once

#include "Seams/Registry.h"

namespace QRegCompat
{

class PreferenceFileRegistry final : public Registry
{
  public:
    bool QRegSaveDword(const char* key, const char* value, std::uint32_t flags, std::uint32_t number) override;
    bool QRegSaveString(const char* key, const char* value, std::uint32_t flags, const char* text) override;
    bool QRegSaveData(const char* key, const char* value, std::uint32_t flags, const void* bytes,
                      std::uint32_t length) override;
    bool QRegDeleteValue(const char* key, const char* value, std::uint32_t flags) override;
    bool QRegLoadString(const char* key, const char* value, std::uint32_t flags, char* buffer,
                        std::uint32_t bufferSize) override;
    bool QRegLoadData(const char* key, const char* value, std::uint32_t flags, void* buffer,
                      std::uint32_t bufferSize, std::uint32_t* count) override;
    void Flush() override;
};

} // namespace QRegCompat
