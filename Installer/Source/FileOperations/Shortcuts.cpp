/*
 * Parses the attributes of one shortcut and carries it through two working phases. ConflictCheck
 * tests that the origin will exist and reserves the shortcut's file with g_conflictManager;
 * Postflight has the real shortcut written there and clears the reservation's empty file if that
 * fails. Neither phase stores a path: both rebuild origin and shortcut through JoinedPaths from
 * the attributes and the folders in g_installerState. Whether a reservation exists is asked of the
 * conflict manager, so ConflictCheck has to run before Postflight in the same pass.
 */
#include "FileOperations/Shortcuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ConflictManager.h"
#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace
{

// Built on first use and shared by all operations of this type. An attribute is handled through
// its entry here, so a new setter also needs a line in this table.
const AttributeParser<CreateShortcut>& CreateShortcutAttributes()
{
    static const AttributeParser<CreateShortcut> table{
        {"origin", &CreateShortcut::SetOrigin},
        {"path", &CreateShortcut::SetPath},
        {"shortcut_name", &CreateShortcut::SetShortcutName},
        {"tooltip", &CreateShortcut::SetTooltip},
        {"is_desktop_shortcut", &CreateShortcut::SetIsDesktopShortcut},
        {"conflict", &CreateShortcut::SetConflict},
        {"uninstall", &CreateShortcut::SetUninstall},
        {"optional", &CreateShortcut::SetOptional},
    };
    return table;
}

const KeywordTable& ShortcutOrigins()
{
    // Keyword and value alternate, and the typed null pointer ends the list; a new keyword goes
    // before it.
    static const KeywordTable table("source", int(CreateShortcut::k_originSource), "user",
                                    int(CreateShortcut::k_originUser), "uninstall",
                                    int(CreateShortcut::k_originUninstall), static_cast<const char*>(nullptr));
    return table;
}

// JoinFileListPath gets this tail in every phase, so a join error raised in ConflictCheck or
// Postflight carries the same text as one from Validate.
constexpr char k_validateTail[] = "(CreateShortcut::Validate)";

// The last component of a path, trailing separators removed.
std::string LastComponent(const std::string& path)
{
    // Stripping first keeps a folder's name from coming out empty: "a\b\" becomes "a\b" and yields
    // "b".
    const std::string stripped = StripTrailingSeparators(path);
    const size_t separator = stripped.find_last_of("\\/");
    return separator == std::string::npos ? stripped : stripped.substr(separator + 1);
}

// The reserved file the conflict manager made for a shortcut that then was
// not made: removed while it is still the empty plain file (not followed
// through a link), so no empty file stands where the player expects a
// shortcut. Anything else there is left alone.
void RemoveReservedFile(const std::string& shortcut)
{
    const std::string disk = ToSlashPath(shortcut);
    struct stat info;
    // With stat instead of lstat, a link to an empty file would pass the size test and the link
    // itself would be removed.
    if (::lstat(disk.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        ::unlink(disk.c_str());
}

} // namespace

InstallerStatus CreateShortcut::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, CreateShortcutAttributes());
}

InstallerStatus CreateShortcut::SetOrigin(const char* value)
{
    std::int32_t origin = 0;
    // The null test has to come before the lookup. On failure m_origin keeps its earlier value,
    // which is k_originSource if nothing was set.
    if (value == nullptr || !ShortcutOrigins().Lookup(value, origin))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized shortcut origin \"%s\". {ContactTechSupport} "
                                                      "(CreateShortcut::SetOrigin)",
                                                      value != nullptr ? value : ""));
    m_origin = origin;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus CreateShortcut::SetShortcutName(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_shortcutName);
}

InstallerStatus CreateShortcut::SetTooltip(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_tooltip);
}

InstallerStatus CreateShortcut::SetIsDesktopShortcut(const char* value)
{
    return StoreExpandedFlag(value, m_isDesktopShortcut);
}

InstallerStatus CreateShortcut::SetConflict(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { return m_conflict.Parse(text); });
}

InstallerStatus CreateShortcut::SetUninstall(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) { return m_uninstall.SetUninstallType(text); });
}

InstallerStatus CreateShortcut::SetOptional(const char* value)
{
    return StoreExpandedFlag(value, m_optional);
}

// Asked again in ConflictCheck and in Postflight rather than stored. Validate does not ask, so a
// desktop shortcut that is switched off must still have valid attributes.
bool CreateShortcut::IsActive() const
{
    return !m_isDesktopShortcut || g_installerState.GetDesktopShortcut();
}

InstallerStatus CreateShortcut::OriginPath(std::string* path) const
{
    // The source folder is the default; origin "uninstall" (2), for example, selects
    // k_uninstallLocation instead.
    std::int32_t folder = k_sourceRoot;
    if (m_origin == k_originUser)
        folder = k_installPath;
    else if (m_origin == k_originUninstall)
        folder = k_uninstallLocation;
    return JoinFileListPath(g_installerState.GetString(folder), m_path, k_validateTail, path);
}

