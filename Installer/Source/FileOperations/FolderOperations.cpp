#include "FileOperations/FolderOperations.h"

#include <cstdint>

#include "ConflictManager.h"
#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "KeywordTable.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace
{

// The types of objects the conflict manager answers after a pass.
constexpr std::int32_t k_fileThere = 1;
constexpr std::int32_t k_folderThere = 2;

// The path a delete names: the folder and the value joined with the file
// list's path rule, and never a file-system root, which would take the
// whole disk with it, nor the folder itself (a value of only "." parts),
// which would take the whole game folder as an empty path would.
InstallerStatus JoinDeletePath(const std::string& folder, const std::string& value, std::string* full)
{
    static const char k_tail[] = "(DeleteFile::Validate)";
    std::string joined;
    InstallerStatus status = JoinFileListPath(folder, value, k_tail, &joined);
    if (status.IsFatal())
        return status;
    const std::string named = StripTrailingSeparators(joined);
    if (named.empty() || named == StripTrailingSeparators(ToBackslashPath(folder)))
        return InstallerStatus(ERROR, FormatLocalized("Invalid path \"%s\" in the installer file list. "
                                                      "{ContactTechSupport} %s",
                                                      ToSlashPath(value).c_str(), k_tail));
    *full = joined;
    return status;
}

} // namespace

// ---------------------------------------------------------------------------
// CreateFolder

namespace
{

const AttributeParser<CreateFolder>& CreateFolderAttributes()
{
    static const AttributeParser<CreateFolder> table{
        {"path", &CreateFolder::SetPath},
        {"conflict", &CreateFolder::SetConflict},
        {"uninstall", &CreateFolder::SetUninstall},
        {"option_message", &CreateFolder::SetOptionMessage},
    };
    return table;
}

} // namespace

InstallerStatus CreateFolder::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, CreateFolderAttributes());
}

InstallerStatus CreateFolder::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus CreateFolder::SetConflict(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { return m_conflict.Parse(text); });
}

InstallerStatus CreateFolder::SetUninstall(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { return m_uninstall.SetUninstallType(text); });
}

InstallerStatus CreateFolder::SetOptionMessage(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { m_uninstall.SetOptionMessage(text); });
}

InstallerStatus CreateFolder::FullPath(std::string* full) const
{
    return JoinFileListPath(g_installerState.GetString(k_targetRoot), m_path, "(CreateFolder::Validate)", full);
}

// The target folder may still be empty here (the install folder is chosen
// later); the conflict check joins the path again to the folder it gets.
InstallerStatus CreateFolder::Validate()
{
    std::string full;
    InstallerStatus status = FullPath(&full);
    if (status.IsFatal())
        return status;
    return m_uninstall.ValidateForFolder();
}

InstallerStatus CreateFolder::ConflictCheck()
{
    std::string full;
    InstallerStatus status = FullPath(&full);
    if (status.IsFatal())
        return status;
    return g_conflictManager.AddFolderOrWarn(g_installerState.GetPassIndex(), full, m_uninstall, m_conflict, false);
}

// ---------------------------------------------------------------------------
// DeleteFile

namespace
{

const AttributeParser<DeleteFile>& DeleteFileAttributes()
{
    static const AttributeParser<DeleteFile> table{
        {"type", &DeleteFile::SetType},
        {"path", &DeleteFile::SetPath},
        {"warning", &DeleteFile::SetWarning},
        {"optional", &DeleteFile::SetOptional},
        {"__use_source_path__", &DeleteFile::SetUseSourcePath},
    };
    return table;
}

const KeywordTable& DeleteTypes()
{
    static const KeywordTable table("file", int(DeleteFile::k_file), "folder", int(DeleteFile::k_folder),
                                    "recursive_folder", int(DeleteFile::k_recursiveFolder),
                                    static_cast<const char*>(nullptr));
    return table;
}

} // namespace

InstallerStatus DeleteFile::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, DeleteFileAttributes());
}

InstallerStatus DeleteFile::SetType(const char* value)
{
    std::int32_t type = 0;
    if (value == nullptr || !DeleteTypes().Lookup(value, type))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized delete type \"%s\". (DeleteFile::SetType)",
                                                      value != nullptr ? value : ""));
    m_type = type;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus DeleteFile::SetWarning(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { m_warning = InstallerStatus(WARNING, text); });
}

InstallerStatus DeleteFile::SetOptional(const char* value)
{
    return StoreExpandedFlag(value, m_optional);
}

InstallerStatus DeleteFile::SetUseSourcePath(const char* value)
{
    return StoreExpandedFlag(value, m_useSourcePath);
}

const std::string& DeleteFile::BaseFolder() const
{
    return g_installerState.GetString(m_useSourcePath ? k_sourceRoot : k_targetRoot);
}

// An empty path is refused for every type: for a folder it would name the
// target (or source) folder itself, and a symbol that expands to nothing
// would delete the whole game folder or the user's data folder. The folder
// may still be empty here (the install folder is chosen later); the
// conflict check joins the path again to the folder it gets.
InstallerStatus DeleteFile::Validate()
{
    if (m_path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Path not specified. {ContactTechSupport} "
                                                      "(DeleteFile::Validate)"));
    std::string full;
    return JoinDeletePath(BaseFolder(), m_path, &full);
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration()
{
    diskSpace = 0;
    installDuration = 1024.0f;
    return InstallerStatus();
}

