// The registry emulation: values named by a root, a key path and a value
// name, which the registry operations store and the stored-path reader reads
// back.
//
// It is reached only through the Registry interface. One implementation is
// current for the whole process, installed once before any thread uses it.
// Until one is installed, a default keeps nothing: saves answer false,
// deletions true, loads find nothing.
//
// The flags select the root: 4 the machine root, 2 the online service's
// root, any other value the current user's root. The free functions pass
// their arguments on unchanged.
#pragma once

#include <cstdint>

// Every function is named after the free function that forwards to it.
class Registry
{
  public:
    virtual ~Registry() = default;

    // False when the key name or the value name is empty; otherwise the value
    // replaces an earlier one of that root, key and name, and true.
    virtual bool QRegSaveDword(const char* key, const char* value, std::uint32_t flags, std::uint32_t number) = 0;
    // Keeps a copy of the text with its terminating zero.
    virtual bool QRegSaveString(const char* key, const char* value, std::uint32_t flags, const char* text) = 0;
    // Keeps a copy of the bytes.
    virtual bool QRegSaveData(const char* key, const char* value, std::uint32_t flags, const void* bytes,
                              std::uint32_t length) = 0;
    // True, also for a value that does not exist.
    virtual bool QRegDeleteValue(const char* key, const char* value, std::uint32_t flags) = 0;
    // True when the value is a text: copied into the buffer, cut to its size
    // and terminated.
    virtual bool QRegLoadString(const char* key, const char* value, std::uint32_t flags, char* buffer,
                                std::uint32_t bufferSize) = 0;
    // True when the value is binary data: *count (when given) receives the
    // value's full byte count; with a buffer as many bytes as fit are copied.
    // Callers ask for the count first, then read with a buffer that size.
    virtual bool QRegLoadData(const char* key, const char* value, std::uint32_t flags, void* buffer,
                              std::uint32_t bufferSize, std::uint32_t* count) = 0;
    // Writes every value kept in memory back to where it is stored; the
    // shutdown calls it once. An implementation that stores nothing has
    // nothing to write.
    virtual void Flush() {}
};

// The current implementation (the default while none is installed).
Registry& GetRegistry();
// Makes registry current (null: the default again); returns the previous one
// (null for the default).
Registry* SetRegistry(Registry* registry);

bool QRegSaveDword(const char* key, const char* value, std::uint32_t flags, std::uint32_t number);
bool QRegSaveString(const char* key, const char* value, std::uint32_t flags, const char* text);
bool QRegSaveData(const char* key, const char* value, std::uint32_t flags, const void* bytes, std::uint32_t length);
bool QRegDeleteValue(const char* key, const char* value, std::uint32_t flags);
bool QRegLoadString(const char* key, const char* value, std::uint32_t flags, char* buffer, std::uint32_t bufferSize);
bool QRegLoadData(const char* key, const char* value, std::uint32_t flags, void* buffer, std::uint32_t bufferSize,
                  std::uint32_t* count);
