/*
 * Turns a list of retired paths and a walk over the install folder into XML lines for the
 * generated file list. WriteDeleteList parses the whole list into a sorted set, then looks up each
 * entry on the disk to choose its delete operation; the archives holding the list must be open by
 * then. WriteLeftoverCleanup starts a recursion in which WalkLeftovers and its callback call each
 * other, handing the state on through a FileWalkContext. Write failures are gathered in
 * InstallerStatus values.
 */
#include "Patcher/DeleteList.h"

#include "KRVWrappers.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/PatchCommands.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <climits>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace Patcher
{

namespace
{

// The install folder itself is walked with depth 15 and each folder entered takes one off, so
// files 15 folders down are still listed, but no folder below those is entered.
constexpr std::int32_t k_leftoverWalkDepth = 15;

// The extension after the last '.' of the last component, "" without one.
std::string LastExtension(const std::string& path)
{
    // Both separators count, and a dot before the last one belongs to a folder: "My.app\Readme"
    // has its dot at 2 and its separator at 6, so it gives "".
    const std::size_t separator = path.find_last_of("\\/");
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return std::string();
    return path.substr(dot + 1);
}

InstallerStatus WriteDeleteHeading(LineWriter& writer)
{
    InstallerStatus result;
    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine(std::string("  ") + k_fileListBanner));
    result.Combine(writer.WriteLine("  <!-- Remove hard disk files -->"));
    result.Combine(writer.WriteLine(std::string("  ") + k_fileListBanner));
    return result;
}

// Reads the delete set from the open archives.
InstallerStatus ReadDeleteSet(DeleteSet& entries)
{
    Varnholt::Memory::ByteBuffer bytes;
    InstallerStatus result = KRVFile::ReadWhole(k_deleteListName, bytes);
    if (result.IsFatal())
        return result;
    result.Combine(ReadDeleteListText(bytes.Data(), bytes.Length(), entries));
    return result;
}


// Only the entry, relative to the install folder, goes into the line; the full path serves the
// lookup on the disk.
InstallerStatus WriteDeleteEntry(LineWriter& writer, const std::string& installPath, const std::string& entry)
{
    const std::string full = installPath + entry;
    const std::uint32_t type = Varnholt::File::Exists(ToSlashPath(full).c_str());
    const std::string path = XMLEscape(entry);
    if (type == Varnholt::File::file)
        return writer.WriteLine("   <delete type=\"file\" path=\"" + path + "\" />");
    // An entry that is neither a file nor a folder, such as one already gone, writes nothing and
    // counts as success.
    if (type != Varnholt::File::directory)
        return InstallerStatus(SUCCESS);
    // Without the stripping, "Game.app\" would end in an empty component, yield no extension and
    // be taken for an ordinary folder.
    if (::strcasecmp(LastExtension(StripTrailingSeparators(full)).c_str(), "app") == 0)
        return writer.WriteLine("   <delete type=\"recursive_folder\" path=\"" + path + "\" />");
    return writer.WriteLine("   <delete type=\"folder\" path=\"" + path + "\" optional=\"1\" />");
}

// ---------------------------------------------------------------------------
// The left-over walk

struct FileWalkContext
{
    // Borrowed, like the result: nested contexts copy both pointers, so the whole walk shares one
    // writer and one status.
    LineWriter* writer;
    // The status of the walk's own writes: a delete line lost on the way
    // must fail the section like any other line.
    InstallerStatus* result;
    // The folder being walked, in internal form without a trailing '\'
    // (absolute), and the same folder relative to the install folder.
    std::string folder;
    std::string relativeFolder;
    // How many more levels may be entered below this folder; at 0 its files are still listed.
    std::int32_t depth;
};

// Declared ahead because it and WalkLeftovers call each other.
bool WriteLeftoverDeleteLine(Varnholt::File::DirectoryEntry* entry);

// The const_cast only fits the callback's user data pointer; the callback turns it back into a
// const context and changes no member.
void WalkLeftovers(const FileWalkContext& context)
{
    // Links are reported as files, never followed, so the walk stays in the
    // game folder and cannot loop.
    Varnholt::File::Enumerate(ToSlashPath(context.folder).c_str(), const_cast<FileWalkContext*>(&context),
                              WriteLeftoverDeleteLine, true);
}

bool IsSymbolicLink(const char* directory, const char* name)
{
    const std::string native = std::string(directory) + "/" + name;
    struct stat status;
    // lstat looks at the link itself where stat would follow it. A failed call counts as a link,
    // so a file that cannot be examined gets no delete line.
    return ::lstat(native.c_str(), &status) != 0 || S_ISLNK(status.st_mode);
}

bool WriteLeftoverDeleteLine(Varnholt::File::DirectoryEntry* entry)
{
    const FileWalkContext& context = *static_cast<const FileWalkContext*>(entry->userData);
    const std::string name = entry->name;
    // The document could not carry such a name, or the reader would rewrite
    // it; a path the file system cannot hold is skipped rather than cut.
    const std::string full = context.folder + "\\" + name;
    // PATH_MAX includes the terminating null, so a path of exactly that many characters is already
    // too long.
    if (!IsPatchText(name) || full.size() >= PATH_MAX)
        return true;
    const std::string relative = context.relativeFolder.empty() ? name : context.relativeFolder + "\\" + name;
    // Folders are dealt with before the name test, so a folder called "x.Temporary" is walked like
    // any other and not deleted itself.
    if (entry->isDirectory != 0)
    {
        if (context.depth > 0)
            WalkLeftovers(FileWalkContext{context.writer, context.result, full, relative, context.depth - 1});
        return true;
    }
    // The name is tested first, so lstat runs only for the few files that match.
    if (!IsLeftoverTemporaryFileName(name) || IsSymbolicLink(entry->directory, entry->name))
        return true;
    Varnholt::File::FileInfo info{};
    // The size is printed in the line's trailing comment; a file whose details cannot be read is
    // left out altogether.
    if (!Varnholt::File::GetFileInfo(ToSlashPath(full).c_str(), &info))
        return true;
    // The relative path is handed on but prints nothing (%.0s).
    const std::string line =
        FormatString("   <delete path=\"%s\" /><!-- %.0s %u -->", XMLEscape(ToBackslashPath(full)).c_str(),
                     ToBackslashPath(relative).c_str(), static_cast<std::uint32_t>(info.size));
    context.result->Combine(context.writer->WriteLine(line));
    return true;
}

// The delete of "Cache\ZDB" stands before the lines that create the locale folders inside it; the
// other way round, the new folders would be listed for removal.
InstallerStatus WriteZDBCleanup(LineWriter& writer, const LocaleList& installedLocales)
{
    InstallerStatus result;
    result.Combine(writer.WriteLine("  <!-- cleaning up ZDBs -->"));
    result.Combine(writer.WriteLine("  <target location=\"user\">"));
    result.Combine(writer.WriteLine(
        "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />"));
    result.Combine(writer.WriteLine("    <delete type=\"recursive_folder\" path=\"Cache\\ZDB\" optional=\"1\" />"));
    // Slots are filled from the front: the first empty one ends the list, and a full list ends at
    // k_slotCount.
    for (std::int32_t slot = 0; slot < LocaleList::k_slotCount && installedLocales.slots[slot][0] != 0; ++slot)
    {
        // At most four characters are read, so a code such as "enUS" is taken whole even without a
        // terminator behind it.
        const std::string code(installedLocales.slots[slot], strnlen(installedLocales.slots[slot], 4));
        if (code == "base")
            continue;
        result.Combine(
            writer.WriteLine("    <create_folder path=\"Cache\\ZDB\\" + code + "\" uninstall=\"recursive\" />"));
        result.Combine(writer.WriteLine("    <delete type=\"recursive_folder\" path=\"Data\\" + code +
                                        "\\ZDB\" optional=\"1\" />"));
    }
    result.Combine(writer.WriteLine("  </target>"));
    return result;
}

} // namespace