InstallerStatus DeleteFile::ConflictCheck()
{
    std::string full;
    InstallerStatus status = JoinDeletePath(BaseFolder(), m_path, &full);
    if (status.IsFatal())
        return status;
    const std::int32_t pass = g_installerState.GetPassIndex();
    switch (m_type)
    {
    case k_folder:
        return DeleteFolderIfEmpty(pass, full, m_warning);
    case k_recursiveFolder:
        return DeleteWholeFolder(pass, full, m_warning);
    default:
        return DeleteOneFile(pass, full, m_warning);
    }
}

// An optional delete of something that is not there is silent; optional
// never lowers what the conflict manager answers for the deletion itself.
InstallerStatus DeleteFile::DeleteOneFile(std::int32_t pass, const std::string& full, InstallerStatus result)
{
    if (m_optional && g_conflictManager.GetObjectTypeAfterPass(pass, full) != k_fileThere)
        return InstallerStatus();
    result.Combine(g_conflictManager.DeleteFile(pass, full));
    return result;
}

// A folder that still holds something at the end of the pass is kept: only
// a recursive delete takes contents with it.
InstallerStatus DeleteFile::DeleteFolderIfEmpty(std::int32_t pass, const std::string& full, InstallerStatus result)
{
    bool empty = true;
    result.Combine(g_conflictManager.IsFolderEmpty(pass, full, &empty));
    if (result.IsFatal() || !empty)
    {
        if (m_optional)
            return InstallerStatus();
        if (!empty)
            return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(DeleteFile::ConflictCheck/not empty)",
                                                          ToSlashPath(full).c_str()));
        return result;
    }
    return DeleteWholeFolder(pass, full, result);
}

InstallerStatus DeleteFile::DeleteWholeFolder(std::int32_t pass, const std::string& full, InstallerStatus result)
{
    if (m_optional && g_conflictManager.GetObjectTypeAfterPass(pass, full) != k_folderThere)
        return InstallerStatus();
    result.Combine(g_conflictManager.DeleteFolder(pass, full));
    return result;
}

// ---------------------------------------------------------------------------
// MustExist

namespace
{

const AttributeParser<MustExist>& MustExistAttributes()
{
    static const AttributeParser<MustExist> table{
        {"path", &MustExist::SetPath},
        {"type", &MustExist::SetItemType},
        {"warning", &MustExist::SetWarning},
        {"error", &MustExist::SetError},
    };
    return table;
}

const KeywordTable& ItemTypes()
{
    static const KeywordTable table("file", int(MustExist::k_file), "folder", int(MustExist::k_folder),
                                    static_cast<const char*>(nullptr));
    return table;
}

} // namespace

InstallerStatus MustExist::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, MustExistAttributes());
}

InstallerStatus MustExist::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus MustExist::SetItemType(const char* value)
{
    std::int32_t type = 0;
    if (value == nullptr || !ItemTypes().Lookup(value, type))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized item type \"%s\". {ContactTechSupport} "
                                                      "(MustExist::SetItemType)",
                                                      value != nullptr ? value : ""));
    m_type = type;
    return InstallerStatus();
}

InstallerStatus MustExist::SetWarning(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { m_status = InstallerStatus(WARNING, text); });
}

InstallerStatus MustExist::SetError(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { m_status = InstallerStatus(ERROR, text); });
}

InstallerStatus MustExist::Validate()
{
    if (m_path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Path not specified. {ContactTechSupport} "
                                                      "(MustExist::Validate)"));
    if (m_type == k_unset)
        return InstallerStatus(ERROR, FormatLocalized("Type not specified. {ContactTechSupport} "
                                                      "(MustExist::Validate)"));
    if (m_status.GetLevel() <= MESSAGE)
    {
        const std::string shown = ToSlashPath(m_path);
        m_status = InstallerStatus(ERROR, m_type == k_file ? FormatLocalized("{RequiredFile%sMissing}", shown.c_str())
                                                           : FormatLocalized("{RequiredFolder%sMissing}",
                                                                             shown.c_str()));
    }
    return InstallerStatus();
}

// The test looks at the disk, or the archives, as they are now, not at what
// earlier passes will create.
InstallerStatus MustExist::ConflictCheck()
{
    if (g_installerState.GetArchiveSearchList(0).empty())
        return CheckOnDisk();
    return CheckInArchives();
}

InstallerStatus MustExist::CheckOnDisk() const
{
    std::string full;
    const InstallerStatus joined =
        JoinFileListPath(g_installerState.GetString(k_targetRoot), m_path, "(MustExist::Validate)", &full);
    if (joined.IsFatal())
        return joined;
    const std::string disk = ToSlashPath(full);
    const bool present = m_type == k_folder ? Varnholt::File::IsDirectory(disk.c_str())
                                            : Varnholt::File::IsPlainFile(disk.c_str());
    return present ? InstallerStatus() : m_status;
}

// While archives are open the path is a member name, looked up as written
// in every open archive, whatever version.
InstallerStatus MustExist::CheckInArchives() const
{
    if (m_type == k_folder)
        return InstallerStatus(ERROR, FormatLocalized("Only 'file' type is supported with an archive. "
                                                      "{ContactTechSupport} (MustExist::ConflictCheck)"));
    static const std::uint8_t k_anyVersion[16] = {};
    KRVFile member;
    const InstallerStatus opened = member.OpenFromAnyArchive(m_path.c_str(), k_anyVersion);
    return opened.GetLevel() >= WARNING ? m_status : InstallerStatus();
}
