/*
 * Path tests, stored paths, folder-tree work and disk checks for the installer, on top of the File
 * layer. Stored paths are tried as an alias record first and as plain text second, then brought to
 * the form with backslashes. MoveFolderTree and DeleteFilesByExtension both rest on
 * ListFolderTree, whose lists name a folder before the folders inside it; creating walks them
 * forward and removing walks them backward. Folder arguments that become text prefixes need their
 * trailing separator, which most functions here add themselves.
 */
#include "FileUtilities.h"

#include <cstring>

#include "Platform/AliasRecord.h"
#include "Platform/FileModes.h"
#include "Seams/Registry.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/File/PosixFileLayer.h"

namespace File = Varnholt::File;

namespace
{

// Stored paths longer than this are refused, never cut.
constexpr std::uint32_t k_storedPathLimit = 1024;
// Depth of the folder trees MoveFolderTree handles.
constexpr std::int32_t k_moveDepth = 15;
// Attempts at a free random aside name before the move is left to fail.
constexpr std::uint32_t k_asideAttempts = 64;

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    return ToUpperCase(text.substr(0, prefix.size())) == ToUpperCase(prefix);
}

// The text after the last '.' of the last component; "" when there is none.
std::string GetExtension(const std::string& path)
{
    // A dot in a parent folder does not count: "a.b\file" has its last dot before the start of
    // "file" and yields "".
    std::size_t start = path.find_last_of("\\/");
    start = start == std::string::npos ? 0 : start + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start)
        return std::string();
    return path.substr(dot + 1);
}

// --- Stored paths

// Step 1: the alias record of a binary value.
std::string ReadStoredAlias(const char* key, const char* valueName, std::uint32_t flags)
{
    std::uint32_t count = 0;
    // The first call passes no buffer and only learns the size; a missing or empty value ends
    // here.
    if (!QRegLoadData(key, valueName, flags, nullptr, 0, &count) || count == 0)
        return std::string();
    // A value larger than any record cannot be one; it is not read at all.
    if (count > Varnholt::Platform::k_aliasRecordHeaderSize + Varnholt::Platform::k_aliasRecordMaximumPath)
        return std::string();
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t read = 0;
    // The value may change between the two calls, so a size other than the one announced is
    // refused rather than half used.
    if (!QRegLoadData(key, valueName, flags, bytes.data(), count, &read) || read != count)
        return std::string();
    std::string path;
    if (!Varnholt::Platform::ResolveAliasRecord(bytes.data(), count, path))
        return std::string();
    return ToBackslashPath(path);
}

// Step 2: a text value naming something that exists. The buffer is one byte
// larger than the limit, so a text that would have been cut is told apart.
std::string ReadStoredText(const char* key, const char* valueName, std::uint32_t flags)
{
    char buffer[k_storedPathLimit + 1] = {};
    if (!QRegLoadString(key, valueName, flags, buffer, sizeof(buffer)))
        return std::string();
    const std::size_t length = strnlen(buffer, sizeof(buffer));
    // A text of 1023 bytes passes and one of 1024 is refused. strnlen stays inside the buffer even
    // if no null character was stored.
    if (length == 0 || length >= k_storedPathLimit)
        return std::string();
    if (File::Exists(buffer) == File::missing)
        return std::string();
    return ToBackslashPath(std::string(buffer, length));
}

// Step 4: a stored install path may name the application bundle.
std::string FolderOfInstallPath(const std::string& path)
{
    const std::string stripped = StripTrailingSeparators(path);
    // The separator must be stripped before the extension is read: "X\Foo.app\" becomes
    // "X\Foo.app" and gives the folder "X\". Letter case is ignored, and other paths just get
    // their trailing '\'.
    if (ToUpperCase(GetExtension(stripped)) == "APP")
        return EnsureTrailingChar(GetFolderPart(stripped), '\\');
    return EnsureTrailingChar(stripped, '\\');
}

// --- Folder trees

