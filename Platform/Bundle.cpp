#include "Platform/Bundle.h"

// The amplification limits are declared only for builds with DTD support,
// which the system library has.
#define XML_DTD 1
#include <expat.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Varnholt::Platform {

namespace {

std::mutex g_overrideMutex;
std::string g_bundleOverride;

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string ParentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Property-list reader state: pairs each <key> directly inside the top-level
// <dict> with the element that follows it, and keeps the pair when that
// element is a <string>.
struct PlistReader {
    XML_Parser parser = nullptr;
    PlistStrings* values = nullptr;
    int depth = 0;  // element depth; plist = 1, dict = 2, its children = 3
    bool inTopDict = false;
    std::string text;  // character data of the current key or string
    bool collecting = false;
    bool haveKey = false;  // the last top-level element was a key not yet paired
    std::string key;
    std::size_t collected = 0;  // character data kept so far, entities expanded
    bool tooLarge = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**)
{
    auto* r = static_cast<PlistReader*>(data);
    ++r->depth;
    if (r->depth == 2 && std::strcmp(name, "dict") == 0)
        r->inTopDict = true;
    if (r->inTopDict && r->depth == 3) {
        r->text.clear();
        r->collecting = std::strcmp(name, "key") == 0 || std::strcmp(name, "string") == 0;
        // A value of another type consumes the key: the key counts as absent.
        if (!r->collecting)
            r->haveKey = false;
    }
}

void XMLCALL OnEnd(void* data, const XML_Char* name)
{
    auto* r = static_cast<PlistReader*>(data);
    if (r->inTopDict && r->depth == 3 && r->collecting) {
        if (std::strcmp(name, "key") == 0) {
            r->key = r->text;
            r->haveKey = true;
        } else {
            // A repeated key keeps its first value.
            if (r->haveKey)
                r->values->emplace(r->key, r->text);
            r->haveKey = false;
        }
        r->collecting = false;
    }
    if (r->depth == 2 && std::strcmp(name, "dict") == 0)
        r->inTopDict = false;
    --r->depth;
}

void XMLCALL OnText(void* data, const XML_Char* s, int len)
{
    auto* r = static_cast<PlistReader*>(data);
    if (!r->collecting)
        return;
    // Entities can make the text longer than the document; what is kept stays
    // within the document limit, and a document that needs more is refused.
    r->collected += static_cast<std::size_t>(len);
    if (r->collected > k_maximumPlistSize) {
        r->tooLarge = true;
        XML_StopParser(r->parser, XML_FALSE);
        return;
    }
    r->text.append(s, static_cast<std::size_t>(len));
}

// Reads at most limit + 1 bytes of a file, so that an oversized file is seen
// without reading it whole.
bool ReadBounded(const std::string& path, std::size_t limit, std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file)
        return false;
    bytes.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, file);
        bytes.append(buffer, n);
        if (bytes.size() > limit)
            break;
        if (n < sizeof buffer) {
            ok = !std::ferror(file);
            break;
        }
    }
    std::fclose(file);
    return ok;
}

}  // namespace

bool GetExecutablePath(std::string& path)
{
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    path.assign(buffer, static_cast<size_t>(n));
    // After a self-replacement the kernel reports the old inode as deleted.
    if (EndsWith(path, " (deleted)"))
        path.resize(path.size() - std::strlen(" (deleted)"));
    return true;
}

std::string BundlePathForExecutable(const std::string& executable)
{
    std::string folder = ParentOf(executable);
    if (EndsWith(folder, "/Contents/MacOS")) {
        std::string bundle = ParentOf(ParentOf(folder));
        if (EndsWith(bundle, ".app"))
            return bundle;
    }
    return folder;
}

bool GetMainBundlePath(std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        if (!g_bundleOverride.empty()) {
            path = g_bundleOverride;
            return true;
        }
    }
    std::string executable;
    if (!GetExecutablePath(executable))
        return false;
    path = BundlePathForExecutable(executable);
    return !path.empty();
}

