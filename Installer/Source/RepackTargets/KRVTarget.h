// KRVTarget: the repack target of a `repack_into type="krv"` block. Every
// output becomes a member of one archive, the container: the working copy of
// the container file in the current pass, opened on first use, created when
// that file is empty, flushed every 64 MiB of member data and closed when the
// target is released. The target keeps the installer's bytes-written total
// up to date with the archive file's growth and can stamp the finished
// container with a Finder type and creator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RepackTargets/RepackTarget.h"

namespace Varnholt {
class IOKarvoUnit;
class IOUnit;
} // namespace Varnholt

// What a `repack_into` option text sets for an archive target.
struct KRVTargetOptions
{
    float compressionRatio = 0.5f;
    std::uint32_t type = 0;
    std::uint32_t creator = 0;
    bool compressionDisabled = false;

    // Reads "type_and_creator", "compression_ratio" and
    // "disable_compression"; other keys are ignored. A ratio beyond the
    // float range reads as an infinity, never as an undefined conversion.
    static KRVTargetOptions Read(const std::string& text);
};

// Whether a `repack` option text asks for a deletion marker.
bool HasDeleteMarkerOption(const std::string& text);

// Whether a member of that name is stored rather than compressed: already
// compressed media and archives.
bool IsStoredMemberName(const std::string& name);

class KRVTarget : public RepackTarget
{
  public:
    // A flush once more than this many member bytes were written since the
    // last one.
    static constexpr std::uint64_t k_flushInterval = 0x3FFFFFF;
    // Member bytes gathered before they go to the archive in one request:
    // each request is compressed in parallel parts and hashed beside them,
    // and the converters' chunks are too small for that to pay.
    static constexpr std::uint32_t k_stagingSize = 0x800000;

    // container is the file list's value, joined to the target root through
    // the file list's path rule; a refused value fails every use of the
    // container.
    KRVTarget(const std::string& container, const ConflictResolution& conflict, const UninstallInfo* uninstall,
              const std::string& options);
    ~KRVTarget() override;

    bool SupportsPartialWrites() override { return true; }
    // Members are not registered one by one: the container is.
    InstallerStatus ConflictCheck(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ContainerConflictCheck() override;
    InstallerStatus Preflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                         const std::string& options) override;
    InstallerStatus Write(const void* data, std::uint32_t size) override;
    InstallerStatus Close() override;
    InstallerStatus Abort() override;
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 6.0f; }
    float GetDiskSpaceFactor() override { return m_options.compressionRatio; }
    InstallerStatus DoKRVCopy(KRVFile& source, const std::string& to) override;
    InstallerStatus GetKRVArchive(QFileArchive* archive) override;
    InstallerStatus WithdrawOutput(const std::string& to, const std::string& input0) override;

    const std::string& GetContainerPath() const { return m_containerPath; }

  private:
    InstallerStatus OpenArchive();
    Varnholt::IOUnit* CreateArchiveUnit(const std::string& workingPath) const;
    InstallerStatus CreateMember();
    InstallerStatus FlushIfNeeded();
    InstallerStatus AccountGrowth(Varnholt::IOUnit* unit, const char* tail);
    InstallerStatus CloseArchive();
    InstallerStatus StampContainer();
    // Puts back what the container held under the name before this pass.
    bool RestoreEarlierMember(const std::string& name);
    std::string MemberText(const std::string& name) const;
    void ReleaseMember();
    InstallerStatus WriteStaged();
    InstallerStatus WriteError() const;

    QFileArchive m_archive = nullptr;
    std::string m_containerPath;
    InstallerStatus m_pathStatus;
    std::uint64_t m_archiveFileSize = 0;
    Varnholt::IOKarvoUnit* m_member = nullptr;
    // Bytes of the current member accepted by Write and not yet written.
    std::vector<std::uint8_t> m_staged;
    std::string m_currentName;
    std::uint32_t m_createFlags = 0;
    std::uint32_t m_remainingSize = 0;
    // The current output is a deletion marker placed by Open.
    bool m_markerPlaced = false;
    std::uint64_t m_bytesWritten = 0;
    std::uint64_t m_bytesAtLastFlush = 0;
    KRVTargetOptions m_options;
    // Set when a failed output could not be given its earlier version back:
    // the container as a whole is withdrawn at the release.
    std::string m_withdrawnMember;
};

RepackTarget* CreateKRVTarget(const std::string& container, const ConflictResolution& conflict,
                              const UninstallInfo* uninstall, const std::string& options);
