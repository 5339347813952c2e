/*
 * Opens and closes a disc block by setting and clearing the source folder in the global installer
 * state. In Execute, the start operation tries a disc search, then the installer's folder, then a
 * prompt, and stops at the first that answers; Preload skips the search. The end operation undoes
 * the effect of whichever one answered. Both phases of the start refuse to run while a source
 * folder is set, so blocks cannot nest, and the end operation has to run before the next block
 * starts.
 */
#include "FileOperations/DiscRequests.h"

#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace
{

const AttributeParser<RequestCD>& RequestCDAttributes()
{
    static const AttributeParser<RequestCD> table{
        {"name", &RequestCD::SetName},
        {"with_title", &RequestCD::SetTitle},
        {"with_file", &RequestCD::SetCheckFile},
    };
    return table;
}

// The source root string doubles as the flag for an open block, so whatever sets it must also
// clear it.
bool SourceFolderIsSet()
{
    return !g_installerState.GetString(k_sourceRoot).empty();
}

// The disc's root becomes the folder the operations inside the block read
// from.
void UseDisc(const std::string& root, const std::string& title, const std::string& checkFile,
             const std::string& name)
{
    g_installerState.SetString(k_sourceRoot, root);
    g_installerState.SetDiscInfo(title, checkFile, name);
}

} // namespace

InstallerStatus RequestCD::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, RequestCDAttributes());
}

InstallerStatus RequestCD::SetName(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_name);
}

InstallerStatus RequestCD::SetTitle(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_title);
}

InstallerStatus RequestCD::SetCheckFile(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_checkFile);
}

InstallerStatus RequestCD::RefuseInsideSource(const char* tail)
{
    return InstallerStatus(ERROR, FormatLocalized("A <disc> block cannot start while a source folder is set. "
                                                  "{ContactTechSupport} %s",
                                                  tail));
}

// The check file names a file below the disc's root or the installer's
// folder, so it may neither be rooted nor climb out of it.
InstallerStatus RequestCD::Validate()
{
    static const char k_tail[] = "(RequestCD::Validate)";
    // The name is required even though the disc search never uses it: it goes to the prompt and
    // into the disc information.
    if (m_name.empty())
        return InstallerStatus(ERROR, FormatLocalized("CD name left unspecified. {ContactTechSupport} %s", k_tail));
    // One of the two is enough to recognize a disc: a title with no check file passes here and
    // skips the path check below.
    if (m_title.empty() && m_checkFile.empty())
        return InstallerStatus(
            ERROR, FormatLocalized("CD title and check file left unspecified. {ContactTechSupport} %s", k_tail));
    if (!m_checkFile.empty())
        return CheckFileListPath(m_checkFile, false, k_tail);
    return InstallerStatus();
}

InstallerStatus RequestCD::Preload()
{
    if (SourceFolderIsSet())
        return RefuseInsideSource("(RequestCD::Preload)");
    g_installerState.SetString(k_sourceRoot, InstallerGetBootstrapPath());
    return InstallerStatus();
}

InstallerStatus RequestCD::Execute()
{
    if (SourceFolderIsSet())
        return RefuseInsideSource("(RequestCD::Execute)");

    std::string root = InstallerFindDisc(m_title.c_str(), m_checkFile.c_str());
    if (!root.empty()) {
        UseDisc(root, m_title, m_checkFile, m_name);
        return InstallerStatus();
    }

    // A copy of the disc beside the installer serves as well; it is no disc,
    // so no disc information is kept.
    const std::string installerFolder = InstallerGetBootstrapPath();
    // No separator is added in this join, so the installer folder has to end in one.
    const std::string candidate = ToBackslashPath(installerFolder + m_checkFile);
    if (Varnholt::File::IsPlainFile(ToSlashPath(candidate).c_str())) {
        g_installerState.SetString(k_sourceRoot, installerFolder);
        return InstallerStatus();
    }

    // The sound plays only once both silent lookups have failed, just before the prompt.
    InstallerPlaySound(FindDataFile("Audio\\DiscSwap.wav").c_str());
    root = RequestDisc(m_title.c_str(), m_checkFile.c_str(), m_name.c_str());
    if (!root.empty()) {
        UseDisc(root, m_title, m_checkFile, m_name);
        return InstallerStatus();
    }
    // An empty root from the prompt counts as a cancel: the engine is told as well as the caller,
    // and the source folder stays unset.
    InstallerEngine::Cancel();
    return InstallerStatus(CANCEL, FormatLocalized("{InstallCanceled}"));
}

InstallerStatus CloseCD::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseCD>(operation);
}

InstallerStatus CloseCD::Execute()
{
    // Clearing the root is what lets a later disc block pass its check; clearing the disc
    // information does no harm when the installer's folder served and none was kept.
    g_installerState.ClearString(k_sourceRoot);
    g_installerState.ClearDiscInfo();
    return InstallerStatus();
}
