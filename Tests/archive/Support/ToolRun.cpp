/*
 * Starts krvtool with posix_spawn and gathers what it leaves behind. Tool sends both output
 * streams to files, waits for the process and only then reads them back; with files, long output
 * cannot block the program as a full pipe would. StartTool shares Spawn but returns at once with
 * the pid.
 */
#include "Support/ToolRun.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

#include "Support/ArchiveBuilder.h"

extern char** environ;

namespace Varnholt::Test {

namespace {

pid_t Spawn(std::vector<std::string> args, const std::string& outPath, const std::string& errPath)
{
    const std::string tool = std::string(VARNHOLT_BIN_DIR) + "/krvtool";
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than -1, so any nonzero result is turned into the
    // pid -1.
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

std::string ToolRun::LastErrorLine() const
{
    std::string text = err;
    // Trailing newlines go first, so "a\nb\n\n" gives "b" and not an empty line.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::size_t line = text.find_last_of('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolRun Tool(const TempFolder& folder, std::vector<std::string> args)
{
    const std::string outPath = folder.File("stdout.txt");
    const std::string errPath = folder.File("stderr.txt");
    ToolRun run;
    const pid_t pid = Spawn(std::move(args), outPath, errPath);
    int status = 0;
    // The pid check comes first because waitpid with -1 would wait for any child process. A failed
    // start or an end by signal leaves the status at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    return run;
}

pid_t StartTool(std::vector<std::string> args)
{
    return Spawn(std::move(args), "/dev/null", "/dev/null");
}

}  // namespace Varnholt::Test
