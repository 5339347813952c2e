// ForkTarget: the repack target of a `repack_into type="fork"` block. Each
// output is one fork of a file below the target root: its data fork when the
// repack's first input is named "DF.<name>", its resource fork for
// "RF.<name>". Outputs arrive whole; a data fork may end in a fork trailer
// that carries the file's Finder information.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerFile.h"
#include "RepackTargets/RepackTarget.h"

// The 32 bytes a data-fork output may end with. Numbers are little-endian;
// the four-character codes have their first character in the high byte.
struct ForkTrailer
{
    static constexpr std::uint32_t k_size = 32;
    static constexpr std::uint32_t k_magic = 0x5245563A; // ":VER"
    enum Flags : std::uint32_t
    {
        k_stripTrailer = 0x1,
        k_setTypeAndCreator = 0x2,
        k_setFinderFlags = 0x8,
    };

    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    std::uint32_t creator = 0;

    std::uint16_t FinderFlags() const { return static_cast<std::uint16_t>(flags >> 16); }
    // Reads the last 32 bytes of data; false when there are fewer or the
    // magic does not match.
    static bool Read(const std::uint8_t* data, std::uint32_t size, ForkTrailer* trailer);
};

class ForkTarget : public RepackTarget
{
  public:
    ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall)
    {
    }

    bool SupportsPartialWrites() override { return false; }
    InstallerStatus ConflictCheck(const std::string& to) override;
    InstallerStatus ContainerConflictCheck() override { return InstallerStatus(); }
    InstallerStatus Preflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                         const std::string& options) override;
    InstallerStatus Write(const void* data, std::uint32_t size) override;
    InstallerStatus Close() override;
    InstallerStatus Abort() override;
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }
    InstallerStatus WithdrawOutput(const std::string& to, const std::string& input0) override;

  private:
    InstallerFile m_file;
    bool m_isResourceFork = false;
    std::uint32_t m_expectedSize = 0;
};

RepackTarget* CreateForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);
