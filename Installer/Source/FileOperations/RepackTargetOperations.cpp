/*
 * Opens and closes the single repack target that the operations between the two elements write to.
 * In each phase after validation the opening operation builds a target from its attributes and
 * hands it to g_installerState, and the closing operation releases it there. The two classes share
 * only that one slot, so they must run as a pair, in list order, within each of those phases.
 */
#include "FileOperations/RepackTargetOperations.h"

#include "FileListParser.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "RepackTargets/FileTarget.h"
#include "RepackTargets/ForkTarget.h"
#include "RepackTargets/KRVTarget.h"
#include "StringUtilities.h"

InstallerStatus OpenRepackTarget::Create(FileOperationPointer& operation, const char** attributes)
{
    static const AttributeParser<OpenRepackTarget> table{
        {"type", &OpenRepackTarget::SetRepackType},   {"container", &OpenRepackTarget::SetContainer},
        {"conflict", &OpenRepackTarget::SetConflict}, {"uninstall", &OpenRepackTarget::SetUninstall},
        {"options", &OpenRepackTarget::SetOptions},
    };
    return CreateAndParse<OpenRepackTarget>(operation, attributes, table);
}

// m_type changes only after a successful lookup. A null value is refused before Lookup sees it and
// shown as an empty string, since %s needs a valid pointer.
InstallerStatus OpenRepackTarget::SetRepackType(const char* value)
{
    static const KeywordTable types("krv", k_typeArchive, "file", k_typeFile, "fork", k_typeFork,
                                    static_cast<const char*>(nullptr));
    std::int32_t type = k_typeUnset;
    if (value == nullptr || !types.Lookup(value, type))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized repack type \"%s\". {ContactTechSupport} "
                                                      "(OpenRepackTarget::SetRepackType)",
                                                      value != nullptr ? value : ""));
    m_type = type;
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_container);
}

InstallerStatus OpenRepackTarget::SetOptions(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_options);
}

// Parses the expanded text, so symbols may supply the setting; a fatal expansion leaves m_conflict
// untouched.
InstallerStatus OpenRepackTarget::SetConflict(const char* value)
{
    std::string expanded;
    const InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (status.IsFatal())
        return status;
    return m_conflict.Parse(expanded);
}

InstallerStatus OpenRepackTarget::SetUninstall(const char* value)
{
    std::string expanded;
    const InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (status.IsFatal())
        return status;
    return m_uninstall.SetUninstallType(expanded);
}

InstallerStatus OpenRepackTarget::Validate()
{
    if (m_type == k_typeUnset)
        return InstallerStatus(ERROR, FormatLocalized("Repack type left unspecified. {ContactTechSupport} "
                                                      "(OpenRepackTarget::Validate)"));
    return m_uninstall.ValidateForFile();
}

// The element itself costs nothing, yet the target must be opened here too, because the repacks
// that follow multiply their sizes by its factors.
InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    installDuration = 0.0f;
    diskSpace = 0;
    return InternalExecute();
}

InstallerStatus OpenRepackTarget::ConflictCheck()
{
    const InstallerStatus status = InternalExecute();
    if (status.IsFatal())
        return status;
    // A success from InternalExecute means a target is held, so the pointer needs no null test.
    return g_installerState.GetRepackTarget()->ContainerConflictCheck();
}

// Container and options matter only to the archive type. The default branch returns null for an
// unset type, which InternalExecute turns into an error.
RepackTarget* OpenRepackTarget::CreateTarget() const
{
    switch (m_type) {
    case k_typeFile:
        return CreateFileTarget(m_conflict, &m_uninstall);
    case k_typeFork:
        return CreateForkTarget(m_conflict, &m_uninstall);
    case k_typeArchive:
        return CreateKRVTarget(m_container, m_conflict, &m_uninstall, m_options);
    default:
        return nullptr;
    }
}

// The slot is tested before anything is created, so a nested open leaves the outer target in
// place.
InstallerStatus OpenRepackTarget::InternalExecute()
{
    // Blocks do not nest; the held target stays until the phase's end
    // releases it.
    if (g_installerState.GetRepackTarget() != nullptr)
        return InstallerStatus(ERROR, FormatLocalized("Nested <repack_into> blocks are not allowed. "
                                                      "{ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    RepackTarget* target = CreateTarget();
    if (target == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("Unable to create a RepackTarget! {ContactTechSupport} "
                                                      "(OpenRepackTarget::InternalExecute)"));
    g_installerState.SetRepackTarget(target);
    return InstallerStatus();
}

InstallerStatus CloseRepackTarget::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseRepackTarget>(operation);
}

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    installDuration = 0.0f;
    diskSpace = 0;
    return ReleaseTarget();
}

// Frees the slot for the next block or phase; without it the next open would be refused as nested.
// A close with nothing held is an error.
InstallerStatus CloseRepackTarget::ReleaseTarget()
{
    if (g_installerState.GetRepackTarget() == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("</repack_into> has no open <repack_into>. "
                                                      "{ContactTechSupport} (CloseRepackTarget::ReleaseTarget)"));
    return g_installerState.ReleaseRepackTarget();
}
