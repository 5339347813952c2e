// Test helpers of the platform and core tests: the shared temporary folder,
// environment variables restored on scope exit, and small file helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Support/TestSupport.h"

namespace VarnholtTest {

// The one temporary folder of every test (Support/TestSupport.h).
using TempFolder = Varnholt::Test::TempFolder;

// Sets (or, with null, unsets) environment variables for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second.first)
                ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// The path with symbolic links resolved (as /proc/self/exe reports it); the
// path itself when it cannot be resolved.
inline std::string RealPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// The build's bin/ folder, resolved.
inline std::string BinFolder()
{
    return RealPath(VARNHOLT_BIN_DIR);
}

inline bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The names in a folder, without "." and ".."; empty when it cannot be read.
inline std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

inline bool MakeFolders(const std::string& path)
{
    size_t pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    return ::mkdir(path.c_str(), 0755) == 0 || FileExists(path);
}

// Copies the helper program into "<folder>/<name>.app/Contents/MacOS/<executable>"
// and returns the bundle path ("" on failure).
inline std::string MakeHelperBundle(const std::string& folder, const std::string& name = "Helper",
                                    const std::string& executable = "Helper")
{
    std::string bundle = folder + "/" + name + ".app";
    std::string macos = bundle + "/Contents/MacOS";
    if (!MakeFolders(macos) || !MakeFolders(bundle + "/Contents/Resources"))
        return std::string();
    std::string target = macos + "/" + executable;
    {
        std::ifstream in(std::string(VARNHOLT_BIN_DIR) + "/helperapp", std::ios::binary);
        if (!in)
            return std::string();
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out)
            return std::string();
    }
    if (::chmod(target.c_str(), 0755) != 0)
        return std::string();
    return bundle;
}

// Waits until the file exists; false after the (generous) time limit.
inline bool WaitForFile(const std::string& path, int seconds = 120)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (FileExists(path))
            return true;
        ::usleep(10000);
    }
    return FileExists(path);
}

}  // namespace VarnholtTest
