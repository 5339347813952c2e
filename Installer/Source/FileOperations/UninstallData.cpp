/*
 * Writes and merges the XML record of installed files and folders. CreateUninstallData builds a
 * new document from the net changes of g_conflictManager, while UpdateUninstallData streams the
 * earlier record through UninstallXMLUpdater, whose parser callbacks copy, drop or append entries
 * into its own writer. Both register the target in ConflictCheck, write to the pass's working path
 * in Execute and withdraw the file after a fatal status. Entry lines of both come from
 * WriteUninstallEntries, so new and merged records have the same form.
 */
#include "FileOperations/UninstallData.h"

#include <cstring>
#include <utility>

#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace
{

constexpr char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// An attribute value as XML escapes it, with tabs and line ends as
// character references too: a reader turns them into blanks otherwise, and
// a path holding one would come back as another path.
std::string EscapeAttribute(const std::string& value)
{
    // The general escaping must come first. Done afterwards, it would turn the '&' of an inserted
    // "&#9;" into "&amp;#9;", and the reader would get that text instead of a tab.
    const std::string escaped = XMLEscape(value);
    std::string out;
    out.reserve(escaped.size());
    for (const char c : escaped)
    {
        if (c == '\t')
            out += "&#9;";
        else if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

// Every line is built in a growable text, so long paths and texts are
// written whole. A folder's path ends in '/', which tells an uninstaller
// reading the path alone that it names a folder.
std::string EntryLine(const char* element, const std::string& path, const UninstallInfo& uninstall, bool folder)
{
    // The run's paths use backslashes and the record uses slashes: folder "X\Y" is written as
    // path="X/Y/", while a file "X\Y" stays "X/Y".
    std::string shown = ToSlashPath(path);
    if (folder && (shown.empty() || shown.back() != '/'))
        shown += '/';
    return std::string("<") + element + " path=\"" + EscapeAttribute(shown) + "\" " + uninstall.GetXMLAttributes() +
           " />";
}

InstallerStatus WriteEntries(LineWriter& writer, const char* element, const NetChangeList& objects, bool folder)
{
    InstallerStatus status;
    for (const auto& [path, uninstall] : objects)
    {
        // Objects whose uninstall information says they are not recorded are passed over without a
        // message. A failed line does not stop the loop; its level is kept in the combined status.
        if (uninstall.IsRecorded())
            status.Combine(writer.WriteLine(EntryLine(element, path, uninstall, folder)));
    }
    return status;
}

// The uninstall file of both operations: target folder + path, joined so
// that the value stays inside the folder.
InstallerStatus UninstallFilePath(const std::string& path, const char* tail, std::string* full)
{
    return JoinFileListPath(g_installerState.GetString(k_targetRoot), path, tail, full);
}

InstallerStatus ValidatePath(const std::string& path, const char* tail)
{
    // An empty path is refused here because joined to the folder it would name the folder itself.
    if (path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Path not specified. {ContactTechSupport} %s", tail));
    std::string full;
    // The joined path is dropped, as the folder may still change; the later phases join again.
    // Only the status matters here.
    return UninstallFilePath(path, tail, &full);
}

// Shared by both operations, so a new record and an updated one meet conflicts by the same rules.
// The file is registered as not optional.
InstallerStatus RegisterUninstallFile(const std::string& full)
{
    return g_conflictManager.AddFileOrWarn(g_installerState.GetPassIndex(), full,
                                           UninstallInfo(UninstallInfo::k_defer), g_replaceConflictResolution,
                                           false);
}

// A failed write never leaves half a record: the working file goes, and
// the file the pass found stays.
void WithdrawUninstallFile(const std::string& full)
{
    g_conflictManager.WithdrawOutput(g_installerState.GetPassIndex(), full, std::string());
}

// Fixed figures: the size of the record depends on the net changes of the run, which are not
// consulted here.
void SetEstimates(FileOperation& operation)
{
    operation.installDuration = 262144.0f;
    operation.diskSpace = 65536;
}

// One pointer for the whole process. It starts on the real check and the setter puts that back for
// null, so it can be called without a test.
UpdateUninstallData::PlatformCheck g_platformCheck = &InstallerCanUpdateUninstallData;

} // namespace

InstallerStatus WriteUninstallEntries(LineWriter& writer, const NetChangeList& files, const NetChangeList& folders)
{
    InstallerStatus status = WriteEntries(writer, "uninstall_file", files, false);
    status.Combine(WriteEntries(writer, "uninstall_folder", folders, true));
    return status;
}

// ---------------------------------------------------------------------------
// CreateUninstallData

namespace
{

const AttributeParser<CreateUninstallData>& CreateUninstallDataAttributes()
{
    static const AttributeParser<CreateUninstallData> table{
        {"path", &CreateUninstallData::SetPath},
    };
    return table;
}

constexpr char k_createTail[] = "(CreateUninstallData::Validate)";

// The whole document; every status is kept, the highest level winning, and
// writing goes on after a failed write.
InstallerStatus WriteUninstallDocument(LineWriter& writer)
{
    InstallerStatus status = writer.WriteLine(k_declaration);
    // The product name is element text in an attribute and needs escaping like the paths do; an
    // unescaped '&' or quote in it would make the whole record unreadable.
    status.Combine(writer.WriteLine("<uninstall product=\"" +
                                    XMLEscape(InstallerProductData.Substitute("{ProductName}")) + "\">"));
    status.Combine(writer.WriteLine("<localization>"));
    status.Combine(InstallerLocalization.WriteTable(writer));
    status.Combine(writer.WriteLine("</localization>"));

    NetChangeList installedFiles, replacedFiles, deletedFiles, installedFolders, replacedFolders, deletedFolders;
    // The call hands out six lists at once. The deleted ones are not written, since a new record
    // names just what the run leaves behind.
    g_conflictManager.NetChanges(installedFiles, replacedFiles, deletedFiles, installedFolders, replacedFolders,
                                 deletedFolders);
    // Inserting into a map keeps an entry that is already there, so a path in both lists is
    // written once, with the information of the installed one.
    installedFiles.insert(replacedFiles.begin(), replacedFiles.end());
    installedFolders.insert(replacedFolders.begin(), replacedFolders.end());
    status.Combine(WriteUninstallEntries(writer, installedFiles, installedFolders));

    // These lines go out as they are, without escaping, so whoever adds one must supply
    // well-formed XML that may stand directly under the root element.
    for (const std::string& line : g_installerState.GetExtraUninstallLines())
        status.Combine(writer.WriteLine(line));
    status.Combine(writer.WriteLine("</uninstall>"));
    return status;
}

} // namespace

InstallerStatus CreateUninstallData::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, CreateUninstallDataAttributes());
}

InstallerStatus CreateUninstallData::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus CreateUninstallData::Validate()
{
    return ValidatePath(m_path, k_createTail);
}

InstallerStatus CreateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    SetEstimates(*this);
    return InstallerStatus();
}

