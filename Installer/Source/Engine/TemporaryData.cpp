/*
 * Makes the run's temporary folder and turns the names the data uses into disk paths or archive
 * member names. A disk lookup gathers its folders in FindDataFile, tests candidates in
 * FindDataFileIn, and hands the first hit to CheckFilenameCase, which compares the requested
 * spelling with the one realpath reports. The archive lookup shares none of this and builds its
 * member names from the product definitions. Two pieces of state outlast a call: the folder path,
 * fixed at first use, and the atomic flag that silences the case warning.
 */
#include "Engine/TemporaryData.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/StartupState.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/Lookup.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/File/PosixFileLayer.h"
#include "System/Services/Services.h"
#include "System/Time/Time.h"

namespace
{

constexpr int k_folderNameTries = 3;
constexpr std::uint32_t k_rootBufferSize = 4096;

// Set when the user answered "Skip Warnings"; read by every lookup after.
std::atomic<bool> g_skipCaseWarnings{false};

// Separators are converted before the last one is checked, so a root such as "/tmp/" already
// counts as ended and gets no second separator.
std::string InternalFolder(const std::string& path)
{
    return EnsureTrailingChar(ToBackslashPath(path), '\\');
}

std::string TemporaryRoot()
{
    std::vector<char> buffer(k_rootBufferSize, '\0');
    // A failure becomes "", which CreateTemporaryDataFolder turns away before it touches the disk.
    if (!Varnholt::System::GetChewableItemsDirectory(buffer.data(), k_rootBufferSize))
        return std::string();
    return std::string(buffer.data());
}

// Only separators are interchangeable: '/' matches '\', while 'A' and 'a' differ, which is the
// difference the case check looks for.
bool SeparatorsOrSame(char a, char b)
{
    const bool aSeparator = a == '/' || a == '\\';
    const bool bSeparator = b == '/' || b == '\\';
    return aSeparator ? bSeparator : a == b;
}

// The case check's answer: the tail of resolved that spells name, when it
// spells it otherwise; "" when both agree or cannot be compared.
std::string DifferentSpelling(const std::string& name, const std::string& resolved)
{
    // Without this test the unsigned subtraction below would wrap and substr would throw.
    if (resolved.size() < name.size())
        return std::string();
    // For name "Pages/main.xml" and resolved "/app/pages/main.xml" the tail starts at 19 - 14 = 5
    // and is "pages/main.xml"; 'P' against 'p' then returns that whole tail.
    const std::string tail = resolved.substr(resolved.size() - name.size());
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!SeparatorsOrSame(name[i], tail[i]))
            return tail;
    return std::string();
}

std::string ResolvedPath(const std::string& found)
{
    const std::string native = Varnholt::File::NativePath(ToSlashPath(found).c_str());
    // Given a null buffer, realpath allocates the result itself, so it is copied and then released
    // with free. It returns null on failure, and the "" passed on makes the case check end
    // quietly.
    char* resolved = ::realpath(native.c_str(), nullptr);
    if (!resolved)
        return std::string();
    std::string path(resolved);
    std::free(resolved);
    return path;
}

bool IsLocated(QFileArchive archive, const std::string& member)
{
    return QFileLocateFile(archive, member.c_str(), 0, nullptr) != 0;
}

} // namespace

