// The `repack_into` element and its end element: they open and close the
// block of repack operations that write to one repack target. Every phase
// runs the operation list from its start, so both act in every phase: the
// open creates a fresh target and hands it to InstallerState, the repacks in
// between use it, the close releases it.
#pragma once

#include <cstdint>
#include <string>

#include "ConflictResolution.h"
#include "FileOperations/FileOperation.h"

class RepackTarget;

class OpenRepackTarget : public FileOperation
{
  public:
    enum Type : std::int32_t
    {
        k_typeUnset = 0,
        k_typeArchive = 1,
        k_typeFile = 2,
        k_typeFork = 3,
    };

    // Attributes type (taken as written), container, conflict, uninstall and
    // options (expanded through Symbols).
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Creates no target.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }

    InstallerStatus SetRepackType(const char* value);
    InstallerStatus SetContainer(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptions(const char* value);

    std::int32_t GetType() const { return m_type; }
    const std::string& GetContainer() const { return m_container; }
    const std::string& GetOptions() const { return m_options; }

  private:
    // Creates the target of the type and hands it to InstallerState.
    InstallerStatus InternalExecute();
    RepackTarget* CreateTarget() const;

    std::int32_t m_type = k_typeUnset;
    ConflictResolution m_conflict;
    UninstallInfo m_uninstall;
    std::string m_container;
    std::string m_options;
};

class CloseRepackTarget : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return ReleaseTarget(); }
    InstallerStatus Preflight() override { return ReleaseTarget(); }
    InstallerStatus Preload() override { return ReleaseTarget(); }
    InstallerStatus Execute() override { return ReleaseTarget(); }
    InstallerStatus Postflight() override { return ReleaseTarget(); }

  private:
    // Finishes and destroys the held target; its status is the element's.
    InstallerStatus ReleaseTarget();
};
