// Two operations of the file list that act on the install as a whole.
//
// launch_on_shutdown names a program of the install that the installer
// starts when it quits after a successful install (never after a failed
// one, never with the option skippostlaunch); it is registered in the last
// phase, which only a run that got that far reaches. pad_install_size adds
// a fixed amount to the disk space the install is said to need. Neither
// touches a file or registers anything with the conflict manager.
#pragma once

#include <cstdint>
#include <string>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class LaunchOnShutdown : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Checks the path and reads the option skippostlaunch.
    InstallerStatus Validate() override;
    // Joins the path to the target folder, so a path that leaves it stops
    // the run before anything is installed.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Hands the program to the engine; a later registration replaces it.
    InstallerStatus Postflight() override;

    // The attribute handler of "path".
    InstallerStatus SetPath(const char* value);

  private:
    // The target folder joined with the path.
    InstallerStatus Program(std::string* program) const;

    std::string m_path;
    bool m_skip = false;
};

class PadInstallSize : public FileOperation
{
  public:
    // The largest padding, in MiB; the figure in bytes still fits the
    // 32-bit disk-space field.
    static constexpr std::uint32_t k_maximumMegabytes = 4000;
    // The value before the attribute is read.
    static constexpr std::uint32_t k_unset = 0xFFFFFFFFu;

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Refuses a missing, negative or too large amount.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    // The attribute handler of "megabytes".
    InstallerStatus SetMegabytes(const char* value);

    std::uint32_t GetMegabytes() const { return m_megabytes; }

  private:
    std::uint32_t m_megabytes = k_unset;
};
