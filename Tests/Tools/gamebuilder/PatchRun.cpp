/*
 * Makes the inputs of a patch run and runs the child programs this takes. The old and new bytes of
 * a file go through bsdiff into a container, the containers and list files are packed into an
 * archive, and krvtool then signs that archive on disk. Children are started in two ways over one
 * spawn helper: Run reads the output through a pipe and waits, while Start returns at once with
 * the output going to a file. After Start the caller may poll HasEnded and must then call Reap
 * with the same process id and path. A folder that cannot be created throws, while failed programs
 * and writes come back as return values.
 */
#include "gamebuilder/PatchRun.h"

#include "gamebuilder/PatchArchiveBuilder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

// Handed to posix_spawn, so that children inherit this process's environment.
extern char** environ;

namespace VarnholtTest::PatchRun {

namespace fs = std::filesystem;
using Varnholt::Test::PatchContainerBuilder::ReadFile;
using Varnholt::Test::PatchContainerBuilder::WriteFile;

bool ChildResult::Exited() const
{
    return started && WIFEXITED(status);
}
// A wait status of 768 (3 << 8) gives 3. A child that was killed or never started gives -1, so
// comparing with 0 catches every kind of failure at once.
int ChildResult::Code() const
{
    return Exited() ? WEXITSTATUS(status) : -1;
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool Write(const std::string& path, const Bytes& bytes, mode_t mode)
{
    fs::create_directories(fs::path(path).parent_path());
    // The chmod sets the exact mode whatever the umask is, and also when the file existed before
    // with another mode.
    return WriteFile(path, bytes) && chmod(path.c_str(), mode) == 0;
}

// Deterministic text-like content: lines of words, different for each seed.
Bytes Generated(std::uint32_t seed, std::size_t size)
{
    static const char* k_words[] = {"stone", "river", "ember", "north", "keep", "ash", "vale", "crown", "iron"};
    Bytes bytes;
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each run. The added
    // 1 gives seed 0 a nonzero start.
    std::uint32_t state = seed * 2654435761u + 1;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        // The word comes from the upper bits because the low bits of such a generator repeat after
        // short periods. Seed 0 goes from state 1 to 1015568748; shifted by 16 that is 15496, and
        // 15496 % 9 = 7 picks "crown". The 9 must stay equal to the number of words.
        const std::string word = k_words[(state >> 16) % 9];
        bytes.insert(bytes.end(), word.begin(), word.end());
        bytes.push_back((state >> 8) % 11 == 0 ? '\n' : ' ');
    }
    // The last word may run past the size, so it is cut off here; size 0 gives no bytes.
    bytes.resize(size);
    return bytes;
}

// The new build of a file: the old bytes changed in scattered places.
Bytes Changed(Bytes bytes, std::uint32_t seed)
{
    // At least 1, since a step of 0 would divide by zero below and never advance. 2400 bytes with
    // seed 1 give step 100 and start 131 % 100 = 31, so 24 bytes change, at 31, 131 and so on to
    // 2331. Files under 48 bytes have step 1.
    const std::size_t step = std::max<std::size_t>(bytes.size() / 24, 1);
    for (std::size_t at = (seed * 131) % step; at < bytes.size(); at += step)
        bytes[at] = static_cast<std::uint8_t>('A' + (at + seed) % 26);
    // The tail makes the new build longer than the old one, so the two differ even for an empty
    // file or where a replaced byte happens to equal the old one.
    const std::string tail = "\n-- changed in " + std::string(k_newVersion) + " --\n";
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// ---------------------------------------------------------------------------
// Child programs: posix_spawn with argument vectors, never a shell.

std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // Folders are tried in order and the first match wins. Empty entries are skipped, though by
    // convention they mean the current folder.
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return std::string();
}

namespace {

// Starts the program in folder (empty: the current one) with the output
// actions given, which it destroys; the process id, or -1 after a line
// saying why.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& folder, posix_spawn_file_actions_t& actions)
{
    // File actions run in the child in the order they were added, so the change of folder comes
    // after the output is set up: a relative output path belongs to our folder, but a relative
    // program path to the new one.
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The pointers borrow from arguments, which must outlive the spawn and hold at least the
    // program. posix_spawn does not search PATH, so the first argument must be a path, such as
    // FindInPath returns.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, which is why strerror gets
    // the result.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::printf("  cannot start %s: %s\n", argv[0], std::strerror(failed));
        return -1;
    }
    return pid;
}

}  // namespace