namespace Engine
{

std::string CreateTemporaryDataFolder(const std::string& root, MicrosecondClock clock)
{
    if (root.empty() || !clock)
        return std::string();
    const std::string folder = InternalFolder(root);
    for (int attempt = 0; attempt < k_folderNameTries; ++attempt)
    {
        // The cast keeps the low 32 bits: a clock value of 0x123456789 gives a name ending in
        // "23456789". Reading the clock inside the loop is what gives the next attempt a new name.
        const auto stamp = static_cast<std::uint32_t>(clock());
        const std::string path =
            folder + FormatString("Varnholt Installer Temporary Data - %08x", static_cast<unsigned>(stamp)) + "\\";
        // The root is a real folder of ours, so its native form is the
        // path itself; mkdir fails on anything already there, links included.
        const std::string native = StripTrailingSeparators(ToSlashPath(path));
        if (::mkdir(native.c_str(), 0700) == 0)
            return path;
        // Only a taken name is worth another try; a missing root or a lack of permission would
        // defeat the next name as well.
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

std::string GetTemporaryDataFolder()
{
    // The language runs this initialisation once and makes concurrent callers wait for it, so two
    // threads cannot make two folders. A failure is kept too and is not retried.
    static const std::string s_folder = CreateTemporaryDataFolder(TemporaryRoot(), Varnholt::Time::GetMicroseconds);
    return s_folder;
}

std::string FindDataFileIn(const DataFolders& folders, const char* name)
{
    const std::string relative = name ? name : "";
    // The folder texts are joined as they are, so they must bring their own trailing separator:
    // "/app/" with language "en" and name "a.xml" gives "/app/en/a.xml", then "/app/a.xml".
    const std::string candidates[] = {
        folders.application + folders.language + "/" + relative,
        folders.application + relative,
        folders.temporary + folders.language + "/" + relative,
        folders.temporary + relative,
    };
    for (const std::string& candidate : candidates)
    {
        if (!Varnholt::File::IsPlainFile(candidate.c_str()))
            continue;
        // The name as requested is passed, not the candidate, so the spelling of the folders in
        // front of it is not compared.
        CheckFilenameCase(relative.c_str(), candidate);
        return ToSlashPath(candidate);
    }
    return relative;
}

std::string FindDataFile(const char* name)
{
    // Filling this in makes the temporary folder if no earlier call did, even when the file then
    // turns up beside the application.
    DataFolders folders{InstallerGetApplicationDirectory(), GetTemporaryDataFolder(), ::InstallerGetLanguage()};
    return FindDataFileIn(folders, name);
}

void CheckFilenameCase(const char* name, const std::string& found)
{
    if (g_skipCaseWarnings.load(std::memory_order_acquire) || !name)
        return;
    const std::string resolved = ResolvedPath(found);
    if (resolved.empty())
        return;
    const std::string onDisk = DifferentSpelling(name, resolved);
    if (onDisk.empty())
        return;
    const InstallerStatus warning(
        WARNING, FormatString("A problem with filename case has been detected. The data references a file named "
                              "\"%s\", but the actual filename is \"%s\".",
                              name, ToBackslashPath(onDisk).c_str()));
    const std::vector<InstallerStatus> list{warning};
    const std::int32_t answer = ::ShowMessages(list, LocalizedFormat("{UnableToLoadData}").c_str(),
                                               LocalizedFormat("{OK}").c_str(), "Skip Warnings", 1);
    // Any other answer leaves the check on, so the next mismatch asks again. The release store
    // pairs with the acquire load at the top.
    if (answer == 2)
        g_skipCaseWarnings.store(true, std::memory_order_release);
}

void ResetFilenameCaseCheck() { g_skipCaseWarnings.store(false, std::memory_order_release); }

std::string FindDataFileInArchive(QFileArchive archive, const char* name)
{
    const std::string file = name ? name : "";
    const std::string language = ::InstallerGetLanguage();
    std::string base = "InstallCD";
    // Each definition is tested before it is substituted, so an undefined one shortens the path.
    // Without LocCode, localised equals base and the first two candidates lie directly in base's
    // Unpack folder.
    if (InstallerProductDefs.Contains("ProductCode"))
        base = InstallerProductDefs.Substitute("InstallCD\\{ProductCode}");
    std::string localised = base;
    if (InstallerProductDefs.Contains("LocCode"))
        localised = base + "\\" + InstallerProductDefs.Substitute("{LocCode}");
    const std::string global = base + "\\Global";
    // Order decides which copy wins. With ProductCode "P", LocCode "L" and language "en", "a.xml"
    // is tried first as "InstallCD\P\L\Unpack\en\a.xml" and last as "InstallCD\P\a.xml".
    const std::string candidates[] = {
        localised + "\\Unpack\\" + language + "\\" + file,
        localised + "\\Unpack\\" + file,
        global + "\\Unpack\\" + language + "\\" + file,
        global + "\\Unpack\\" + file,
        base + "\\" + file,
    };
    for (const std::string& candidate : candidates)
        if (IsLocated(archive, candidate))
            return candidate;
    return std::string();
}

} // namespace Engine
