#pragma once

// Fixtures of the conflict manager tests: a folder on the disk the build is
// on (never a tmpfs, where syncs and renames cost nothing), built and read
// with host calls only; a snapshot of a tree (every path, its type, bytes and
// mode) to compare before and after; and a session that sets the folder as
// the install path, records the install log and runs the retry budgets on a
// fake clock.

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "InstallerState.h"
#include "RetryingFileOps.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "StringUtilities.h"

namespace ConflictTest {

class Tree {
public:
    Tree()
    {
        char cwd[PATH_MAX];
        std::string pattern = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/conflict-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            m_root = pattern;
    }
    ~Tree()
    {
        if (!m_root.empty())
            RemoveAll(m_root);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    bool Valid() const { return !m_root.empty(); }
    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return relative.empty() ? m_root : m_root + "/" + relative; }
    // The internal form ('\' separators) the conflict manager is given.
    std::string Key(const std::string& relative) const { return ToBackslashPath(Path(relative)); }

    void Write(const std::string& relative, const std::string& content, mode_t mode = 0644) const
    {
        {
            std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
            out << content;
        }
        ::chmod(Path(relative).c_str(), mode);
    }
    std::string Read(const std::string& relative) const
    {
        std::ifstream in(Path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Mkdir(const std::string& relative) const { ::mkdir(Path(relative).c_str(), 0755); }
    void Symlink(const std::string& target, const std::string& relative) const
    {
        [[maybe_unused]] int result = ::symlink(target.c_str(), Path(relative).c_str());
    }
    bool Has(const std::string& relative) const
    {
        struct stat status;
        return ::lstat(Path(relative).c_str(), &status) == 0;
    }
    bool IsFolder(const std::string& relative) const
    {
        struct stat status;
        return ::lstat(Path(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    mode_t Mode(const std::string& relative) const
    {
        struct stat status;
        return ::lstat(Path(relative).c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    // The names in a folder of the tree, sorted.
    std::vector<std::string> List(const std::string& relative) const
    {
        std::map<std::string, int> names;
        if (DIR* stream = ::opendir(Path(relative).c_str())) {
            while (const dirent* entry = ::readdir(stream)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names[name] = 0;
            }
            ::closedir(stream);
        }
        std::vector<std::string> list;
        for (const auto& name : names)
            list.push_back(name.first);
        return list;
    }

    // One path of a snapshot: 'f' file, 'd' folder, 'l' link; the bytes of a
    // file or the target of a link; the permission bits.
    struct Entry {
        char type = 0;
        std::string bytes;
        mode_t mode = 0;
        bool operator==(const Entry& other) const = default;
    };
    using Snapshot = std::map<std::string, Entry>;

    // Every path below the root (relative), links not followed.
    Snapshot Take() const
    {
        Snapshot snapshot;
        Walk("", snapshot);
        return snapshot;
    }

    static void RemoveAll(const std::string& path)
    {
        ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    void Walk(const std::string& relative, Snapshot& snapshot) const
    {
        for (const std::string& name : List(relative)) {
            const std::string child = relative.empty() ? name : relative + "/" + name;
            struct stat status;
            if (::lstat(Path(child).c_str(), &status) != 0)
                continue;
            Entry entry;
            entry.mode = status.st_mode & 07777;
            if (S_ISLNK(status.st_mode)) {
                entry.type = 'l';
                char target[PATH_MAX];
                const ssize_t length = ::readlink(Path(child).c_str(), target, sizeof target);
                entry.bytes.assign(target, length > 0 ? size_t(length) : 0);
                entry.mode = 0;
            } else if (S_ISDIR(status.st_mode)) {
                entry.type = 'd';
            } else {
                entry.type = 'f';
                entry.bytes = Read(child);
            }
            snapshot[child] = entry;
            if (entry.type == 'd')
                Walk(child, snapshot);
        }
    }
    static int RemoveEntry(const char* path, const struct stat*, int, FTW*)
    {
        ::remove(path);
        return 0;
    }

    std::string m_root;
};

inline std::ostream& operator<<(std::ostream& out, const Tree::Entry& entry)
{
    return out << entry.type << ":" << entry.bytes << ":" << std::oct << entry.mode << std::dec;
}

// The fake clock of the retries: each sleep advances it and is recorded.
struct FakeClock {
    static inline uint32_t now = 0;
    static inline std::vector<uint32_t> sleeps;
    // Called at every sleep (a test sets the stop request from here).
    static inline std::function<void(size_t)> onSleep;

    // Added to the clock after every reading (a slow attempt).
    static inline uint32_t stepPerReading = 0;

    static uint32_t Clock()
    {
        const uint32_t reading = now;
        now += stepPerReading;
        return reading;
    }
    static void Sleep(uint32_t milliseconds)
    {
        sleeps.push_back(milliseconds);
        now += milliseconds;
        if (onSleep)
            onSleep(sleeps.size());
    }
    static void Reset()
    {
        now = 1000;
        stepPerReading = 0;
        sleeps.clear();
        onSleep = nullptr;
    }
};

// One run of the conflict manager: the install path set to the tree (when
// given), the engine double installed, the model and the budgets fresh.
class Session {
public:
    explicit Session(const std::string& installPath = "") : m_use(engine)
    {
        g_conflictManager.Reset();
        g_installerState.Reset();
        if (!installPath.empty())
            g_installerState.SetString(k_installPath, installPath);
        FakeClock::Reset();
        SetRetryClockForTesting(FakeClock::Clock, FakeClock::Sleep);
        ResetRetryBudgetsForTesting();
    }
    ~Session()
    {
        g_conflictManager.Reset();
        g_installerState.Reset();
        SetRetryClockForTesting(nullptr, nullptr);
        ResetRetryBudgetsForTesting();
        FakeClock::Reset();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Varnholt::Test::ScriptedEngine engine;

private:
    Varnholt::Test::ScopedEngineServices m_use;
};

// What an operation writes into the working file of the pass.
inline void WriteOutput(const Tree& tree, int32_t pass, const std::string& relative, const std::string& content)
{
    const std::string path = ToSlashPath(g_conflictManager.GetWorkingPath(pass, tree.Key(relative)));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The mode the file stack gives a file it creates.
inline mode_t NewFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0777 & ~mask;
}

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace ConflictTest