InstallerStatus CreateUninstallData::ConflictCheck()
{
    std::string full;
    InstallerStatus status = UninstallFilePath(m_path, k_createTail, &full);
    if (status.IsFatal())
        return status;
    // Execute later asks for the working path of this same file and pass, so the registration has
    // to come first.
    return RegisterUninstallFile(full);
}

InstallerStatus CreateUninstallData::Execute()
{
    std::string full;
    InstallerStatus status = UninstallFilePath(m_path, k_createTail, &full);
    if (status.IsFatal())
        return status;
    // The pass's working file, not the target itself. The path is joined anew from the same folder
    // and value that ConflictCheck used.
    const std::string output = g_conflictManager.GetWorkingPath(g_installerState.GetPassIndex(), full);

    LineWriter writer;
    status = writer.OpenAppend(output.c_str());
    if (!status.IsFatal())
    {
        status.Combine(WriteUninstallDocument(writer));
        // Closing can fail too, for instance when buffered text no longer fits on the disk, so its
        // status counts toward keeping the file.
        status.Combine(writer.Close());
    }
    if (status.IsFatal())
    {
        // The writer lets go of the file before it is withdrawn. The result is ignored because the
        // status is already fatal. A mere warning does not come here and keeps the file.
        writer.Close();
        WithdrawUninstallFile(full);
    }
    return status;
}

// ---------------------------------------------------------------------------
// UpdateUninstallData

namespace
{

const AttributeParser<UpdateUninstallData>& UpdateUninstallDataAttributes()
{
    static const AttributeParser<UpdateUninstallData> table{
        {"path", &UpdateUninstallData::SetPath},
    };
    return table;
}

constexpr char k_updateTail[] = "(UpdateUninstallData::Validate)";
// The object type that lets an update go ahead; with any other type ConflictCheck skips the
// operation.
constexpr std::int32_t k_fileThere = 1;

} // namespace

