/*
 * Keeps values in a map from root and lower-case path to a typed value, and logs the load calls
 * beside it. The save methods wrap their argument in a Value and pass it to Store; Find, the loads
 * and the deletion reach the same map through MakePath, so they agree on which names are equal. A
 * load answers only when the stored type fits it. One mutex guards both the map and the log, and
 * paths are built before it is taken.
 */
#include "MemoryRegistry.h"

#include <algorithm>
#include <cstring>

namespace Varnholt::Test {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

MemoryRegistry::Root MemoryRegistry::RootOf(uint32_t flags)
{
    // The whole number is compared, not single bits: 6 gives CurrentUser, although it contains
    // both 4 and 2.
    if (flags == 4)
        return Root::LocalMachine;
    if (flags == 2)
        return Root::OnlineService;
    return Root::CurrentUser;
}

bool MemoryRegistry::MakePath(const char* key, const char* value, uint32_t flags, Path* path)
{
    if (!key || !value || key[0] == 0 || value[0] == 0)
        return false;
    // Key "Software\App" with value "Name" becomes "software\app\name". On a refusal above, *path
    // stays untouched.
    std::string name = std::string(key) + '\\' + value;
    for (char& c : name)
        c = LowerAscii(c);
    *path = {RootOf(flags), name};
    return true;
}

const MemoryRegistry::Value* MemoryRegistry::Find(const char* key, const char* value, uint32_t flags) const
{
    Path path;
    if (!MakePath(key, value, flags, &path))
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_values.find(path);
    // The pointer leads into the map and outlives the lock. Saving other values leaves it valid,
    // as map nodes don't move; saving the same value changes what it shows, and deleting that
    // value ends it.
    return found == m_values.end() ? nullptr : &found->second;
}

size_t MemoryRegistry::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.size();
}

bool MemoryRegistry::Store(const char* key, const char* value, uint32_t flags, Value stored)
{
    Path path;
    if (!MakePath(key, value, flags, &path))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[path] = std::move(stored);
    return true;
}

bool MemoryRegistry::QRegSaveDword(const char* key, const char* value, uint32_t flags, uint32_t number)
{
    return Store(key, value, flags, Value{Type::Number, number, {}});
}

bool MemoryRegistry::QRegSaveString(const char* key, const char* value, uint32_t flags, const char* text)
{
    // A null text is stored as an empty string, one zero byte. The vector is therefore never
    // empty, which the size() - 1 in QRegLoadString relies on.
    const char* source = text ? text : "";
    const auto* begin = reinterpret_cast<const uint8_t*>(source);
    return Store(key, value, flags, Value{Type::String, 0, std::vector<uint8_t>(begin, begin + std::strlen(source) + 1)});
}

bool MemoryRegistry::QRegSaveData(const char* key, const char* value, uint32_t flags, const void* bytes,
                                  uint32_t length)
{
    const auto* begin = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> copy;
    // Null bytes or a zero length still store a Binary value, just an empty one.
    if (begin && length != 0)
        copy.assign(begin, begin + length);
    return Store(key, value, flags, Value{Type::Binary, 0, std::move(copy)});
}

bool MemoryRegistry::QRegDeleteValue(const char* key, const char* value, uint32_t flags)
{
    Path path;
    if (MakePath(key, value, flags, &path))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.erase(path);
    }
    return true;
}

std::vector<MemoryRegistry::Read> MemoryRegistry::Reads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

void MemoryRegistry::RecordRead(const char* key, const char* value, uint32_t flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reads.push_back({key ? key : "", value ? value : "", flags});
}

bool MemoryRegistry::QRegLoadString(const char* key, const char* value, uint32_t flags, char* buffer,
                                    uint32_t bufferSize)
{
    // Logged before any check, so refused and failed loads appear in Reads() too. RecordRead locks
    // the mutex itself and must run before the lock below, since std::mutex can't be taken twice
    // by one thread.
    RecordRead(key, value, flags);
    Path path;
    if (!MakePath(key, value, flags, &path) || !buffer || bufferSize == 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_values.find(path);
    if (found == m_values.end() || found->second.type != Type::String)
        return false;
    const std::vector<uint8_t>& text = found->second.bytes;  // ends with its zero
    // "hello" is stored as 6 bytes; with a buffer of 4 the length is min(5, 3) = 3, giving "hel"
    // and a zero.
    const size_t length = std::min<size_t>(text.size() - 1, bufferSize - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return true;
}

bool MemoryRegistry::QRegLoadData(const char* key, const char* value, uint32_t flags, void* buffer,
                                  uint32_t bufferSize, uint32_t* count)
{
    RecordRead(key, value, flags);
    Path path;
    if (!MakePath(key, value, flags, &path))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_values.find(path);
    if (found == m_values.end() || found->second.type != Type::Binary)
        return false;
    const std::vector<uint8_t>& bytes = found->second.bytes;
    // A short buffer gets the first part and the call still succeeds: 10 bytes into a buffer of 4
    // copies 4 and reports 10. A null buffer just asks for the size.
    if (buffer && bufferSize != 0 && !bytes.empty())
        std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), bufferSize));
    if (count)
        *count = uint32_t(bytes.size());
    return true;
}

}  // namespace Varnholt::Test
