// A temporary folder for the file-stack tests, built and inspected with host
// calls only, so the code under test never checks itself.
#pragma once

#include "Support/TestSupport.h"
#include "System/Error/Error.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace FileTest {

class TempTree {
public:
    TempTree() : m_root(m_folder.Path()) {}
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    bool Valid() const { return !m_root.empty(); }
    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }

    void WriteFile(const std::string& relative, const std::string& content) const
    {
        std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string ReadFile(const std::string& relative) const { return ReadHostFile(Path(relative)); }
    void MakeDirectory(const std::string& relative) const { ::mkdir(Path(relative).c_str(), 0777); }
    void Link(const std::string& target, const std::string& relative) const
    {
        [[maybe_unused]] int result = ::symlink(target.c_str(), Path(relative).c_str());
    }
    // True when the entry itself exists (a dangling link counts).
    bool Has(const std::string& relative) const
    {
        struct stat status;
        return ::lstat(Path(relative).c_str(), &status) == 0;
    }
    // The names in a folder of the tree.
    std::set<std::string> List(const std::string& relative) const
    {
        std::set<std::string> names;
        if (DIR* stream = ::opendir(Path(relative).c_str())) {
            while (const dirent* entry = ::readdir(stream)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.insert(entry->d_name);
            }
            ::closedir(stream);
        }
        return names;
    }

    static std::string ReadHostFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in)
            return "";
        std::string data(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    }

    static void RemoveAll(const std::string& path) { Varnholt::Test::RemoveTree(path); }

private:
    Varnholt::Test::TempFolder m_folder;  // removed with everything in it
    std::string m_root;
};

// The last error code of this thread and the message of its newest record.
inline int LastCode()
{
    return Varnholt::Error::GetLastError();
}
inline std::string LastRecord()
{
    const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain();
    return record != nullptr && record->message != nullptr ? record->message : "";
}
// Forgets earlier failures so a test sees only its own.
inline void ClearErrors()
{
    Varnholt::Error::SetErrorChain(nullptr);
    Varnholt::Error::GetErrorState()->lastErrorCode = 0;
}

// Descriptors open in this process.
inline int OpenDescriptorCount()
{
    int count = 0;
    if (DIR* stream = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(stream)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(stream);
    }
    return count;
}

}  // namespace FileTest