struct Listing
{
    std::string folder; // with its trailing '\'
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool CollectEntry(File::DirectoryEntry* entry)
{
    // The enumeration passes back the Listing that ListFolderTree handed to it. The names come
    // without a folder, so it is put in front here.
    auto* listing = static_cast<Listing*>(entry->userData);
    std::string path = listing->folder + entry->name;
    if (entry->isDirectory != 0)
        listing->folders.push_back(std::move(path));
    else
        listing->files.push_back(std::move(path));
    // True asks for the next entry.
    return true;
}

// The path below the source folder, placed below the destination folder.
std::string Retarget(const std::string& path, const std::string& source, const std::string& destination)
{
    // The source must be the leading text of the path, and both folders must end in a separator:
    // "S\a\b" from "S\" to "D\" becomes "D\a\b".
    VARNHOLT_ASSERT(source.length() <= path.length());
    return destination + path.substr(source.length());
}

// A name beside the kept file that nothing holds yet: "<name>.old", else
// "<name>.<random>.old".
std::string AsideName(const std::string& target)
{
    std::string aside = target + ".old";
    // The plain ".old" name is tested first; a random one is made only when the name tested is
    // taken. The limit keeps the loop finite.
    for (std::uint32_t attempt = 0; attempt < k_asideAttempts && File::Exists(aside.c_str()) != File::missing;
         ++attempt)
        aside = FormatString("%s.%08x.old", target.c_str(), NextRandom32());
    return aside;
}

// Moves one file of the tree. A clash with keepExisting keeps both files:
// the destination's stays, the source's goes beside it.
InstallerStatus MoveTreeFile(const std::string& file, const std::string& target, bool keepExisting)
{
    // Without keepExisting this test is skipped and the plain move below decides what happens to a
    // file already there.
    if (keepExisting && File::Exists(target.c_str()) != File::missing)
    {
        const std::string aside = AsideName(target);
        if (!File::Move(file.c_str(), aside.c_str()))
            return InstallerStatus(WARNING,
                                   FormatLocalized("{CouldntCreateFile%s}", ToSlashPath(aside).c_str()));
        return InstallerStatus();
    }
    if (!File::Move(file.c_str(), target.c_str()))
        return InstallerStatus(WARNING, FormatLocalized("{CouldntCreateFile%s}", ToSlashPath(target).c_str()));
    return InstallerStatus();
}

// Removes the listed folders innermost first; folders that still hold
// something stay.
void RemoveEmptyFolders(const std::vector<std::string>& folders)
{
    // The lists name parents first, so walking backward empties a parent before its turn: for "a",
    // "a\b" the inner folder goes first, and "a" may then be empty as well.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (File::IsDirectoryEmpty(folder->c_str()))
            File::RemoveDirectory(folder->c_str());
}

} // namespace

std::string DescribeLocation(QFileArchive archive)
{
    // A null archive stands for no particular place, which differs from an archive whose name
    // cannot be read.
    if (!archive)
        return "<any>";
    char name[1024];
    if (!QFileGetArchiveName(archive, name, sizeof(name)))
        return "<unknown>";
    return name;
}

std::string GetFolderPart(const std::string& path)
{
    const std::size_t last = path.find_last_of("\\/");
    if (last == std::string::npos)
        return std::string();
    // The last separator is kept: "a/b/c" gives "a\b\", and a path that already ends in a
    // separator comes back whole.
    return ToBackslashPath(path.substr(0, last + 1));
}

// Finds the nearest folder that exists, for questions about a path not created yet. For "/a/b/c"
// with just "/a" on disk it tries "/a/b/" and then returns "/a/".
std::string FindExistingPrefix(const std::string& path)
{
    if (File::IsDirectory(path.c_str()))
        return path;
    const std::uint32_t rootLength = File::GetRootLength(path.c_str());
    // Each prefix that ends just after a separator, longest first.
    for (std::size_t i = path.size(); i-- > 0;)
    {
        // A separator at the very end is passed over, since that prefix is the whole path tested
        // above.
        if (!IsSeparator(path[i]) || i + 1 == path.size())
            continue;
        if (i + 1 <= rootLength)
            break;
        const std::string prefix = path.substr(0, i + 1);
        if (File::IsDirectory(prefix.c_str()))
            return prefix;
    }
    // Nothing below the root exists, so the root itself is returned, without a test; it is empty
    // for a path that has no root.
    return path.substr(0, rootLength);
}

bool IsPathInFolder(const std::string& path, const std::string& folder, bool strict)
{
    if (folder.empty())
        return false;
    // The added separator keeps "A\BC" from counting as inside "A\B". The comparison is plain
    // text, so the path must use the same separators as the folder.
    const std::string prefix = EnsureTrailingChar(folder, '\\');
    // Strict leaves out the folder itself: for folder "A\B" the path "A\B\" is inside only when
    // strict is false. "A\B" without the separator is too short either way.
    if (strict && path.size() <= prefix.size())
        return false;
    return StartsWithIgnoringAsciiCase(path, prefix);
}

bool IsPathInSystemFolder(const std::string& path)
{
    return IsPathInFolder(path, InstallerGetSystemFolder(), false);
}

void AdjustStoredPath(std::string&)
{
}

std::string ReadStoredPath(const char* key, const char* valueName, std::uint32_t flags)
{
    // The alias comes first and the text is read only when it gives nothing. Failure of both is
    // reported as an empty path.
    std::string path = ReadStoredAlias(key, valueName, flags);
    if (path.empty())
        path = ReadStoredText(key, valueName, flags);
    if (path.empty())
        return path;
    // Folders leave here with a trailing '\' and files without one, so callers can append names to
    // a folder directly.
    if (File::IsDirectory(path.c_str()))
        path = EnsureTrailingChar(path, '\\');
    if (valueName != nullptr && std::strcmp(valueName, "InstallPath") == 0)
        path = FolderOfInstallPath(path);
    return path;
}

std::string ReadStoredPathFromKeySpec(const char* keyAndValue, std::uint32_t flags)
{
    // A null is turned into empty text first, as a std::string cannot be built from a null
    // pointer. The '/' parts key from value name, so the key itself must use backslashes.
    const std::string text = keyAndValue != nullptr ? keyAndValue : "";
    const std::string key = GetField(text, '/', 0);
    const std::string valueName = GetField(text, '/', 1);
    return ReadStoredPath(key.c_str(), valueName.c_str(), flags);
}