// Runs the program in folder (empty: the current one); each line of its
// standard output and error goes to onLine (which may signal the child)
// and, with echo, to our standard output.
ChildResult Run(const std::vector<std::string>& arguments, const std::string& folder, bool echo,
                const std::function<void(const std::string&, pid_t)>& onLine)
{
    ChildResult result;
    int pipeEnds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 as
    // 1 and 2 lose the flag and stay open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    const pid_t pid = Spawn(arguments, folder, actions);
    // Our copy of the write end must go, or the read loop would never see the end of the output.
    close(pipeEnds[1]);
    if (pid < 0) {
        close(pipeEnds[0]);
        return result;
    }
    result.started = true;
    std::string pending;
    char buffer[4096];
    ssize_t got;
    // Ends when the last holder of the write end closes it, which can be a process the child
    // itself started. A read interrupted by a signal is repeated.
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got < 0)
            continue;
        // Keeps an unfinished line between reads: "ab\ncd" followed by "e\n" gives the lines "ab"
        // and "cde".
        pending.append(buffer, std::size_t(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            result.output += line + "\n";
            if (echo)
                std::printf("  | %s\n", line.c_str());
            // The child has not been waited for yet, so its process id cannot have been reused
            // when onLine signals it.
            if (onLine)
                onLine(line, pid);
        }
    }
    close(pipeEnds[0]);
    // Text after the last newline is kept in the output only; echo and onLine get finished lines.
    if (!pending.empty())
        result.output += pending;
    struct rusage usage;
    // Waiting comes after the output is drained, because a child blocked on a full pipe would
    // never end.
    while (wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakKiB = usage.ru_maxrss;
    std::fflush(stdout);
    return result;
}

pid_t Start(const std::vector<std::string>& arguments, const std::string& folder, const std::string& outputPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open: both streams then share one file position and do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    return Spawn(arguments, folder, actions);
}

