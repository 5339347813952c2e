// The operations that bracket an install: BeginInstall and FinishInstall
// around it, OpenPass at the start of every pass.
//
// OpenPass adds 1 to InstallerState's pass index in every phase, so within
// any phase the operations after the n-th OpenPass of the list see pass n
// (the index is 0 again at the start of each phase). BeginInstall writes the
// install log's header line before the install; FinishInstall registers the
// log file with the conflict manager and reports the successful end.
#pragma once

#include <ctime>
#include <string>

#include "FileOperations/FileOperation.h"

class BeginInstall : public FileOperation
{
  public:
    // No attributes.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // The header line: the product (and installer kind), the install folder
    // in '/' form and the date.
    InstallerStatus Preflight() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
};

class OpenPass : public FileOperation
{
  public:
    // No attributes.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return NextPass(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return NextPass(); }
    InstallerStatus ConflictCheck() override { return NextPass(); }
    InstallerStatus Preflight() override { return NextPass(); }
    InstallerStatus Preload() override { return NextPass(); }
    InstallerStatus Execute() override { return NextPass(); }
    InstallerStatus Postflight() override { return NextPass(); }

  private:
    static InstallerStatus NextPass();
};

class FinishInstall : public FileOperation
{
  public:
    // Always created.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // Registers the install log's file, when it has one, as an optional file
    // of pass 1.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // MESSAGE "{InstallSuccessful}".
    InstallerStatus Postflight() override;
};

// The clock of the header's date; tests make it fixed. Null: the system's.
using InstallLogClock = std::time_t (*)();
InstallLogClock SetInstallLogClock(InstallLogClock clock);

// The header's text of the time: the C library's fixed date form
// ("Sat Dec 19 06:00:00 2026"), in local time, without its line feed.
std::string FormatInstallLogDate(std::time_t when);
