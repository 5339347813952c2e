/*
 * Looks a name up in /usr/bin and, when an executable is there, runs it as a child process and
 * blocks until it ends.
 */
#include "PeerProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Varnholt::Test {

std::string FindPeerProgram(const std::string& name)
{
    const std::string path = "/usr/bin/" + name;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

int RunPeerProgram(const std::string& name, const std::vector<std::string>& arguments)
{
    const std::string path = FindPeerProgram(name);
    if (path.empty())
        return -1;
    // argv points into these copies, so the vector must be complete before the pointers are taken
    // and must outlive the spawn; the path goes first as argv[0].
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), path);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    // Destroyed before the result is tested, so a failed spawn frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace Varnholt::Test