bool HasEnded(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the status for Reap. While the child still runs, WNOHANG makes the call
    // succeed with si_pid 0, hence the zeroed info. A failing call, as for a child already reaped,
    // counts as ended, so that a polling loop stops.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

ChildResult Reap(pid_t pid, const std::string& outputPath)
{
    ChildResult result;
    // Stops the -1 of a failed Start, which wait4 would take to mean any child.
    if (pid <= 0)
        return result;
    result.started = true;
    struct rusage usage {};
    while (wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakKiB = usage.ru_maxrss;
    // Read only after the wait, when the child has finished writing.
    result.output = Text(ReadFile(outputPath));
    return result;
}

std::string Ended(const ChildResult& result)
{
    if (!result.started)
        return "did not start";
    if (WIFSIGNALED(result.status))
        return std::string("killed by signal ") + strsignal(WTERMSIG(result.status));
    return "exit status " + std::to_string(result.Code());
}

std::string PropertyList(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Keys and values are inserted as they stand, in the order given, so they must already be
    // valid XML text.
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries)
        document += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
    return document + "</dict>\n</plist>\n";
}

std::string GamePropertyList(const char* version)
{
    return PropertyList({{"CFBundleExecutable", "Zyrhold"},
                         {"CFBundleName", "Zyrhold"},
                         {"VarnholtFileVersion", version},
                         {"CFBundleGetInfoString", std::string("Zyrhold ") + version + " (Zyr)"}});
}

std::string Backslash(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string Slash(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

Bytes ReadData(const std::string& relative)
{
    return ReadFile(std::string(VARNHOLT_TEST_DATA) + "/" + relative);
}

// An archive of the game, written with the archive library.
bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& members)
{
    VarnholtTest::PatchArchiveBuilder builder;
    // The string carries the length, so binary members with zero bytes pass through whole.
    for (const auto& [name, bytes] : members)
        builder.AddText(name, Text(bytes));
    fs::create_directories(fs::path(path).parent_path());
    return builder.Write(path);
}

// The installer's bundle beside the game, with the test key as the default
// signature key, and the desktop front end's skin and icons, which the build
// draws beside the program.
bool BuildInstallerBundle(const std::string& installer, const std::string& game)
{
    const std::string bundle = game + "/Installer.app/Contents";
    // The first write that fails skips the ones after it. Only the program needs the executable
    // mode.
    bool written = Write(bundle + "/MacOS/installer", ReadFile(installer), 0755) &&
                   Write(bundle + "/Info.plist", BytesOf(PropertyList({{"CFBundleExecutable", "installer"},
                                                                      {"CFBundleName", "Installer"},
                                                                      {"CFBundleVersion", "1.0"}}))) &&
                   Write(bundle + "/Resources/Localizable.strings", BytesOf("\"Language\" = \"enUS\";\n")) &&
                   Write(bundle + "/Resources/Data/Settings/DefaultSignatureKey.txt",
                         ReadData("Keys/TestSigningKey.public.txt"));
    const fs::path built = fs::path(installer).parent_path();
    for (const char* resource : k_bundleResources) {
        const Bytes bytes = ReadFile(built / resource);
        // ReadFile's empty result is taken as missing, so a resource of zero bytes is refused too.
        if (bytes.empty()) {
            std::printf("  the bundle resource %s is missing (the build's skin target draws it)\n",
                        (built / resource).c_str());
            return false;
        }
        written = written && Write(bundle + "/Resources/" + resource, bytes);
    }
    return written;
}

// The patch container of one item: Debian's bsdiff patch of its two builds,
// turned into the container's raw blocks.
bool MakeContainer(const std::string& bsdiff, const std::string& workFolder, const PatchedItem& item, std::size_t index,
                   Bytes& container)
{
    // The index keeps the work files of the items apart: item 0 uses "0.old", "0.new" and
    // "0.bsdiff".
    const std::string work = workFolder + "/" + std::to_string(index);
    if (!Write(work + ".old", item.before) || !Write(work + ".new", item.after))
        return false;
    const ChildResult result = Run({bsdiff, work + ".old", work + ".new", work + ".bsdiff"});
    if (result.Code() != 0) {
        std::printf("  bsdiff failed for %s (%s): %s\n", item.key.c_str(), Ended(result).c_str(),
                    result.output.c_str());
        return false;
    }
    std::string error;
    // The old bytes are needed again because the container's header names the source's size and
    // CRC-32.
    if (!Varnholt::Test::PatchContainerBuilder::FromBsdiffPatch(ReadFile(work + ".bsdiff"), item.before, container,
                                                                &error)) {
        std::printf("  the bsdiff patch of %s does not convert: %s\n", item.key.c_str(), error.c_str());
        return false;
    }
    return true;
}

// The signed patch archive; with damageLast the last container is cut short,
// so the run fails while it applies it.
bool BuildPatchArchive(const std::string& bsdiff, const std::string& krvtool, const std::string& workFolder,
                       const std::vector<PatchedItem>& items, const std::string& path, bool damageLast)
{
    VarnholtTest::PatchArchiveBuilder patch;
    std::vector<std::string> patchList, hdFiles;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const PatchedItem& item = items[i];
        Bytes container;
        if (!MakeContainer(bsdiff, workFolder, item, i, container))
            return false;
        // Cut before the archive is written and signed, so the signature covers the damaged bytes
        // and still verifies; a container of 1001 bytes keeps 500.
        if (damageLast && i + 1 == items.size())
            container.resize(container.size() / 2);
        patch.AddText(item.member, Text(container));
        patchList.push_back(item.key + ";" + item.member + ";" + item.locale);
        if (item.onDisk)
            hdFiles.push_back(item.key + ";" + item.locale);
    }
    // The versions in "patch.cmd" repeat k_newVersion and k_oldVersion as literals, so a change to
    // those constants has to be made here as well.
    patch.AddText("InstallCD\\Localization.xml", Text(ReadData("Demo/Localization.xml")))
        .AddText("InstallCD\\ProductData.xml", Text(ReadData("Demo/ProductData.xml")))
        .AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Zyrhold Patch 2.0.1",
                               "FileVersionEqualTo \"$(InstallPath)\\Zyrhold.app\" 2.0.0.6120 255.255.255.65535",
                               "ProductCode Zyr", "Language enUS", "SetLauncher \"$(InstallPath)\\Zyrhold.app\""})
        .AddList("patch.lst", patchList)
        .AddList("hdfiles.lst", hdFiles)
        .AddList("revert.lst", {})
        .AddList("delete.lst", {"Legacy.txt"})
        .AddText("Patch.html", "<html><body><h1>Zyrhold 2.0.1</h1><p>The demo patch.</p></body></html>\n");
    if (!patch.Write(path))
        return false;
    // Signing comes last, since the signature covers the archive's bytes as written. The tag is
    // hashed after them, so a check must be given the same "ARCHIVE".
    const ChildResult signing =
        Run({krvtool, "sign", path, "--key", std::string(VARNHOLT_TEST_DATA) + "/Keys/TestSigningKey.private.txt",
             "--tag", "ARCHIVE"});
    if (signing.Code() != 0)
        std::printf("  krvtool sign failed (%s): %s", Ended(signing).c_str(), signing.output.c_str());
    return signing.Code() == 0;
}
}  // namespace VarnholtTest::PatchRun