InstallerStatus UpdateUninstallData::Create(FileOperationPointer& operation, const char** attributes)
{
    // Cleared before the platform is asked, so the caller holds no operation when the check
    // refuses. In that case the attributes are not parsed at all.
    operation.reset();
    InstallerStatus platform = g_platformCheck();
    if (platform.IsFatal())
        return platform;
    return CreateAndParse(operation, attributes, UpdateUninstallDataAttributes());
}

void UpdateUninstallData::SetPlatformCheckForTesting(PlatformCheck check)
{
    g_platformCheck = check != nullptr ? check : &InstallerCanUpdateUninstallData;
}

InstallerStatus UpdateUninstallData::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus UpdateUninstallData::Validate()
{
    return ValidatePath(m_path, k_updateTail);
}

InstallerStatus UpdateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    SetEstimates(*this);
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::ConflictCheck()
{
    // Reset on each check, so a repeated check with another target folder does not inherit an
    // earlier skip.
    m_skip = false;
    if (g_installerState.GetString(k_targetRoot).empty())
    {
        m_skip = true;
        return InstallerStatus();
    }
    std::string full;
    InstallerStatus status = UninstallFilePath(m_path, k_updateTail, &full);
    if (status.IsFatal())
        return status;
    // The state before the pass decides, since there has to be an earlier record to merge into.
    // Its absence is no error: the operation is skipped and Execute does nothing.
    if (g_conflictManager.GetObjectTypeBeforePass(g_installerState.GetPassIndex(), full) != k_fileThere)
    {
        m_skip = true;
        return InstallerStatus();
    }
    return RegisterUninstallFile(full);
}

InstallerStatus UpdateUninstallData::Execute()
{
    if (m_skip)
        return InstallerStatus();
    std::string full;
    InstallerStatus status = UninstallFilePath(m_path, k_updateTail, &full);
    if (status.IsFatal())
        return status.LoweredForOptional();
    const std::int32_t pass = g_installerState.GetPassIndex();
    // Two different paths are needed: the record as earlier passes left it is read, and this
    // pass's own copy is written.
    const std::string input = g_conflictManager.GetWorkingPathBeforePass(pass, full);
    const std::string output = g_conflictManager.GetWorkingPath(pass, full);

    UninstallXMLUpdater updater;
    // An uninstall file of a large game is a few megabytes; anything beyond
    // the cap of list files is refused before it is read.
    updater.SetSizeLimit(XMLParser::k_listSizeLimit);
    // Parsing runs the whole merge, as the callbacks fill the writer's buffer. The output is
    // created afterwards, so the order of these two calls keeps a broken record from leaving a
    // partial file.
    status = updater.LoadFromFile(input.c_str());
    if (!status.IsFatal())
    {
        status.Combine(updater.Create(output.c_str()));
        if (!status.IsFatal())
            status.Combine(updater.LineWriter::Close());
    }
    if (status.IsFatal())
    {
        // The old file stays byte for byte: an unreadable record is still
        // the player's only one.
        updater.LineWriter::Close();
        WithdrawUninstallFile(full);
    }
    // Whatever failed is lowered before it is returned, so the level the caller sees can be below
    // the one that led to the withdrawal above.
    return status.LoweredForOptional();
}

// ---------------------------------------------------------------------------
// UninstallXMLUpdater

namespace
{

enum EntryElement : std::int32_t
{
    k_fileEntry = 1,
    k_folderEntry = 2,
};

const KeywordTable& EntryElements()
{
    static const KeywordTable table("uninstall_file", int(k_fileEntry), "uninstall_folder", int(k_folderEntry),
                                    static_cast<const char*>(nullptr));
    return table;
}

// The value of the attribute of that exact name; null when there is none.
const char* FindAttribute(const char** attributes, const char* name)
{
    // Names and values alternate and a null ends the array. The loop also stops at a name without
    // a value, and a null array counts as empty. Names are compared with letter case.
    for (; attributes != nullptr && attributes[0] != nullptr && attributes[1] != nullptr; attributes += 2)
    {
        if (std::strcmp(attributes[0], name) == 0)
            return attributes[1];
    }
    return nullptr;
}

} // namespace

// Takes the changes as they stand at this moment; later ones are not seen. The merge erases paths
// from these lists as it meets them, so an updater serves one document.
UninstallXMLUpdater::UninstallXMLUpdater()
{
    g_conflictManager.NetChanges(m_installedFiles, m_replacedFiles, m_deletedFiles, m_installedFolders,
                                 m_replacedFolders, m_deletedFolders);
}