std::string BundleResourcesFolder(const std::string& bundle)
{
    if (EndsWith(bundle, ".app") && bundle.size() > 5 && bundle[bundle.size() - 5] != '/')
        return bundle + "/Contents/Resources/";
    if (!bundle.empty() && bundle.back() == '/')
        return bundle;
    return bundle + "/";
}

bool GetMainBundleResourcesFolder(std::string& path)
{
    std::string bundle;
    if (!GetMainBundlePath(bundle))
        return false;
    path = BundleResourcesFolder(bundle);
    return true;
}

std::string SettingsFolderForBundle(const std::string& bundle)
{
    if (EndsWith(bundle, ".app") && bundle.size() > 5 && bundle[bundle.size() - 5] != '/')
        return bundle + "/Contents/Resources/Data/Settings/";
    // A development build: the executable's folder counts as the bundle, and
    // the build copies Data/ into the folder that holds it.
    std::string folder = ParentOf(bundle);
    if (folder.empty() || folder.back() != '/')
        folder.push_back('/');
    return folder + "Data/Settings/";
}

bool GetSettingsFolder(std::string& folder)
{
    std::string bundle;
    if (!GetMainBundlePath(bundle))
        return false;
    folder = SettingsFolderForBundle(bundle);
    return true;
}

void SetMainBundlePathOverride(const char* path)
{
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_bundleOverride = path ? path : "";
    while (g_bundleOverride.size() > 1 && g_bundleOverride.back() == '/')
        g_bundleOverride.pop_back();
}

std::string EnclosingBundle(const std::string& path)
{
    // The innermost "<X>.app" component wins: a helper bundle inside an
    // application's resources is its own program.
    std::string current = path;
    while (!current.empty() && current != "/") {
        if (EndsWith(current, ".app") && current.size() > 5 && current[current.size() - 5] != '/')
            return current;
        current = ParentOf(current);
    }
    return std::string();
}

bool ParseInfoPlistStrings(const void* data, std::size_t size, PlistStrings& values)
{
    values.clear();
    // An Info.plist is small; a huge document is not one.
    if (size > k_maximumPlistSize || (size > 0 && !data))
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    PlistReader reader;
    reader.parser = parser;
    reader.values = &values;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    // Internal entities may not grow the document past the limit either:
    // expat's amplification check starts counting at the limit and allows no
    // growth beyond it.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, k_maximumPlistSize);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 1.0f);
    bool ok = XML_Parse(parser, static_cast<const char*>(data), static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || reader.tooLarge) {
        values.clear();
        return false;
    }
    return true;
}

bool ReadInfoPlistStrings(const std::string& plistPath, PlistStrings& values)
{
    values.clear();
    std::string bytes;
    if (!ReadBounded(plistPath, k_maximumPlistSize, bytes))
        return false;
    return ParseInfoPlistStrings(bytes.data(), bytes.size(), values);
}

bool ReadInfoPlistString(const std::string& plistPath, const char* key, std::string& value)
{
    PlistStrings values;
    if (!key || !ReadInfoPlistStrings(plistPath, values))
        return false;
    auto found = values.find(key);
    if (found == values.end())
        return false;
    value = found->second;
    return true;
}

std::string BundleExecutable(const std::string& bundleOrProgram)
{
    std::string path = bundleOrProgram;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (IsDirectory(path)) {
        if (!EndsWith(path, ".app"))
            return std::string();
        std::string name;
        std::string macos = path + "/Contents/MacOS/";
        if (ReadInfoPlistString(path + "/Contents/Info.plist", "CFBundleExecutable", name) && !name.empty() &&
            name.find('/') == std::string::npos && name != "." && name != "..") {
            if (IsExecutableFile(macos + name))
                return macos + name;
        }
        size_t slash = path.find_last_of('/');
        std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
        base.resize(base.size() - 4);
        if (!base.empty() && IsExecutableFile(macos + base))
            return macos + base;
        return std::string();
    }
    return IsExecutableFile(path) ? path : std::string();
}

}  // namespace Varnholt::Platform
