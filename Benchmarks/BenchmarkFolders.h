// Where the benchmarks that touch the disk keep their fixtures: below the
// build folder, on the disk the build is on (never a tmpfs, where syncs and
// renames cost nothing), removed again at the end.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace Varnholt::Bench {

// The build folder: the folder above the running executable's bin/.
inline std::string BuildFolder()
{
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = length > 0 ? std::string(exe, size_t(length)) : std::string("./x");
    path = path.substr(0, path.rfind('/'));  // bin
    return path.substr(0, path.rfind('/'));
}

// Removes the tree below path, links not followed.
inline void RemoveTree(const std::string& path)
{
    ::nftw(
        path.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry), 0; }, 32,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace Varnholt::Bench