UninstallXMLUpdater::UninstallXMLUpdater(NetChangeList installedFiles, NetChangeList deletedFiles,
                                         NetChangeList installedFolders, NetChangeList deletedFolders)
    : m_installedFiles(std::move(installedFiles)), m_deletedFiles(std::move(deletedFiles)),
      m_installedFolders(std::move(installedFolders)), m_deletedFolders(std::move(deletedFolders))
{
}

InstallerStatus UninstallXMLUpdater::BeginDocument()
{
    // The copy gets the same declaration as a new record, whatever the old file began with.
    return WriteLine(k_declaration);
}

// A start tag is first written without its '>', because only the next event tells whether the
// element is empty. Content closes the tag here, while EndElement finishes an empty one with "
// />".
InstallerStatus UninstallXMLUpdater::ClosePendingTag()
{
    if (!m_pending)
        return InstallerStatus();
    m_pending = false;
    return Write(">");
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    // Done even if this element is then dropped, so a parent whose only child disappears is
    // written as a start and an end tag, not as an empty element.
    InstallerStatus status = ClosePendingTag();

    std::int32_t entry = 0;
    const char* pathValue = FindAttribute(attributes, "path");
    if (EntryElements().Lookup(name, entry) && pathValue != nullptr && *pathValue != '\0')
    {
        // Paths are compared as text with the run's paths, never used on
        // disk. The run names folders without the trailing separator their
        // entries carry.
        std::string path = ToBackslashPath(pathValue);
        // Folder entries read "X/Y/" while the run's lists hold "X\Y", so the separator must go
        // for the lookup to match. A path of one character is left as it is, or a lone separator
        // would become empty.
        if (entry == k_folderEntry && path.size() > 1)
            path = StripTrailingSeparators(path);
        const NetChangeList& deleted = entry == k_fileEntry ? m_deletedFiles : m_deletedFolders;
        // The root element is never dropped: without it the file would not
        // be a document any more.
        if (m_depth > 0 && IsCopied(m_depth) && deleted.count(path) != 0)
            m_skipDepth = static_cast<std::int32_t>(m_depth);
        // Kept or dropped, the run does not add the path a second time.
        (entry == k_fileEntry ? m_installedFiles : m_installedFolders).erase(path);
    }

    if (IsCopied(m_depth))
    {
        std::string tag = std::string("<") + name;
        // The attributes keep their order and number, including unknown ones, and their values are
        // escaped again for the output.
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr && pair[1] != nullptr; pair += 2)
            tag += std::string(" ") + pair[0] + "=\"" + EscapeAttribute(pair[1]) + "\"";
        status.Combine(Write(tag));
        m_pending = true;
    }
    // Counted for dropped elements too, so that EndElement can find its way back to the depth
    // where the skip began.
    ++m_depth;
    return status;
}

// The text belongs to the element one level up, so text inside a dropped entry at depth 1 arrives
// at depth 2 and is left out. Blanks and line ends around a dropped entry are copied.
InstallerStatus UninstallXMLUpdater::CharacterData(const char* data, int length)
{
    if (!IsCopied(m_depth) || length <= 0)
        return InstallerStatus();
    InstallerStatus status = ClosePendingTag();
    // The length is passed on because the parser's text need not end in a null character.
    status.Combine(Write(XMLEscape(std::string(data, static_cast<size_t>(length)))));
    return status;
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name)
{
    // Lowered first, so the depth equals the one StartElement saw for this same element.
    --m_depth;
    InstallerStatus status;
    if (IsCopied(m_depth))
    {
        // The root is closed in long form even when it is empty, because the new entries go before
        // its end tag. What is left in the installed lists are the paths the old record did not
        // name.
        if (m_depth == 0)
        {
            if (m_pending)
            {
                m_pending = false;
                status.Combine(Write(">\r\n"));
            }
            status.Combine(WriteUninstallEntries(*this, m_installedFiles, m_installedFolders));
            status.Combine(Write(std::string("</") + name + ">"));
        }
        else if (m_pending)
        {
            m_pending = false;
            status.Combine(Write(" />"));
        }
        else
            status.Combine(Write(std::string("</") + name + ">"));
    }
    // This is the end of the dropped element itself, not of one inside it, so copying resumes with
    // the next sibling. While nothing is dropped the skip depth is -1, which no depth matches.
    if (static_cast<std::int32_t>(m_depth) == m_skipDepth)
        m_skipDepth = -1;
    return status;
}

InstallerStatus UninstallXMLUpdater::EndDocument()
{
    return InstallerStatus();
}
