/*
 * Turns installer option text into modes for file conflicts and for uninstalling, and turns those
 * modes into statuses or XML attributes. Parse and SetUninstallType each look a keyword up in a
 * table and store a mode, which the const methods later read. ReplaceFile only reports whether an
 * existing file may be overwritten; it touches no file. The validators check an uninstall mode and
 * its option message against the kind of item, and GetXMLAttributes writes the pair out without
 * running them.
 */
#include "ConflictResolution.h"

#include "KeywordTable.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"

// Shared constants built during static initialization, so initializers in other source files can't
// count on them existing yet.
const ConflictResolution g_replaceConflictResolution(ConflictResolution::k_replace);
const ConflictResolution g_warnConflictResolution(ConflictResolution::k_warn);
const UninstallInfo g_normalUninstallInfo(UninstallInfo::k_normal);
const UninstallInfo g_deferUninstallInfo(UninstallInfo::k_defer);
const UninstallInfo g_recursiveUninstallInfo(UninstallInfo::k_recursive);

namespace
{

const KeywordTable& ConflictKeywords()
{
    // Built on the first call and shared afterwards. The null pointer ends the keyword and value
    // pairs, so a new pair goes before it.
    static const KeywordTable table("warn", ConflictResolution::k_warn, "already_installed",
                                    ConflictResolution::k_alreadyInstalled, "replace", ConflictResolution::k_replace,
                                    "overlay_folders", ConflictResolution::k_overlayFolders,
                                    static_cast<const char*>(nullptr));
    return table;
}

const KeywordTable& UninstallKeywords()
{
    static const KeywordTable table("normal", UninstallInfo::k_normal, "skip", UninstallInfo::k_skip, "defer",
                                    UninstallInfo::k_defer, "recursive", UninstallInfo::k_recursive,
                                    static_cast<const char*>(nullptr));
    return table;
}

// The refusal of an option message on anything but a recursively
// uninstalled folder; where names the check.
InstallerStatus MessageOnRecursiveFoldersOnly(const std::string& message, const char* where)
{
    return InstallerStatus(ERROR, FormatLocalized("You can only assign a message (such as \"%s\") to a "
                                                  "recursively uninstalled folder. {ContactTechSupport} (%s)",
                                                  message.c_str(), where));
}

} // namespace

// ---------------------------------------------------------------------------
// ConflictResolution

InstallerStatus ConflictResolution::Parse(const std::string& text)
{
    // For example, "replace/a/b" gives the keyword "replace" and the message "a".
    const std::string keyword = GetField(text, '/', 0);
    // Field 1 ends at a second '/', which is dropped with what follows.
    m_message = GetField(text, '/', 1);
    std::int32_t mode = k_warn;
    const bool known = ConflictKeywords().Lookup(keyword.c_str(), mode);
    // An unknown keyword falls back to warning, whatever the lookup left in mode. The message
    // taken from the text is kept even then.
    m_mode = known ? mode : k_warn;
    if (known)
        return InstallerStatus();
    return InstallerStatus(ERROR, FormatLocalized("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                                  "(ConflictResolution::Parse)",
                                                  text.c_str()));
}

InstallerStatus ConflictResolution::ReplaceFile(const std::string& path, bool readOnly) const
{
    // The order of the checks sets their priority: the two modes that refuse outright come before
    // the read-only test, and that comes before permission to replace.
    if (m_mode == k_alreadyInstalled)
    {
        if (!m_message.empty())
            return InstallerStatus(ERROR, m_message);
        // The product name is expanded first because it becomes part of the name inside the braces
        // of the next text.
        const std::string product = InstallerProductData.Substitute("{DisplayProductName}");
        return InstallerStatus(ERROR, FormatLocalized("{%sAlreadyInstalled}", product.c_str()));
    }
    if (m_mode == k_overlayFolders)
        return InstallerStatus(ERROR, FormatLocalized("Folder-overlay isn't a valid file conflict resolution "
                                                      "strategy. {ContactTechSupport} "
                                                      "(ConflictResolution::ReplaceFile)"));
    // Read-only stops replace and warn alike, and a custom message doesn't change this error.
    if (readOnly)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsReadOnly}", ToSlashPath(path).c_str()));
    if (m_mode == k_replace)
        return InstallerStatus();
    // Any mode not handled above ends here as a warning, with the custom message taking the place
    // of the standard text.
    if (!m_message.empty())
        return InstallerStatus(WARNING, m_message);
    return InstallerStatus(WARNING, FormatLocalized("{File%sWillBeOverwritten}", ToSlashPath(path).c_str()));
}

// ---------------------------------------------------------------------------
// UninstallInfo

InstallerStatus UninstallInfo::SetUninstallType(const std::string& text)
{
    std::int32_t type = k_normal;
    const bool known = UninstallKeywords().Lookup(text.c_str(), type);
    // As in Parse, a failed lookup resets the type to a known value, so an earlier setting doesn't
    // survive bad text.
    m_type = known ? type : k_normal;
    if (known)
        return InstallerStatus();
    return InstallerStatus(ERROR, FormatLocalized("Unrecognized uninstall type \"%s\". {ContactTechSupport} "
                                                  "(UninstallInfo::SetUninstallType)",
                                                  text.c_str()));
}

InstallerStatus UninstallInfo::ValidateForFile() const
{
    // Tested first, so a recursive type is refused with or without a message, and the message
    // check below only meets the other types.
    if (m_type == k_recursive)
        return InstallerStatus(ERROR, FormatLocalized("You can only use recursive uninstallation on folders. "
                                                      "{ContactTechSupport} (UninstallInfo::ValidateForFile)"));
    if (!m_optionMessage.empty())
        return MessageOnRecursiveFoldersOnly(m_optionMessage, "UninstallInfo::ValidateForFile");
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const
{
    // A message is optional for a recursive folder; with any other type it is an error.
    if (!m_optionMessage.empty() && m_type != k_recursive)
        return MessageOnRecursiveFoldersOnly(m_optionMessage, "UninstallInfo::ValidateForFolder");
    return InstallerStatus();
}

std::string UninstallInfo::GetXMLAttributes() const
{
    switch (m_type)
    {
    case k_normal:
        // Normal is expressed by leaving the attribute out, so callers must accept an empty
        // string.
        return std::string();
    case k_skip:
        return "type=\"skip\"";
    case k_defer:
        return "type=\"defer\"";
    case k_recursive:
        // Only this case writes the message; the other types drop it silently.
        if (m_optionMessage.empty())
            return "type=\"recursive\"";
        // Built by concatenation: a formatted text would be cut at the
        // message limit, and the uninstall data must hold the whole message
        // as a well-formed attribute.
        return "type=\"recursive\" option_message=\"" + XMLEscape(m_optionMessage) + "\"";
    }
    // Reached only when the stored type matches none of the four cases; the empty result then
    // reads the same as normal.
    VARNHOLT_ASSERT_MSG(false, FormatString("type = %d", static_cast<int>(m_type)).c_str());
    return std::string();
}
