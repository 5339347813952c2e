#pragma once

// A registry emulation held in memory, with the rules callers rely on: the
// root chosen by the flags (4 the machine, 2 the online service, any other
// value the current user), names compared ignoring ASCII case, empty key or
// value names refused, a deletion that succeeds also for a missing value,
// strings cut to the caller's buffer, binary values reporting their full
// size. Safe to call from several threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Seams/Registry.h"

namespace Varnholt::Test {

class MemoryRegistry : public Registry {
public:
    enum class Root : uint8_t { CurrentUser, LocalMachine, OnlineService };
    enum class Type : uint8_t { Number, String, Binary };

    struct Value {
        Type type = Type::Number;
        uint32_t number = 0;
        std::vector<uint8_t> bytes;  // a string holds its terminating zero
    };

    // One load call as it was made.
    struct Read {
        std::string key;
        std::string value;
        uint32_t flags = 0;
    };

    static Root RootOf(uint32_t flags);

    // The value as stored, or null.
    const Value* Find(const char* key, const char* value, uint32_t flags) const;
    size_t Count() const;
    // Every QRegLoadString and QRegLoadData call, in order.
    std::vector<Read> Reads() const;

    bool QRegSaveDword(const char* key, const char* value, uint32_t flags, uint32_t number) override;
    bool QRegSaveString(const char* key, const char* value, uint32_t flags, const char* text) override;
    bool QRegSaveData(const char* key, const char* value, uint32_t flags, const void* bytes,
                      uint32_t length) override;
    bool QRegDeleteValue(const char* key, const char* value, uint32_t flags) override;
    bool QRegLoadString(const char* key, const char* value, uint32_t flags, char* buffer,
                        uint32_t bufferSize) override;
    bool QRegLoadData(const char* key, const char* value, uint32_t flags, void* buffer, uint32_t bufferSize,
                      uint32_t* count) override;

private:
    // Root, then key and value name in lower case.
    using Path = std::pair<Root, std::string>;
    static bool MakePath(const char* key, const char* value, uint32_t flags, Path* path);
    bool Store(const char* key, const char* value, uint32_t flags, Value stored);
    void RecordRead(const char* key, const char* value, uint32_t flags);

    mutable std::mutex m_mutex;
    std::map<Path, Value> m_values;
    std::vector<Read> m_reads;
};

}  // namespace Varnholt::Test