InstallerStatus CreateShortcut::ShortcutPath(std::string* path) const
{
    // The front end turns the name into a file name here, for both phases, so the file reserved
    // and the file written have the same path.
    return JoinFileListPath(g_installerState.GetString(k_targetRoot),
                            InstallerGetShortcutFileName(m_shortcutName.c_str()), k_validateTail, path);
}

InstallerStatus CreateShortcut::JoinedPaths(std::string* origin, std::string* shortcut) const
{
    InstallerStatus status = OriginPath(origin);
    // After a fatal origin the shortcut text is left untouched, so callers test the status before
    // using either path.
    if (!status.IsFatal())
        status = ShortcutPath(shortcut);
    return status;
}

// The folders may still be empty here (the install folder is chosen later);
// the later phases join the values again to the folders they get.
InstallerStatus CreateShortcut::Validate()
{
    // Each of these two messages names the shortcut by its other attribute, since the one being
    // reported is empty.
    if (m_path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Shortcut source path for \"%s\" not specified. "
                                                      "{ContactTechSupport} %s",
                                                      ToSlashPath(m_shortcutName).c_str(), k_validateTail));
    if (m_shortcutName.empty())
        return InstallerStatus(ERROR, FormatLocalized("Shortcut path for \"%s\" not specified. "
                                                      "{ContactTechSupport} %s",
                                                      ToSlashPath(m_path).c_str(), k_validateTail));
    std::string origin;
    std::string shortcut;
    // The joined paths are dropped; the call is made for its error when a value leaves its folder.
    InstallerStatus status = JoinedPaths(&origin, &shortcut);
    if (status.IsFatal())
        return status;
    return m_uninstall.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration()
{
    // Flat estimates, the same for a shortcut that is switched off.
    diskSpace = 2048;
    installDuration = 32768.0f;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::ConflictCheck()
{
    if (!IsActive())
        return InstallerStatus();
    std::string origin;
    std::string shortcut;
    InstallerStatus status = JoinedPaths(&origin, &shortcut);
    if (status.IsFatal())
        return status;

    const std::int32_t pass = g_installerState.GetPassIndex();
    // The state after the pass is asked, not the disk, because the origin may be a file this same
    // pass is still going to install.
    if (g_conflictManager.GetObjectTypeAfterPass(pass, origin) != 0)
        return g_conflictManager.AddFileOrWarn(pass, shortcut, m_uninstall, m_conflict, m_optional);

    const std::string text = FormatLocalized("{CouldntCreateShortcut%s}", ToSlashPath(shortcut).c_str()) + " " +
                             FormatLocalized("{File%sNotFound}", LastComponent(origin).c_str());
    return InstallerStatus(m_optional ? WARNING : ERROR, text);
}

// Unlike the conflict check, this looks at the disk, since the run's files are in place by now. A
// missing origin gives a WARNING, and the front end's own result is lowered in the same spirit.
InstallerStatus CreateShortcut::MakeShortcut(const std::string& origin, const std::string& shortcut) const
{
    if (Varnholt::File::Exists(ToSlashPath(origin).c_str()) == 0)
        return InstallerStatus(WARNING, FormatLocalized("{CouldntCreateShortcut%s} ", m_shortcutName.c_str()) +
                                            FormatLocalized("{File%sNotFound} {ContactTechSupport} "
                                                            "(CreateShortcut::Postflight)",
                                                            ToSlashPath(origin).c_str()));
    return InstallerCreateShortcut(origin.c_str(), shortcut.c_str(), m_tooltip.c_str()).LoweredForOptional();
}

InstallerStatus CreateShortcut::Postflight()
{
    if (!IsActive())
        return InstallerStatus();
    std::string origin;
    std::string shortcut;
    InstallerStatus status = JoinedPaths(&origin, &shortcut);
    if (status.IsFatal())
        return status.LoweredForOptional();

    const std::int32_t pass = g_installerState.GetPassIndex();
    const bool reserved = g_conflictManager.IsCreatedFileInPass(pass, shortcut);
    // Without a reservation an optional shortcut was already reported or given up in the conflict
    // check, so it ends quietly here. A required one goes on and is attempted.
    if (m_optional && !reserved)
        return InstallerStatus();
    // A later pass has taken over this path, and writing now would overwrite its result.
    if (g_conflictManager.IsChangedInLaterPass(pass, shortcut))
        return InstallerStatus();

    status = MakeShortcut(origin, shortcut);
    // The levels are compared by order, so WARNING and anything above it counts as not made.
    // Without a reservation an empty file at this path is not this operation's to remove.
    if (status.GetLevel() >= WARNING && reserved)
        RemoveReservedFile(shortcut);
    return status;
}
