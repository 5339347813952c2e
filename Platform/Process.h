// Processes on Linux: launching with posix_spawn (never through a shell),
// reaping, and finding running programs through /proc.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Varnholt::Platform {

// Called on the reaping thread with the child's wait status.
using ChildExitHandler = void (*)(void* data, int status);

// Starts the program with the argument vector (argv[0] included) and this
// process's environment, in a session of its own so that it survives this
// program and its terminal. searchPath: look the program up in PATH when it
// has no '/'. A thread waits for the child, so it never stays a zombie, and
// then calls the handler (when given). False when the child could not be
// started; the handler is then never called.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& arguments, bool searchPath,
                   ChildExitHandler onExit, void* data, pid_t* pid = nullptr);

// The executables of the running processes that this user may inspect
// (readlink of /proc/<pid>/exe, " (deleted)" suffix removed).
std::vector<std::string> RunningExecutables();

// True when path equals container or lies below it: container is a prefix of
// path, compared ignoring ASCII case, and path ends there or goes on with '/'.
bool IsSameOrInside(const std::string& path, const std::string& container);

}  // namespace Varnholt::Platform
