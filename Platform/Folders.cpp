/*
 * Finds the user's folders from the environment, with the password database as a fallback for the
 * home folder, and creates the program's own folders below them. The getters choose a base with
 * XdgBaseDirectory and pass it to EnsurePrivateDirectories; an empty base, meaning that no home
 * was found, is refused there, so they need no check of their own. GetDesktopFolder only works out
 * a path and creates nothing. Output paths are written on success only.
 */
#include "Platform/Folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Varnholt::Platform {

namespace {

bool IsAbsolute(const char* path)
{
    return path && path[0] == '/';
}

// Stops at one character so that the root "/" survives.
void StripTrailingSlashes(std::string& path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

// mkdir -p with mode 0700 for what is missing; existing folders stay as they are.
bool MakeParents(const std::string& path)
{
    struct stat st;
    // stat follows links, so a base folder reached through a symbolic link is accepted.
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t pos = 0;
    while (true) {
        // Searching from pos + 1 skips the leading slash: "/a/b" gives "/a", then the whole path
        // once no slash is left.
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            break;
    }
    // EEXIST is also reported for a plain file, so the end result is checked once more.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsOwnPrivateFolder(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is refused, even one
    // that leads to a folder of the same user.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Gives 0 when neither source delivers. That is tolerable because mkdir, not this number, decides
// whether a name is free.
uint32_t KernelRandom()
{
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
        return value;
    // No kernel source: fall back to the urandom device.
    if (FILE* device = std::fopen("/dev/urandom", "rbe")) {
        if (std::fread(&value, sizeof value, 1, device) != 1)
            value = 0;
        std::fclose(device);
    }
    return value;
}

}  // namespace

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home)) {
        std::string result = home;
        StripTrailingSlashes(result);
        return result;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry gives return value 0 with found still null, so both are tested. The
    // strings lie in the local buffer and must be copied before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && IsAbsolute(found->pw_dir)) {
        std::string result = found->pw_dir;
        StripTrailingSlashes(result);
        return result;
    }
    return std::string();
}

std::string XdgBaseDirectory(const char* variable, const char* fallbackBelowHome)
{
    const char* value = variable ? std::getenv(variable) : nullptr;
    // A relative value is ignored like an unset one, since it would depend on the working
    // directory.
    if (IsAbsolute(value)) {
        std::string result = value;
        StripTrailingSlashes(result);
        return result;
    }
    std::string home = HomeDirectory();
    if (home.empty())
        return std::string();
    return home + "/" + fallbackBelowHome;
}

bool EnsurePrivateDirectories(const std::string& base, std::initializer_list<const char*> components, std::string& path)
{
    if (base.empty() || base[0] != '/')
        return false;
    std::string current = base;
    StripTrailingSlashes(current);
    // The base may be shared or linked and need only be a folder; the stricter test in the loop
    // applies to the components below it.
    if (!MakeParents(current))
        return false;
    for (const char* component : components) {
        current += '/';
        current += component;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // Each level is checked before anything is made inside it. With base "/home/u/.cache",
        // "Varnholt" must pass before "Temporary" is created.
        if (!IsOwnPrivateFolder(current))
            return false;
    }
    path = current;
    return true;
}

bool GetSharedUserDataFolder(std::string& path)
{
    return EnsurePrivateDirectories(XdgBaseDirectory("XDG_DATA_HOME", ".local/share"), {"Varnholt"}, path);
}

bool GetPreferencesFolder(std::string& path)
{
    return EnsurePrivateDirectories(XdgBaseDirectory("XDG_CONFIG_HOME", ".config"), {"Varnholt"}, path);
}

bool GetTemporaryRootFolder(std::string& path)
{
    // Beside the shared folder's file system as a rule, so that whole folders
    // can be moved from here into it.
    return EnsurePrivateDirectories(XdgBaseDirectory("XDG_CACHE_HOME", ".cache"), {"Varnholt", "Temporary"}, path);
}

bool GetDesktopFolder(std::string& path)
{
    std::string home = HomeDirectory();
    if (home.empty())
        return false;
    std::string config = XdgBaseDirectory("XDG_CONFIG_HOME", ".config");
    if (FILE* dirs = std::fopen((config + "/user-dirs.dirs").c_str(), "re")) {
        char line[4096];
        std::string found;
        while (std::fgets(line, sizeof line, dirs)) {
            const char* key = "XDG_DESKTOP_DIR=\"";
            // The key must start the line, so commented lines are passed over.
            if (std::strncmp(line, key, std::strlen(key)) != 0)
                continue;
            std::string value = line + std::strlen(key);
            size_t quote = value.find('"');
            if (quote == std::string::npos)
                continue;
            value.resize(quote);
            // "$HOME/Desk" becomes the home folder plus "/Desk". The sixth character must be a
            // slash or absent, or "$HOMEX" would match too. A later usable line replaces an
            // earlier one, as it would in a shell.
            if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
                found = home + value.substr(5);
            else if (IsAbsolute(value.c_str()))
                found = value;
        }
        std::fclose(dirs);
        if (!found.empty()) {
            StripTrailingSlashes(found);
            path = found;
            return true;
        }
    }
    path = home + "/Desktop";
    return true;
}

bool CreateUniqueDirectory(const std::string& parent, const char* prefix, uint32_t attempts, std::string& path)
{
    if (parent.empty())
        return false;
    std::string base = parent;
    StripTrailingSlashes(base);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        char name[1024];
        // Eight hex digits with leading zeros: the value 0x2A and no prefix give "Temp_0000002A".
        std::snprintf(name, sizeof name, "%s_%08X", prefix ? prefix : "Temp", KernelRandom());
        std::string candidate = base + "/" + name;
        // mkdir tests and claims the name in one step, so two processes cannot both get the same
        // folder.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            path = candidate;
            return true;
        }
        // Only a taken name is worth another try; a missing parent or a lack of permission would
        // fail again.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

}  // namespace Varnholt::Platform
