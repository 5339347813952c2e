/*
 * Finds, downloads, checks and launches a newer copy of the running installer. RunStartupStep
 * tries the cache through CheckLocalReplacement and, when nothing was launched, starts a detached
 * thread that goes from GetReplacementURL through DownloadInto and PrepareCopy to MoveIntoCache.
 * The thread then hands LaunchAfterDownload to the main thread, which uses the same cache check,
 * so a fresh download gets no shortcut past VerifyCachedCopy. The threads share one State behind
 * its mutex and two atomic flags, one for a requested stop and one for a begun run. A stop is
 * cooperative: the download steps poll the flag, and StopDownloadThread waits for the thread to
 * report its end.
 */
#include "Engine/InstallerReplacer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/StartupState.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/ReadFile.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Seams/UIBridge.h"
#include "Shared/Pellam/Fetchers.h"
#include "Shared/Pellam/Prepatch.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace InstallerReplacer
{
namespace
{

namespace File = Varnholt::File;

// What the download thread and the other callers share. Hold the mutex for every access to the
// fields, and only briefly, since logging takes it too.
struct State
{
    std::mutex mutex;
    // Kept apart from the answer because an empty answer is a valid result, meaning no
    // replacement, and must not cause a second query.
    bool answered = false;
    std::string answer;
    std::string logPath;
    std::condition_variable threadEnded;
    // Set before the thread is created and cleared as the thread's last act; StopDownloadThread
    // waits on it through threadEnded, as a detached thread cannot be joined.
    bool threadRunning = false;
};

State& GetState()
{
    static State state;
    return state;
}

// Atomic rather than under the mutex, so the fetchers' cancel check can poll it without locking.
// Once set it stays set until ResetForTesting.
std::atomic<bool> s_stopRequested{false};
std::atomic<bool> s_runBegun{false};

bool StopCheck() { return s_stopRequested.load(std::memory_order_acquire); }

// GetLogPath locks the state's mutex, which is not recursive, so this macro must not be used while
// that mutex is held: the thread would block on itself.
#define REPLACER_LOG(...) Varnholt::Log::Write(k_logKind, GetLogPath().c_str(), __VA_ARGS__)

// Measures first, then prints into a buffer with one extra byte for the terminator, which the last
// resize drops. "at '%s'." with "/a" measures 8, so the buffer has 9 bytes and the result 8. A
// format with a single %s leaves b unused, which printf allows.
std::string Format(const char* format, const char* a, const char* b = "")
{
    const int length = std::snprintf(nullptr, 0, format, a, b);
    if (length < 0)
        return std::string();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, a, b);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void InternalError(const std::string& message) { VARNHOLT_INTERNAL_ERROR("false", message.c_str()); }

// False both when the product defines no code and when the code is empty, so a true result means a
// usable folder name part.
bool ProductCode(std::string& code)
{
    if (!InstallerProductDefs.Contains("ProductCode"))
        return false;
    code = InstallerProductDefs.Substitute("{ProductCode}");
    return !code.empty();
}

// The query for the server, or empty when the product data's format is not
// one the three values can safely fill.
std::string BuildQuery()
{
    // The format comes from product data and goes to snprintf as a format string. It has to be
    // checked first, because a conversion that does not match the arguments would read the wrong
    // ones.
    const std::string format = InstallerProductData.Substitute("{ReplacementInstallerURL}");
    if (!IsValidQueryFormat(format))
        return std::string();
    std::string code;
    // Without a code the query carries the unexpanded placeholder text, so the format still gets
    // its three values.
    if (!ProductCode(code))
        code = "{ProductCode}";
    const int build = GetInstallerVersion().At(3);
    const int length = std::snprintf(nullptr, 0, format.c_str(), code.c_str(), build, k_platformName);
    if (length <= 0)
        return std::string();
    std::string query(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(query.data(), query.size(), format.c_str(), code.c_str(), build, k_platformName);
    query.resize(static_cast<std::size_t>(length));
    return query;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The answer's first line when it is an http or https URL without blanks or
// control characters; otherwise there is no replacement.
std::string CheckedAnswer(const Pellam::TextFetcher& fetcher, bool completed)
{
    // A finished transfer is not enough: an error page also arrives complete, and its text must
    // not be taken for a URL. Only statuses 200 to 299 count.
    if (!completed || fetcher.Completion() != Varnholt::URL::k_completeOK || fetcher.Status() < 200 ||
        fetcher.Status() > 299)
        return std::string();
    // Without a line break find_first_of gives npos and substr keeps the whole text. An empty body
    // gives an empty line, which the prefix test then refuses.
    std::string line = fetcher.Text().substr(0, fetcher.Text().find_first_of("\r\n"));
    if (!StartsWithNoCase(line, "http://") && !StartsWithNoCase(line, "https://"))
        return std::string();
    // Unsigned, so that bytes from 0x80 up compare as large values; as negative chars they would
    // fall under the 0x20 limit and be refused.
    for (unsigned char c : line)
        if (c <= 0x20 || c == 0x7f)
            return std::string();
    return line;
}

// --- Files on disk, checked without following links.

using Visit = bool (*)(const std::string& path, const struct stat& info, void* data);

// Calls visit for every entry below folder (not the folder itself), folders
// before their contents; links are reported, never entered. False when a
// folder cannot be read or visit answered false.
bool WalkTree(const std::string& folder, Visit visit, void* data)
{
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return false;
    // The names are gathered and the directory closed before anything is visited. Visitors such as
    // RemoveEntry may then change the folder without disturbing readdir, and deep trees do not
    // hold one open directory per level.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(directory);
    for (const std::string& name : names)
    {
        const std::string path = folder + "/" + name;
        struct stat info;
        // The visit comes before the descent, and FixMode relies on that: a folder gets mode 0700
        // before it is opened. lstat describes a link itself, so a link to a folder is not taken
        // for a folder below.
        if (lstat(path.c_str(), &info) != 0 || !visit(path, info, data))
            return false;
        if (S_ISDIR(info.st_mode) && !WalkTree(path, visit, data))
            return false;
    }
    return true;
}

// Accepts only plain files and folders owned by the effective user that nobody else may write.
// Mode 0755 passes and 0775 fails; reading by others is allowed. Links, sockets and devices fail
// on their type alone.
bool IsPrivate(const struct stat& info)
{
    return (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPrivatePath(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && IsPrivate(info);
}

bool IsPrivateFile(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && IsPrivate(info);
}

// The name comes from the bundle's own plist, so one with a slash, or "." or "..", is refused: the
// result must name an entry directly in Contents/MacOS. Empty means there is no usable executable.
std::string BundleExecutableName(const std::string& bundle)
{
    std::string name;
    if (!Varnholt::Platform::ReadInfoPlistString(bundle + "/Contents/Info.plist", "CFBundleExecutable", name) ||
        name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    return bundle + "/Contents/MacOS/" + name;
}

// The archive format keeps no modes: the bundle's executable becomes 0700,
// every other file 0600 and every folder 0700.
struct ModeFix
{
    std::string executable;
    bool ok = true;
};

// Records a failed chmod in the ModeFix and goes on, so the caller has to look at ok as well as at
// the walk's own result.
bool FixMode(const std::string& path, const struct stat& info, void* data)
{
    auto& fix = *static_cast<ModeFix*>(data);
    mode_t mode = 0;
    if (S_ISDIR(info.st_mode))
        mode = 0700;
    else if (S_ISREG(info.st_mode))
        mode = path == fix.executable ? 0700 : 0600;
    else
        return true; // nothing the list extracts is a link; the check refuses it later
    if (chmod(path.c_str(), mode) != 0)
        fix.ok = false;
    return true;
}

// --- The check of a cached copy against its kept archive.

struct CopyCheck
{
    QFileArchive archive = nullptr;
    std::string folder; // ends without '/'
    // Paths relative to the folder, with '/' as separator, in the form CheckEntry derives from the
    // disk.
    std::set<std::string> listed;
    bool ok = true;
};

// Archive names may use backslashes while the walk builds paths with slashes.
// "Installer.app\Contents\Info.plist" is stored as "Installer.app/Contents/Info.plist", or the
// lookup in CheckEntry would miss it.
void AddListed(const std::string& name, void* data)
{
    std::string unified = name;
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    static_cast<CopyCheck*>(data)->listed.insert(unified);
}

// Compares a member and a file piece by piece, so neither has to be in memory whole. A member or
// file that cannot be opened counts as different.
bool SameAsMember(QFileArchive archive, const std::string& name, const std::string& path)
{
    Varnholt::IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(archive, name.c_str(), 0, &member) != QFILE_OPENED_MEMBER || !member)
        return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    bool same = file != nullptr;
    std::vector<char> expected(1 << 16), actual(1 << 16);
    while (same)
    {
        uint32_t read = 0;
        QFileReadFile(member, expected.data(), static_cast<uint32_t>(expected.size()), &read);
        const std::size_t got = std::fread(actual.data(), 1, actual.size(), file);
        // The lengths are compared in every round, which also catches a file with extra bytes at
        // its end. A 70000-byte member takes rounds of 65536 and 4464 bytes; one of exactly 65536
        // needs a second round, where both sides must give 0.
        if (got != read || std::memcmp(expected.data(), actual.data(), got) != 0)
            same = false;
        if (read < expected.size())
            break;
    }
    if (file)
        std::fclose(file);
    QFileCloseFile(member);
    return same;
}

// Each refusal is stored in ok and also returned, which ends the walk at the first bad entry.
// Folders need only be private; files must also be listed and match their member.
bool CheckEntry(const std::string& path, const struct stat& info, void* data)
{
    auto& check = *static_cast<CopyCheck*>(data);
    if (!IsPrivate(info))
        return check.ok = false;
    if (S_ISDIR(info.st_mode))
        return true;
    const std::string relative = path.substr(check.folder.size() + 1);
    // The kept archive lies in the same folder but is not compared with a member of itself;
    // VerifyCachedCopy authenticates it before the walk.
    if (relative == k_archiveName)
        return true;
    if (!check.listed.count(relative))
        return check.ok = false;
    return check.ok = SameAsMember(check.archive, relative, path);
}

// Makes the replacements folder, and the product's below it when given, with
// mode 0700 where missing. File::CreateDirectory follows the process's file
// mask: under a mask like 002 the folders would be group-writable, and the
// check before each launch would refuse every copy below them.
bool CreatePrivateFolders(const char* productCode)
{
    char shared[1024];
    if (!Varnholt::System::GetSharedUserDataDirectory(shared, sizeof shared))
        return false;
    std::string made;
    if (productCode)
        return Varnholt::Platform::EnsurePrivateDirectories(shared, {"Varnholt", "InstallerReplacements", productCode},
                                                            made);
    return Varnholt::Platform::EnsurePrivateDirectories(shared, {"Varnholt", "InstallerReplacements"}, made);
}

// Gives an empty string when there is no slash, and also for an entry directly under the root, so
// climbing loops reach an end.
std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// --- The download thread's steps.

void LogPrepatchFailure(int32_t code)
{
    switch (code)
    {
    case Pellam::k_prepatchOpenFailed:
        REPLACER_LOG("Failed to open archive.\n");
        break;
    case Pellam::k_prepatchNotSigned:
        REPLACER_LOG("Failed to authenticate archive.\n");
        break;
    case Pellam::k_prepatchNoList:
        REPLACER_LOG("Failed to load prepatch.lst file.\n");
        break;
    case Pellam::k_prepatchExtractFailed:
        REPLACER_LOG("Failed to extract prepatch.lst file.\n");
        break;
    case Pellam::k_prepatchDeleteFailed:
        REPLACER_LOG("Failed to delete a file specified in prepatch.lst.\n");
        break;
    default:
        // Execute lines are skipped, and every other code has its line.
        InternalError("!\"should not be executing anything here\"");
        break;
    }
}

// Removes a download folder that did not make it into the cache: unlike the
// Mac's, this temporary folder is not emptied by the system.
bool RemoveEntry(const std::string& path, const struct stat& info, void*)
{
    // unlink removes a link itself and not its target. Folders are left for RemoveTree, since this
    // visitor sees them before their contents are gone.
    if (!S_ISDIR(info.st_mode))
        unlink(path.c_str());
    return true;
}

void RemoveTree(const std::string& folder)
{
    // One pass is enough when every removal works; more passes pick up what was left behind, and
    // the limit keeps an entry that cannot be deleted from looping forever.
    for (int pass = 0; pass < 64; ++pass)
    {
        WalkTree(folder, RemoveEntry, nullptr);
        // Folders go deepest first: each pass removes those already empty.
        std::vector<std::string> folders;
        WalkTree(
            folder,
            [](const std::string& path, const struct stat& info, void* data) {
                if (S_ISDIR(info.st_mode))
                    static_cast<std::vector<std::string>*>(data)->push_back(path);
                return true;
            },
            &folders);
        // The walk lists parents before children, so reading backwards empties from the bottom: a,
        // a/b, c is removed as c, a/b, a. rmdir refuses a folder that still has contents.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            rmdir(it->c_str());
        if (rmdir(folder.c_str()) == 0 || access(folder.c_str(), F_OK) != 0)
            return;
    }
}

// Unpacks, fixes and checks the download in its folder. True when the folder
// holds a copy worth caching; version gets its version.
bool PrepareCopy(const std::string& folder, const std::string& archivePath, Version::VersionNumber& version)
{
    // The steps depend on each other: the list must be unpacked before modes can be set, and the
    // bundle must be there before its version is read. Execute entries in the list are skipped, so
    // nothing from the download runs here.
    const Pellam::PrepatchResult result = Pellam::RunPrepatchList(archivePath.c_str(), Pellam::k_skipExecute);
    if (result.code != Pellam::k_prepatchDone)
    {
        LogPrepatchFailure(result.code);
        REPLACER_LOG("Prepatch file parsing failed!\n");
        return false;
    }
    REPLACER_LOG("Prepatch file parsing succeeded.\n");
    REPLACER_LOG("Kept karvo archive '%s' to verify the copy before each launch.\n", archivePath.c_str());

    const std::string bundle = folder + "/Installer.app";
    ModeFix fix;
    fix.executable = BundleExecutableName(bundle);
    // The kept archive is in this folder too and becomes 0600, which the private check before a
    // launch needs. The folder itself is not visited.
    if (!WalkTree(folder, FixMode, &fix) || !fix.ok)
        return false;
    if (!Version::VersionNumber::ReadFromFile(bundle.c_str(), &version) || !version.IsValid())
        return false;
    REPLACER_LOG("Replacement installer's version is '%s'.\n", version.ToString().c_str());
    struct stat info;
    // An empty name means the plist gave no usable executable. lstat makes a link in the
    // executable's place fail as well.
    if (fix.executable.empty() || lstat(fix.executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return true;
}

// Moves the prepared folder into the product's cache; true when it is there.
bool MoveIntoCache(const std::string& folder, const Version::VersionNumber& version)
{
    std::string code;
    if (!ProductCode(code))
        code = "{ProductCode}";
    const std::string cache = GetReplacementsFolder(code.c_str());
    REPLACER_LOG("Replacement installer folder is '%s'.\n", cache.c_str());
    if (cache.empty())
        return false;
    if (!CreatePrivateFolders(code.c_str()))
    {
        InternalError(Format("Failed to create replacement installer folder at '%s'.", cache.c_str()));
        REPLACER_LOG("Failed to create replacement installer folder at '%s'.\n", cache.c_str());
        return false;
    }
    // The folder is named after the version read from the bundle, and GetLocalReplacementPath
    // later parses that name to find the newest copy.
    const std::string destination = cache + "/" + version.ToString();
    REPLACER_LOG("Moving replacement installer to '%s'.\n", destination.c_str());
    // The last look at the stop request before the cache changes; when it is set, File::Move is
    // not called and the download stays in its temporary folder for removal.
    if (StopCheck() || !File::Move(folder.c_str(), destination.c_str()))
    {
        InternalError(Format("Failed to move replacement installer from '%s' to '%s'.", folder.c_str(),
                             destination.c_str()));
        REPLACER_LOG("Failed to move replacement installer from '%s' to '%s'.\n", folder.c_str(), destination.c_str());
        return false;
    }
    REPLACER_LOG("Move succeeded.\n");
    REPLACER_LOG("Success!\n");
    return true;
}

// Everything after the answer; false leaves the temporary folder to remove.
bool DownloadInto(const std::string& folder, const std::string& answer)
{
    const std::string archivePath = folder + "/" + k_archiveName;
    REPLACER_LOG("Downloading from '%s' to '%s'\n", answer.c_str(), archivePath.c_str());

    Varnholt::Thread::REvent done;
    if (!Varnholt::Thread::CreateEvent(&done))
        return false;
    bool completed;
    int32_t status;
    bool emptied;
    {
        // The fetcher holds a pointer to the event, so the inner block destroys it before the
        // event is closed. What is needed later is copied out first.
        Pellam::FileFetcher fetcher(answer.c_str(), archivePath.c_str(), &done, k_downloadTimeoutMs);
        fetcher.SetCancelCheck(StopCheck);
        completed = Pellam::RunFetch(fetcher, &done);
        status = fetcher.Status();
        emptied = fetcher.Path().empty();
    }
    Varnholt::Thread::CloseEvent(&done);
    // Tested before completion so that a server's refusal is logged with its status; the plainer
    // message below is for a good status with a broken transfer or no file.
    if (status < 200 || status > 299)
    {
        REPLACER_LOG("File download failed (HTTP error %d).\n", status);
        return false;
    }
    if (!completed || emptied)
    {
        REPLACER_LOG("File download failed.\n");
        return false;
    }
    REPLACER_LOG("File download succeeded.\n");
    if (StopCheck())
        return false;

    Version::VersionNumber version;
    if (!PrepareCopy(folder, archivePath, version) || StopCheck())
        return false;
    return MoveIntoCache(folder, version);
}

uint32_t ThreadProcedure(void*)
{
    // The flag is cleared only after the whole body is done, log closing included, so a waiter
    // that sees it false knows the download work is over.
    DownloadThread();
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.threadRunning = false;
    state.threadEnded.notify_all();
    return 0;
}

} // namespace

bool IsValidQueryFormat(const std::string& format)
{
    // Walks the conversions in order: "a=%s&b=%d&c=%s" matches all three. A width such as "%5d"
    // fails because the character after the percent sign must be the conversion, "%%" is skipped
    // as a pair, and a lone '%' at the end fails.
    static const char k_expected[] = {'s', 'd', 's'};
    std::size_t seen = 0;
    for (std::size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%')
            continue;
        if (i + 1 >= format.size())
            return false;
        const char conversion = format[++i];
        if (conversion == '%')
            continue;
        if (seen >= 3 || conversion != k_expected[seen])
            return false;
        ++seen;
    }
    return seen == 3;
}

Version::VersionNumber GetInstallerVersion()
{
    Version::VersionNumber version;
    // Without a bundle path the caller gets a version marked invalid instead of one that looks
    // real.
    version.Invalidate();
    char bundle[1024];
    if (!Varnholt::System::GetApplicationBundlePath(bundle, sizeof bundle))
    {
        InternalError("Unable to determine the Installer's path or build number.");
        return version;
    }
    Version::VersionNumber::ReadFromFile(bundle, &version);
    return version;
}

std::string GetReplacementsFolder(const char* productCode)
{
    char shared[1024];
    if (!Varnholt::System::GetSharedUserDataDirectory(shared, sizeof shared))
    {
        InternalError("!\"Unable to determine shared data path.\"");
        return std::string();
    }
    std::string folder = shared;
    // Trailing slashes go so that the joined path has single ones: "/home/u//" becomes "/home/u".
    // VerifyCachedCopy compares path prefixes as text and climbs by slashes, so the form has to be
    // uniform.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/Varnholt/InstallerReplacements";
    if (productCode)
        folder += std::string("/") + productCode;
    // Paths longer than 1024 characters are given up as empty, which callers treat like a shared
    // folder that cannot be found.
    return folder.size() < 1025 ? folder : std::string();
}

std::string GetLogPath()
{
    // The helpers below run with the mutex held, so they must not use REPLACER_LOG, which would
    // lock it again. A path that could not be determined stays empty and is tried again at the
    // next call.
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.logPath.empty())
    {
        const std::string folder = GetReplacementsFolder(nullptr);
        if (!folder.empty())
        {
            CreatePrivateFolders(nullptr);
            state.logPath = folder + "/" + k_logName;
        }
    }
    return state.logPath;
}

std::string GetLocalReplacementPath(const std::string& productCode)
{
    VARNHOLT_ASSERT(!productCode.empty());
    const std::string cache = GetReplacementsFolder(productCode.c_str());
    DIR* directory = cache.empty() ? nullptr : opendir(cache.c_str());
    if (!directory)
        return std::string();
    Version::VersionNumber newest;
    newest.Invalidate();
    std::string newestName;
    while (const dirent* entry = readdir(directory))
    {
        struct stat info;
        const std::string path = cache + "/" + entry->d_name;
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        const Version::VersionNumber version = Version::VersionNumber::Parse(entry->d_name);
        // The first valid version is taken as it is, as there is nothing to compare it with yet.
        // Names that do not parse as a version are passed over.
        if (version.IsValid() && (newestName.empty() || version.IsGreater(newest)))
        {
            newest = version;
            newestName = entry->d_name;
        }
    }
    closedir(directory);
    if (newestName.empty())
        return std::string();
    // Only the newest version's folder is considered: if it holds no Installer.app, the result is
    // empty and no older copy is tried.
    const std::string candidate = cache + "/" + newestName + "/Installer.app";
    return File::IsDirectory(candidate.c_str()) ? candidate : std::string();
}

std::string BuildRelaunchArguments(const Varnholt::System::CommandLine& commandLine)
{
    std::vector<std::string> arguments;
    bool hasPath = false;
    for (uint32_t i = 1; i < commandLine.Count(); ++i)
    {
        std::string argument;
        // An argument like --path="/a b" becomes --path=/a b. Spaces need no quoting because the
        // arguments are separated by line breaks.
        for (const char* c = commandLine[i]; *c; ++c)
            if (*c != '"')
                argument.push_back(*c);
        hasPath = hasPath || argument.rfind("--path=", 0) == 0;
        arguments.push_back(argument);
    }
    // The new copy runs from the cache, so it is told where the original bootstrap executable is,
    // unless an argument already says so.
    const std::string bootstrap = Engine::InstallerGetBootstrapExecutable();
    if (!hasPath && !bootstrap.empty())
        arguments.push_back("--path=" + bootstrap);
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        joined += (i ? "\n" : "") + arguments[i];
    return joined;
}

std::string BuildRelaunchArguments() { return BuildRelaunchArguments(Varnholt::System::CommandLine()); }

bool VerifyCachedCopy(const std::string& copyFolder)
{
    // The folders that lead to the copy must be as private as the copy.
    const std::string replacements = GetReplacementsFolder(nullptr);
    // The slash is part of the compared prefix, so a sibling such as "InstallerReplacementsX" does
    // not count as inside, and neither does the replacements folder itself.
    if (replacements.empty() || copyFolder.compare(0, replacements.size() + 1, replacements + "/") != 0)
        return false;
    // Climbs from the copy to the replacements folder inclusive: the version folder, the product
    // folder, then the root of the cache. The next parent is shorter than the root's path, which
    // ends the loop.
    for (std::string folder = copyFolder; folder.size() >= replacements.size(); folder = ParentOf(folder))
        if (!IsPrivatePath(folder))
            return false;

    const std::string archivePath = copyFolder + "/" + k_archiveName;
    // Authentication comes before the archive is used for anything, as both the list of files and
    // their expected contents are taken from it.
    if (!IsPrivatePath(archivePath) || !Pellam::AuthenticateDownloadedArchive(archivePath.c_str()))
        return false;
    CopyCheck check;
    check.folder = copyFolder;
    if (!QFileOpenArchive(archivePath.c_str(), 0, 0, &check.archive))
        return false;
    void* list = nullptr;
    uint32_t size = 0;
    bool ok = QFileLoadFile(check.archive, Pellam::k_prepatchListName, &list, &size, 0, 0);
    if (ok)
    {
        // The list must be complete before the walk, since CheckEntry refuses any file not in it.
        // AddListed stores copies, so the buffer can be freed straight after.
        Pellam::ListExtractNames(static_cast<const char*>(list), size, AddListed, &check);
        Varnholt::Memory::Free(list);
        ok = WalkTree(copyFolder, CheckEntry, &check) && check.ok;
        // Every listed file must be there as a file, not only the ones that
        // are: the walk passes a folder by, so an empty one in a file's place
        // would go unnoticed.
        for (const std::string& name : check.listed)
            ok = ok && IsPrivateFile(copyFolder + "/" + name);
    }
    QFileCloseArchive(check.archive);
    return ok;
}

bool CheckLocalReplacement()
{
    std::string code;
    if (!ProductCode(code))
        return false;
    const std::string path = GetLocalReplacementPath(code);
    if (path.empty())
    {
        REPLACER_LOG("No local replacement installer.\n");
        return false;
    }
    Version::VersionNumber cached;
    if (!Version::VersionNumber::ReadFromFile(path.c_str(), &cached))
    {
        InternalError(Format("Unable to determine replacement installer's version number (%s).", path.c_str()));
        return false;
    }
    const Version::VersionNumber own = GetInstallerVersion();
    // Equal versions count as not newer. A launched copy finds itself in the cache at its own
    // start, and without this it would launch itself again and again.
    if (cached.IsLessOrEqual(own))
    {
        REPLACER_LOG("Newest replacement installer (%s) is not newer than this installer (%s).  Ignoring.\n",
                     cached.ToString().c_str(), own.ToString().c_str());
        return false;
    }
    // Placed after the version comparison because it reads every file of the copy. ParentOf turns
    // the path of Installer.app into the version folder that also holds the archive.
    if (!VerifyCachedCopy(ParentOf(path)))
    {
        REPLACER_LOG("Replacement installer at '%s' failed verification.  Ignoring.\n", path.c_str());
        return false;
    }
    const std::string launching =
        Format("Launching replacement installer version '%s' at '%s'.", cached.ToString().c_str(), path.c_str());
    Engine::GetInstallLog().AddLine(launching.c_str());
    REPLACER_LOG("%s\n", launching.c_str());
    // The name is given up before the launch, while this process is still alive, so that it does
    // not stand in the way of the new copy's single-instance check.
    InstallerReleaseInstanceName();
    if (Varnholt::System::LaunchApplication(path.c_str(), BuildRelaunchArguments().c_str(), nullptr, nullptr))
        return true;
    const std::string failed = Format("Failed to launch replacement installer from '%s'.", path.c_str());
    Engine::GetInstallLog().AddLine(failed.c_str());
    REPLACER_LOG("%s\n", failed.c_str());
    return false;
}

std::string GetReplacementURL()
{
    State& state = GetState();
    {
        // The lock covers only this look at the stored answer. It must be released before the
        // query, which may take as long as the timeout, and before the log macro locks it again.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.answered)
            return state.answer;
    }
    std::string answer;
    if (!InstallerProductData.Contains("ReplacementInstallerURL"))
    {
        REPLACER_LOG("This installer's data does not support downloadable replacements.\n");
    }
    else
    {
        const std::string query = BuildQuery();
        if (query.empty())
        {
            REPLACER_LOG("This installer's replacement query is not valid.\n");
        }
        else
        {
            REPLACER_LOG("Looking for replacement installer information at '%s'.\n", query.c_str());
            Varnholt::Thread::REvent done;
            if (Varnholt::Thread::CreateEvent(&done))
            {
                {
                    Pellam::TextFetcher fetcher(query.c_str(), &done, k_queryTimeoutMs);
                    fetcher.SetCancelCheck(StopCheck);
                    const bool completed = Pellam::RunFetch(fetcher, &done);
                    answer = CheckedAnswer(fetcher, completed);
                }
                Varnholt::Thread::CloseEvent(&done);
            }
            // Set whenever a valid query was built, so a failed request gives false. With no URL
            // in the product data, or an invalid query, the condition is left as it was.
            Conditions::Set(k_conditionName, !answer.empty());
        }
    }
    // Failures are stored as an empty answer too, so a later call in this process does not ask the
    // server again.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.answered = true;
    state.answer = answer;
    return answer;
}

void DownloadThread()
{
    Varnholt::System::AutoreleasePool pool;
    const std::string answer = GetReplacementURL();
    if (answer.empty())
    {
        REPLACER_LOG("Server reports no replacement installer currently available\n");
    }
    else if (!StopCheck())
    {
        char temporary[1024];
        if (!Varnholt::System::CreateTemporaryDirectory("Installer", temporary, sizeof temporary))
        {
            REPLACER_LOG("Failed to create temporary folder at '%s'\n", "Installer");
        }
        else if (!DownloadInto(temporary, answer))
        {
            RemoveTree(temporary);
        }
        else if (!StopCheck())
        {
            RunOnMainThread(LaunchAfterDownload, nullptr, true);
        }
    }
    Varnholt::Log::CloseFiles(k_logKind);
}

void LaunchAfterDownload(void*)
{
    // Posted before the quit, run after it: the user asked to quit, and a new
    // copy would start the run they left.
    if (StopCheck())
        return;
    if (s_runBegun.load(std::memory_order_acquire))
    {
        REPLACER_LOG("A run has begun; the replacement installer will be used at the next start.\n");
        return;
    }
    // A full check again, from choosing the newest version to verification. This process quits
    // only when the new copy was launched; otherwise it carries on.
    if (CheckLocalReplacement())
        InstallerCancelAndQuit();
}

bool RunStartupStep()
{
    if (CheckLocalReplacement())
        return false;
    // A thread that cannot start only means no replacement this time.
    StartDownloadThread();
    return true;
}

bool StartDownloadThread()
{
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.threadRunning)
            return false;
        // Set before the thread exists. If it were set afterwards, a thread that ended quickly
        // could clear it first, and the flag would stay true with nothing left to clear it.
        state.threadRunning = true;
    }
    if (Varnholt::Thread::CreateDetached(ThreadProcedure, nullptr, nullptr))
        return true;
    // No thread will clear the flag in this case, so it is undone here; otherwise the shutdown
    // would wait out its whole timeout.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.threadRunning = false;
    return false;
}

void NoteRunBegun() { s_runBegun.store(true, std::memory_order_release); }

bool IsStopRequested() { return StopCheck(); }

bool StopDownloadThread(uint32_t timeoutMs)
{
    s_stopRequested.store(true, std::memory_order_release);
    State& state = GetState();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The condition is tested before waiting, so this returns true at once when no thread was
    // started or it has already ended. After the timeout the result is false and the thread may
    // still be running.
    return state.threadEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return !state.threadRunning; });
}

void ResetForTesting()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // threadRunning is left alone, because it describes a real thread and not a remembered result.
    state.answered = false;
    state.answer.clear();
    state.logPath.clear();
    s_stopRequested.store(false);
    s_runBegun.store(false);
}

} // namespace InstallerReplacer
