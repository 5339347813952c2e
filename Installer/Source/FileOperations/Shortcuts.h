// create_shortcut: a shortcut in the install to a file or folder of the
// install, of the uninstall location or of the installer's source.
//
// The conflict check reserves the shortcut's file with the conflict manager,
// so it is part of the pass and of its rollback; the postflight phase, after
// the run has committed, has the front end write the shortcut over it. From
// then on every problem is a warning, and a shortcut that is not made leaves
// no empty reserved file behind.
#pragma once

#include <cstdint>
#include <string>

#include "ConflictResolution.h"
#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class CreateShortcut : public FileOperation
{
  public:
    enum Origin : std::int32_t
    {
        k_originSource = 0,
        k_originUser = 1,
        k_originUninstall = 2,
    };

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    // Reserves the shortcut's file when its origin exists after the pass.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Makes the shortcut.
    InstallerStatus Postflight() override;

    // Attribute handlers; origin is a keyword taken as written.
    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetShortcutName(const char* value);
    InstallerStatus SetTooltip(const char* value);
    InstallerStatus SetIsDesktopShortcut(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptional(const char* value);

    std::int32_t GetOrigin() const { return m_origin; }

  private:
    // A desktop shortcut is made only while the state allows them.
    bool IsActive() const;
    // The two joined paths (internal form); an ERROR for a value that
    // leaves its folder.
    InstallerStatus OriginPath(std::string* path) const;
    InstallerStatus ShortcutPath(std::string* path) const;
    // Both, the origin first.
    InstallerStatus JoinedPaths(std::string* origin, std::string* shortcut) const;
    InstallerStatus MakeShortcut(const std::string& origin, const std::string& shortcut) const;

    std::string m_path;
    std::string m_shortcutName;
    std::string m_tooltip;
    bool m_isDesktopShortcut = false;
    bool m_optional = false;
    std::int32_t m_origin = k_originSource;
    UninstallInfo m_uninstall;
    ConflictResolution m_conflict;
};
