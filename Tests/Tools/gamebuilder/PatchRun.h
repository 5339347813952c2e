// What the demo and the patch-run benchmark share: a game's files and their
// new builds, Debian's bsdiff run on each into a patch container, the signed
// patch archive of a whole patch run ("patch.cmd", the list files, the
// installer's texts of Tests/Data/Demo), the installer's bundle beside the
// game, and child programs started with posix_spawn and an argument vector
// (never a shell), their output read line by line and their peak resident
// memory taken from wait4.
#pragma once

#include "gamebuilder/PatchContainerBuilder.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace VarnholtTest::PatchRun {

using Bytes = Varnholt::Test::PatchContainerBuilder::Bytes;

constexpr const char* k_oldVersion = "2.0.0.6120";
constexpr const char* k_newVersion = "2.0.1.6200";

std::string Text(const Bytes& bytes);
Bytes BytesOf(const std::string& text);
std::string Backslash(std::string path);
std::string Slash(std::string path);
// A file of Tests/Data.
Bytes ReadData(const std::string& relative);
// Writes the file (and its folders) with the mode.
bool Write(const std::string& path, const Bytes& bytes, mode_t mode = 0644);
// Deterministic text-like content, different for each seed.
Bytes Generated(std::uint32_t seed, std::size_t size);
// The new build of a file: the old bytes changed in scattered places.
Bytes Changed(Bytes bytes, std::uint32_t seed);

struct ChildResult {
    bool started = false;
    int status = -1;   // the wait status
    long peakKiB = 0;  // the peak resident memory
    std::string output;
    bool Exited() const;
    int Code() const;  // -1 unless it exited
};

// The program's path in PATH, or "".
std::string FindInPath(const std::string& name);
// Runs the program in folder (empty: the current one); each line of its
// standard output and error goes to onLine (which may signal the child)
// and, with echo, to our standard output.
ChildResult Run(const std::vector<std::string>& arguments, const std::string& folder = "", bool echo = false,
                const std::function<void(const std::string&, pid_t)>& onLine = nullptr);
// Starts the program in folder without waiting for it, its standard output
// and error going into the file at outputPath; the process id, or -1.
pid_t Start(const std::vector<std::string>& arguments, const std::string& folder, const std::string& outputPath);
// Whether the started program has ended (it stays to be reaped).
bool HasEnded(pid_t pid);
// Waits for the started program and reads what it wrote.
ChildResult Reap(pid_t pid, const std::string& outputPath);
// "exit status N", "killed by signal ...", "did not start".
std::string Ended(const ChildResult& result);

std::string PropertyList(const std::vector<std::pair<std::string, std::string>>& entries);
// The game bundle's property list of a version: "(Zyr)" in its info string.
std::string GamePropertyList(const char* version);

// One file of the game and its new build, and where the patch finds it.
struct PatchedItem {
    std::string key;     // '\' path: the file's path in the game folder or the member's name
    std::string locale;  // "base" or "enUS"
    std::string member;  // the patch container's member name
    bool onDisk;         // a plain file (else a member of the locale archive)
    Bytes before;
    Bytes after;
};

// An archive written with the archive library.
bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& members);
// The desktop front end's resources, drawn by the build beside the program.
constexpr const char* k_bundleResources[] = {"VuraDazudoz.krv", "Error.png", "Warning.png", "Message.png",
                                             "Icon.png"};
// "Installer.app" in the game folder: the program, its property list, its
// language "enUS", the test key as the default signature key and the
// desktop resources found beside the program.
bool BuildInstallerBundle(const std::string& installer, const std::string& game);
// The item's container from bsdiff's patch, with work files in workFolder.
bool MakeContainer(const std::string& bsdiff, const std::string& workFolder, const PatchedItem& item, std::size_t index,
                   Bytes& container);
// The patch archive of the items (delete.lst names "Legacy.txt"), signed
// with the test key by `krvtool sign`; with damageLast the last container is
// cut short, so that applying it fails.
bool BuildPatchArchive(const std::string& bsdiff, const std::string& krvtool, const std::string& workFolder,
                       const std::vector<PatchedItem>& items, const std::string& path, bool damageLast);

}  // namespace VarnholtTest::PatchRun
