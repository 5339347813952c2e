// ConflictResolution and UninstallInfo: the two small rules that travel with
// everything an operation creates. The first says what to do when the thing
// is already there; the second how the uninstall data treats it. Operations
// fill them from attributes of the installer file list and hand them to the
// conflict manager.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerStatus.h"

class ConflictResolution
{
  public:
    enum Mode : std::int32_t
    {
        k_warn = 0,
        k_alreadyInstalled = 1,
        k_replace = 2,
        k_overlayFolders = 3,
    };

    ConflictResolution() = default;
    // A fixed strategy with the built-in message.
    explicit ConflictResolution(std::int32_t mode) : m_mode(mode) {}

    // "keyword[/message]": the keyword before the first '/', the message up
    // to the second ('/' and what follows it dropped). An unknown keyword
    // leaves warn and answers an ERROR quoting the whole text.
    InstallerStatus Parse(const std::string& text);

    // What replacing an existing file at the path means under this rule:
    // already_installed and overlay_folders refuse, a read-only (in-use)
    // file refuses, replace succeeds, warn warns.
    InstallerStatus ReplaceFile(const std::string& path, bool readOnly) const;

    std::int32_t GetMode() const { return m_mode; }
    const std::string& GetMessage() const { return m_message; }

  private:
    std::int32_t m_mode = k_warn;
    std::string m_message;
};

class UninstallInfo
{
  public:
    enum Type : std::int32_t
    {
        k_normal = 0,
        k_skip = 1,
        k_defer = 2,
        k_recursive = 3,
    };

    UninstallInfo() = default;
    explicit UninstallInfo(std::int32_t type) : m_type(type) {}

    // An unknown text leaves normal and answers an ERROR quoting it.
    InstallerStatus SetUninstallType(const std::string& text);
    void SetOptionMessage(const std::string& message) { m_optionMessage = message; }

    // A file may not be uninstalled recursively nor carry a message.
    InstallerStatus ValidateForFile() const;
    // Only a recursively uninstalled folder may carry a message.
    InstallerStatus ValidateForFolder() const;
    // Whether the object gets a line in the uninstall data (not skip).
    bool IsRecorded() const { return m_type != k_skip; }
    // The attributes of the object's uninstall_file or uninstall_folder line:
    // "" for normal, else type="…", with the XML-escaped option message of a
    // recursive folder. The text is whole, never cut.
    std::string GetXMLAttributes() const;

    std::int32_t GetType() const { return m_type; }
    const std::string& GetOptionMessage() const { return m_optionMessage; }

  private:
    std::int32_t m_type = k_normal;
    std::string m_optionMessage;
};

// Rules shared by every operation, made before main.
extern const ConflictResolution g_replaceConflictResolution;
extern const ConflictResolution g_warnConflictResolution;
extern const UninstallInfo g_normalUninstallInfo;
extern const UninstallInfo g_deferUninstallInfo;
extern const UninstallInfo g_recursiveUninstallInfo;
