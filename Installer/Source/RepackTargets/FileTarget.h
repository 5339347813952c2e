// FileTarget: the repack target of a `repack_into type="file"` block. Every
// output is a plain file below the target root, written into the working
// file the conflict manager made for it and put in place when the pass is
// resolved.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerFile.h"
#include "RepackTargets/RepackTarget.h"

class FileTarget : public RepackTarget
{
  public:
    FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall)
    {
    }

    bool SupportsPartialWrites() override { return true; }
    InstallerStatus ConflictCheck(const std::string& to) override;
    InstallerStatus ContainerConflictCheck() override { return InstallerStatus(); }
    // Waits while an application runs from the bundle that holds the file.
    InstallerStatus Preflight(const std::string& to) override;
    InstallerStatus Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                         const std::string& options) override;
    InstallerStatus Write(const void* data, std::uint32_t size) override;
    InstallerStatus Close() override;
    InstallerStatus Abort() override;
    // After an "Info.plist", makes its bundle folder newer.
    InstallerStatus Postflight(const std::string& to) override;
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }
    InstallerStatus WithdrawOutput(const std::string& to, const std::string& input0) override;

  private:
    InstallerFile m_file;
    std::uint32_t m_bytesWritten = 0;
};

RepackTarget* CreateFileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);

// Helpers the two folder targets share.
namespace FolderTarget
{
// Registers target root + to as a file of the current pass.
InstallerStatus RegisterOutput(const RepackTarget& target, const std::string& to, const char* tail);
// The working path of target root + to in the current pass.
InstallerStatus WorkingPathOf(const std::string& to, const char* tail, std::string* working);
// Closes an output of size bytes, adding its whole 4096-byte blocks to the
// bytes-written total.
InstallerStatus CloseOutput(InstallerFile& file, std::uint64_t size);
// Empties the output and closes it.
InstallerStatus AbortOutput(InstallerFile& file);
// Withdraws target root + to from the current pass, together with the pass's
// deletion of input 0 on disk.
InstallerStatus Withdraw(const std::string& to, const std::string& input0);
} // namespace FolderTarget