bool NeedsExpansionLocaleData(const std::string& folder, const std::string& locale)
{
    // The folder is put directly in front of "Data", so it has to end in a separator already.
    const std::string localeFolder = FormatString("%sData\\%s", folder.c_str(), locale.c_str());
    if (!File::IsDirectory(localeFolder.c_str()))
        return false;
    const std::string expansion = FormatString("%sData\\expansion.KRV", folder.c_str());
    if (!File::IsPlainFile(expansion.c_str()))
        return false;
    const std::string localeArchive =
        FormatString("%s\\expansion-locale-%s.KRV", localeFolder.c_str(), locale.c_str());
    // True means the locale folder and the expansion archive are there but the expansion's archive
    // for this locale is not. Missing either of the first two ends above with false.
    return !File::IsPlainFile(localeArchive.c_str());
}

// Appends to both lists without clearing them. Each level adds its folders before going deeper,
// which gives the parent-first order the callers rely on. A false return leaves what was found so
// far in the lists.
bool ListFolderTree(const std::string& folder, std::vector<std::string>& files,
                    std::vector<std::string>& folders, std::int32_t depth)
{
    // Each level uses up one: with depth 1 the folder itself is listed, and a single subfolder,
    // even an empty one, makes the result false.
    if (depth < 1)
        return false;
    Listing listing;
    listing.folder = EnsureTrailingChar(folder, '\\');
    // Links are reported as files, so a link to a folder is never entered.
    if (!File::Enumerate(listing.folder.c_str(), &listing, CollectEntry, true))
        return false;
    files.insert(files.end(), listing.files.begin(), listing.files.end());
    folders.insert(folders.end(), listing.folders.begin(), listing.folders.end());
    for (const std::string& subfolder : listing.folders)
        if (!ListFolderTree(subfolder, files, folders, depth - 1))
            return false;
    return true;
}

InstallerStatus MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting)
{
    const std::string from = EnsureTrailingChar(source, '\\');
    const std::string to = EnsureTrailingChar(destination, '\\');
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The tree is listed whole before anything moves, so one that is too deep or cannot be read
    // fails with the source untouched. With k_moveDepth at 15, up to 14 levels of subfolders fit.
    if (!ListFolderTree(from, files, folders, k_moveDepth))
        return InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFolder%s}", ToSlashPath(to).c_str()));

    InstallerStatus status;
    // Parents come first in the list, so each target's parent has had its turn. A folder that
    // cannot be made is a warning, and the moves are still attempted.
    for (const std::string& folder : folders)
    {
        const std::string target = Retarget(folder, from, to);
        if (!File::IsDirectory(target.c_str()) && !File::CreateDirectory(target.c_str(), false))
            status.Combine(InstallerStatus(
                WARNING, FormatLocalized("{CouldntCreateFolder%s}", ToSlashPath(target).c_str())));
    }
    for (const std::string& file : files)
        status.Combine(MoveTreeFile(file, Retarget(file, from, to), keepExisting));

    // Files that could not be moved keep their folders, and the source folder itself goes only
    // when nothing is left in it.
    RemoveEmptyFolders(folders);
    if (File::IsDirectoryEmpty(from.c_str()))
        File::RemoveDirectory(from.c_str());
    return status;
}

InstallerStatus DeleteFilesByExtension(const std::string& folder, const std::string& extension, std::int32_t depth)
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // A listing cut short by the depth is still used as far as it went.
    ListFolderTree(folder, files, folders, depth);
    for (const std::string& file : files)
        if (GetExtension(file) == extension)
            File::Delete(file.c_str());
    // This also removes subfolders that were empty before the call. The folder passed in is not in
    // the list and stays.
    RemoveEmptyFolders(folders);
    return InstallerStatus();
}

InstallerStatus CheckFreeSpace(const std::string& path, const char* label, const char* format, std::uint64_t needed)
{
    // The target may not exist yet, so the space is measured at its nearest existing folder.
    const std::string existing = FindExistingPrefix(ToSlashPath(path));
    const std::uint64_t available = File::GetFreeSpace(existing.c_str());
    if (available >= needed)
        return InstallerStatus();
    // The format takes three texts in this order: label, available size, needed size. Exactly
    // enough space has already passed above.
    return InstallerStatus(ERROR, FormatLocalized(format, label != nullptr ? label : "",
                                                  FormatSizeText(available, false).c_str(),
                                                  FormatSizeText(needed, false).c_str()));
}

bool CopyFileModes(const std::string& existingPath, const std::string& workingPath)
{
    // The mode copy works on native paths, so both are converted first; the permissions go from
    // the existing file to the working one.
    const std::string existing = File::NativePath(existingPath.c_str());
    const std::string working = File::NativePath(workingPath.c_str());
    return Varnholt::Platform::CopyModes(existing.c_str(), working.c_str());
}