// The set treats two names as equal when neither is less, which is how "data\A.krv" is dropped
// once "Data\a.krv" is in.
bool IgnoringCaseLess::operator()(const std::string& a, const std::string& b) const
{
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

InstallerStatus ReadDeleteListText(const void* text, std::uint32_t size, DeleteSet& entries)
{
    LineReader reader;
    InstallerStatus result = reader.Begin(text, size);
    std::uint32_t number = 0;
    while (!result.IsFatal() && !reader.IsAtEnd())
    {
        // Counted before short lines are skipped, so the number in the error is the line's real
        // position in the text.
        ++number;
        const std::string line = reader.ReadLine();
        if (line.size() <= 1)
            continue;
        // Checked before the insert, so no path that breaks the rule reaches the code that writes
        // delete operations.
        if (!IsContainedPatchPath(line))
            return InvalidPatchPathStatus(number, k_deleteListName, "(WriteDeleteList)");
        entries.insert(line);
    }
    return result;
}

// Only the last extension counts: "a.temporary" matches, while "a.Temporary.bak" and a plain
// "Temporary" do not.
bool IsLeftoverTemporaryFileName(const std::string& name)
{
    return ::strcasecmp(LastExtension(name).c_str(), "Temporary") == 0;
}

InstallerStatus WriteDeleteList(LineWriter& writer, const std::string& installPath)
{
    InstallerStatus result = WriteDeleteHeading(writer);
    DeleteSet entries;
    // The list is read to its end before any operation is written, so a bad entry on the last line
    // still means no deletes at all.
    result.Combine(ReadDeleteSet(entries));
    if (result.IsFatal())
        return result;

    result.Combine(writer.WriteLine("  <!-- handle delete list -->"));
    result.Combine(writer.WriteLine("  <target location=\"user\">"));
    for (const std::string& entry : entries)
        result.Combine(WriteDeleteEntry(writer, installPath, entry));
    result.Combine(writer.WriteLine("  </target>"));
    return result;
}

InstallerStatus WriteLeftoverCleanup(LineWriter& writer, const std::string& installPath,
                                     const LocaleList& installedLocales)
{
    InstallerStatus result;
    if (Varnholt::File::IsDirectory(ToSlashPath(installPath).c_str()))
    {
        result.Combine(writer.WriteLine("  <!-- deleting left-over temporary files -->"));
        // The lines in this target carry absolute paths, unlike the relative ones in the "user"
        // targets.
        result.Combine(writer.WriteLine("  <target location=\"root\">"));
        // The walk returns nothing; its write failures arrive through the pointer to result. The
        // trailing separator is stripped because the callback adds its own before each name.
        WalkLeftovers(FileWalkContext{&writer, &result, StripTrailingSeparators(installPath), std::string(),
                                      k_leftoverWalkDepth});
        result.Combine(writer.WriteLine("  </target>"));
    }
    result.Combine(WriteZDBCleanup(writer, installedLocales));
    return result;
}

} // namespace Patcher
