/*
 * Turns path texts into keys and remembers them in a map whose existence switches the whole
 * service on. GetFileKey looks up under the lock, computes a missing key unlocked, then locks
 * again to store it.
 */
#include "Streaming/Layer/FileKey.h"

#include <map>
#include <memory>
#include <mutex>

#include "System/File/FileStack.h"
#include "System/Path/Path.h"

namespace FileStack_Streaming
{

namespace
{

constexpr std::uint32_t k_pathSize = 1024;

std::mutex s_cacheLock;
std::unique_ptr<std::map<std::string, std::string>> s_cache; // guarded by s_cacheLock

// The answer can be outdated once the lock is released, so users of the map test s_cache again.
bool HasCache()
{
    std::lock_guard<std::mutex> lock(s_cacheLock);
    return s_cache != nullptr;
}

// Looks at the first character only: "C:/x" counts as relative and is never cached.
bool IsAbsoluteText(const char* path) { return path[0] == '/' || path[0] == '\\'; }

// The "C" locale's tolower: ASCII letters only, whatever locale is set.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ComputeKey(const char* path)
{
    char absolute[k_pathSize];
    if (!Varnholt::File::GetAbsolutePath(path, absolute, sizeof absolute))
        return std::string();
    char slashes[k_pathSize];
    Varnholt::Path::ToForwardSlashes(absolute, slashes, sizeof slashes);
    std::string key(slashes);
    for (char& c : key)
        c = LowerAscii(c);
    return key;
}

} // namespace

std::string GetFileKey(const char* path)
{
    if (path == nullptr || !HasCache())
        return std::string();
    const bool absolute = IsAbsoluteText(path);
    if (absolute)
    {
        std::lock_guard<std::mutex> lock(s_cacheLock);
        if (s_cache != nullptr)
        {
            // Looked up by the caller's raw text, so two spellings of one file take separate
            // entries holding equal keys.
            auto found = s_cache->find(path);
            if (found != s_cache->end() && !found->second.empty())
                return found->second;
        }
    }
    // Computed outside the lock: making a path absolute goes through the
    // file stack.
    std::string key = ComputeKey(path);
    if (absolute && !key.empty())
    {
        // If DeleteKeyCache ran during the computation, the key is still returned but not stored.
        std::lock_guard<std::mutex> lock(s_cacheLock);
        if (s_cache != nullptr)
            (*s_cache)[path] = key;
    }
    return key;
}

void CreateKeyCache()
{
    std::lock_guard<std::mutex> lock(s_cacheLock);
    if (s_cache == nullptr)
        s_cache = std::make_unique<std::map<std::string, std::string>>();
}

void DeleteKeyCache()
{
    // Keys handed out earlier are copies and outlive the map.
    std::lock_guard<std::mutex> lock(s_cacheLock);
    s_cache.reset();
}

} // namespace FileStack_Streaming
