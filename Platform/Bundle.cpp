#include "Platform/Bundle.h"

#include <expat.h>

#include <climits>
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
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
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

// Property-list reader state: looks for <key>K</key> directly inside the
// top-level <dict> and takes the text of the <string> element after it.
struct PlistReader {
    const char* wantedKey = nullptr;
    int depth = 0;           // element depth; plist = 1, dict = 2, its children = 3
    bool inTopDict = false;
    std::string text;        // character data of the current leaf element
    bool collecting = false;
    bool keyMatched = false; // the last top-level key was the wanted one
    bool found = false;
    std::string value;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**)
{
    auto* r = static_cast<PlistReader*>(data);
    ++r->depth;
    if (r->depth == 2 && std::strcmp(name, "dict") == 0) r->inTopDict = true;
    if (r->inTopDict && r->depth == 3) {
        r->text.clear();
        r->collecting = std::strcmp(name, "key") == 0 || std::strcmp(name, "string") == 0;
        if (!r->collecting) {
            // A value of another type consumes the key.
            if (r->keyMatched) r->keyMatched = false;
        }
    }
}

void XMLCALL OnEnd(void* data, const XML_Char* name)
{
    auto* r = static_cast<PlistReader*>(data);
    if (r->inTopDict && r->depth == 3 && r->collecting) {
        if (std::strcmp(name, "key") == 0) {
            r->keyMatched = r->text == r->wantedKey;
        } else if (std::strcmp(name, "string") == 0) {
            if (r->keyMatched && !r->found) {
                r->found = true;
                r->value = r->text;
            }
            r->keyMatched = false;
        }
        r->collecting = false;
    }
    if (r->depth == 2 && std::strcmp(name, "dict") == 0) r->inTopDict = false;
    --r->depth;
}

void XMLCALL OnText(void* data, const XML_Char* s, int len)
{
    auto* r = static_cast<PlistReader*>(data);
    if (r->collecting && r->text.size() < 4096) r->text.append(s, static_cast<size_t>(len));
}

} // namespace

bool GetExecutablePath(std::string& path)
{
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return false;
    buffer[n] = '\0';
    path.assign(buffer, static_cast<size_t>(n));
    // After a self-replacement the kernel reports the old inode as deleted.
    if (EndsWith(path, " (deleted)")) path.resize(path.size() - std::strlen(" (deleted)"));
    return true;
}

std::string BundlePathForExecutable(const std::string& executable)
{
    std::string folder = ParentOf(executable);
    if (EndsWith(folder, "/Contents/MacOS")) {
        std::string bundle = ParentOf(ParentOf(folder));
        if (EndsWith(bundle, ".app")) return bundle;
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
    if (!GetExecutablePath(executable)) return false;
    path = BundlePathForExecutable(executable);
    return !path.empty();
}

std::string BundleResourcesFolder(const std::string& bundle)
{
    if (EndsWith(bundle, ".app") && bundle.size() > 5 && bundle[bundle.size() - 5] != '/')
        return bundle + "/Contents/Resources/";
    if (!bundle.empty() && bundle.back() == '/') return bundle;
    return bundle + "/";
}

bool GetMainBundleResourcesFolder(std::string& path)
{
    std::string bundle;
    if (!GetMainBundlePath(bundle)) return false;
    path = BundleResourcesFolder(bundle);
    return true;
}

void SetMainBundlePathOverride(const char* path)
{
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_bundleOverride = path ? path : "";
    while (g_bundleOverride.size() > 1 && g_bundleOverride.back() == '/') g_bundleOverride.pop_back();
}

std::string EnclosingBundle(const std::string& path)
{
    // The innermost "<X>.app" component wins: a helper bundle inside an
    // application's resources is its own program.
    std::string current = path;
    while (!current.empty() && current != "/") {
        if (EndsWith(current, ".app") && current.size() > 5 && current[current.size() - 5] != '/') return current;
        current = ParentOf(current);
    }
    return std::string();
}

bool ReadInfoPlistString(const std::string& plistPath, const char* key, std::string& value)
{
    FILE* file = std::fopen(plistPath.c_str(), "rbe");
    if (!file) return false;
    PlistReader reader;
    reader.wantedKey = key;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        std::fclose(file);
        return false;
    }
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    bool ok = true;
    char buffer[4096];
    size_t total = 0;
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, file);
        total += n;
        bool last = n < sizeof buffer;
        // An Info.plist is small; a huge file is not one.
        if (total > (1u << 20) || XML_Parse(parser, buffer, static_cast<int>(n), last) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        if (last) break;
    }
    XML_ParserFree(parser);
    std::fclose(file);
    if (!ok || !reader.found) return false;
    value = reader.value;
    return true;
}

std::string BundleExecutable(const std::string& bundleOrProgram)
{
    std::string path = bundleOrProgram;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (IsDirectory(path)) {
        if (!EndsWith(path, ".app")) return std::string();
        std::string name;
        std::string macos = path + "/Contents/MacOS/";
        if (ReadInfoPlistString(path + "/Contents/Info.plist", "CFBundleExecutable", name) && !name.empty() &&
            name.find('/') == std::string::npos && name != "." && name != "..") {
            if (IsExecutableFile(macos + name)) return macos + name;
        }
        size_t slash = path.find_last_of('/');
        std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
        base.resize(base.size() - 4);
        if (!base.empty() && IsExecutableFile(macos + base)) return macos + base;
        return std::string();
    }
    return IsExecutableFile(path) ? path : std::string();
}

} // namespace Varnholt::Platform
