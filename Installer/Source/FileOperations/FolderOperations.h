// The operations of the file list that state facts about folders and files
// of the install rather than copy data: create_folder makes a folder, delete
// removes a file or a folder, must_exist requires that one is there.
//
// create_folder and delete touch nothing themselves: in the conflict check
// they register what the pass creates or removes with the conflict manager,
// which makes the new folders ahead of the install, removes the deleted
// objects when it commits the run and undoes both on rollback. must_exist
// looks at the disk, or at the open archives, in the same phase.
//
// Paths are relative to the folder of the enclosing target (or, for a delete
// the parser made from a move, source) element and are joined to it with
// the file list's path rule: no ".." component, nothing rooted below a
// folder. Every check happens before anything is registered.
#pragma once

#include <cstdint>
#include <string>

#include "ConflictResolution.h"
#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class CreateFolder : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    // Registers the folder as created in the current pass.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    // Attribute handlers.
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptionMessage(const char* value);

  private:
    // The target folder joined with the path.
    InstallerStatus FullPath(std::string* full) const;

    ConflictResolution m_conflict;
    std::string m_path;
    UninstallInfo m_uninstall;
};

class DeleteFile : public FileOperation
{
  public:
    enum Type : std::int32_t
    {
        k_file = 0,
        k_folder = 1,
        k_recursiveFolder = 2,
    };

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    // Registers the deletion in the current pass.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    // Attribute handlers; the type is a keyword taken as written.
    InstallerStatus SetType(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetUseSourcePath(const char* value);

    std::int32_t GetType() const { return m_type; }
    bool IsOptional() const { return m_optional; }
    bool UsesSourcePath() const { return m_useSourcePath; }

  private:
    // The folder the path is relative to.
    const std::string& BaseFolder() const;
    InstallerStatus DeleteOneFile(std::int32_t pass, const std::string& full, InstallerStatus result);
    InstallerStatus DeleteFolderIfEmpty(std::int32_t pass, const std::string& full, InstallerStatus result);
    InstallerStatus DeleteWholeFolder(std::int32_t pass, const std::string& full, InstallerStatus result);

    std::string m_path;
    InstallerStatus m_warning;
    bool m_optional = false;
    bool m_useSourcePath = false;
    std::int32_t m_type = k_file;
};

class MustExist : public FileOperation
{
  public:
    enum Type : std::int32_t
    {
        k_unset = 0,
        k_file = 1,
        k_folder = 2,
    };

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Checks the attributes and sets the default text of a missing item.
    InstallerStatus Validate() override;
    // Looks for the item on disk, or in the open archives.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    // Attribute handlers; the type is a keyword taken as written. warning
    // and error set the same status: the later one wins.
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetItemType(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetError(const char* value);

  private:
    InstallerStatus CheckOnDisk() const;
    InstallerStatus CheckInArchives() const;

    std::string m_path;
    std::int32_t m_type = k_unset;
    InstallerStatus m_status;
};
