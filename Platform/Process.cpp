/*
 * Launches child processes, reaps them, lists running executables and compares paths. A launched
 * child gets its own detached thread, which blocks in waitpid and then passes the status to the
 * caller's handler. The listing takes a snapshot of /proc, and the path test works on text alone
 * without asking the file system.
 */
#include "Platform/Process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Varnholt::Platform {

namespace {

void WaitForChild(pid_t pid, ChildExitHandler onExit, void* data)
{
    int status = 0;
    pid_t result;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    // The handler gets the raw wait status, to be taken apart with WIFEXITED and its kin: exit
    // code 3 arrives as 768. A failed wait is reported as -1.
    if (onExit)
        onExit(data, result == pid ? status : -1);
}

}  // namespace

bool SpawnDetached(const std::string& program, const std::vector<std::string>& arguments, bool searchPath,
                   ChildExitHandler onExit, void* data, pid_t* pidOut)
{
    if (program.empty() || arguments.empty())
        return false;
    // The pointers borrow the strings in arguments, which outlive the spawn call; the list must
    // end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0)
        return false;
    // A fresh session, default signal handling and an empty signal mask: the
    // child must not inherit what this program set up for itself.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Handlers are reset by exec anyway, but an ignored signal stays ignored in the new program
    // unless it is listed here.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // The spawn functions return the error number instead of setting errno.
    int error = searchPath ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                           : ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return false;
    // Stored before the thread starts, since a short-lived child may have its handler called
    // before this function returns.
    if (pidOut)
        *pidOut = pid;
    try {
        std::thread(WaitForChild, pid, onExit, data).detach();
    } catch (...) {
        // Without a thread the child is still reaped, just here and now.
        WaitForChild(pid, onExit, data);
    }
    return true;
}

std::vector<std::string> RunningExecutables()
{
    std::vector<std::string> executables;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return executables;
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        bool digits = true;
        for (const char* p = name; *p; ++p)
            if (*p < '0' || *p > '9')
                digits = false;
        if (!digits)
            continue;
        std::string link = std::string("/proc/") + name + "/exe";
        // readlink writes no terminating zero, so the path is built from the returned length.
        char target[PATH_MAX + 1];
        ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
        if (n <= 0)
            continue;  // another user's process, a kernel thread, or gone
        std::string path(target, static_cast<size_t>(n));
        // The kernel adds this suffix once the running file is unlinked: "/opt/app (deleted)" is
        // listed as "/opt/app".
        const char* deleted = " (deleted)";
        size_t suffix = std::strlen(deleted);
        if (path.size() > suffix && path.compare(path.size() - suffix, suffix, deleted) == 0)
            path.resize(path.size() - suffix);
        executables.push_back(path);
    }
    ::closedir(proc);
    return executables;
}

bool IsSameOrInside(const std::string& path, const std::string& container)
{
    std::string base = container;
    // "/opt/app/" becomes "/opt/app", while "/" keeps its only slash.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || path.size() < base.size())
        return false;
    if (::strncasecmp(path.c_str(), base.c_str(), base.size()) != 0)
        return false;
    // The next character decides: "/opt/app" holds "/opt/app/bin" but not "/opt/apple", where an
    // 'l' follows. The root needs its own case, as its slash is already part of the prefix.
    return path.size() == base.size() || path[base.size()] == '/' || base == "/";
}

}  // namespace Varnholt::Platform
