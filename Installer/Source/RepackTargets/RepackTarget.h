// RepackTarget: where the outputs of the repack operations of one
// repack_into block go (plain files, one fork of files, or members of an
// archive). The installer state holds the current target between the
// operations that open and close it.
//
// The target registers every output with the conflict manager, so outputs
// are first written to working paths and put in place only when the pass is
// resolved. Within one target, outputs are written one after the other:
// Open, any number of Write calls, then Close or Abort.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ConflictResolution.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"

class KRVFile;

// Reads an option text of '/'-separated key/value pairs ("key/value/key/
// value"), calling visit for each pair in order, up to the first empty key
// or empty value (a key without a value ends the text too).
void ForEachOptionPair(const std::string& text,
                       const std::function<void(const std::string& key, const std::string& value)>& visit);

// A "type_and_creator" value: exactly 8 characters, the first four the file
// type and the last four the creator, each a four-character code with its
// first character in the high byte. False (nothing written) for another
// length.
bool ParseTypeAndCreator(const std::string& value, std::uint32_t* type, std::uint32_t* creator);

// The file-list path of a folder target's output (target root + to) or of a
// repack's disk input (source root + base path + input), through the file
// list's path rule; tail names the step for the refusal.
InstallerStatus TargetPathOf(const std::string& to, const char* tail, std::string* path);
InstallerStatus DiskInputPathOf(const std::string& input, const char* tail, std::string* path);

class RepackTarget
{
  public:
    // uninstall belongs to the repack_into operation that made the target
    // and outlives it; it is not owned.
    explicit RepackTarget(const ConflictResolution& conflict = ConflictResolution(),
                          const UninstallInfo* uninstall = nullptr)
        : m_conflict(conflict), m_uninstall(uninstall)
    {
    }
    virtual ~RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // True when an output may arrive in several Write calls.
    virtual bool SupportsPartialWrites() = 0;
    // Registers the output `to` with the conflict manager.
    virtual InstallerStatus ConflictCheck(const std::string& to) = 0;
    // Registers what the target as a whole changes.
    virtual InstallerStatus ContainerConflictCheck() = 0;
    // Prepares the output before the execute phase.
    virtual InstallerStatus Preflight(const std::string& to) = 0;
    // Begins one output. sourcePath is the repack's first input as written,
    // size the expected byte count.
    virtual InstallerStatus Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                                 const std::string& options) = 0;
    // Appends bytes to the current output.
    virtual InstallerStatus Write(const void* data, std::uint32_t size) = 0;
    // Finishes the current output.
    virtual InstallerStatus Close() = 0;
    // Discards the current output.
    virtual InstallerStatus Abort() = 0;
    // After the install.
    virtual InstallerStatus Postflight(const std::string& to) = 0;
    // Finishes the whole target (flushes and closes what it writes to) and
    // destroys the object; the caller must not use it afterwards. The status
    // tells whether the outputs were finished.
    virtual InstallerStatus ReleaseTarget() = 0;
    // Factors of the repack's install-duration and disk-space estimates.
    virtual float GetDurationFactor() = 0;
    virtual float GetDiskSpaceFactor() = 0;
    // Copies an archive member unchanged; only an archive target can.
    virtual InstallerStatus DoKRVCopy(KRVFile& source, const std::string& to);
    // The open archive written to; only an archive target has one.
    virtual InstallerStatus GetKRVArchive(QFileArchive* archive);
    // Takes back the output `to` after its conversion failed, so what was
    // there before the pass stays: a folder target withdraws the file (and
    // the pass's deletion of input 0 on disk, which a move made), an archive
    // target puts the member's earlier version back. input0 is the repack's
    // first input as written. Nothing to do in the base.
    virtual InstallerStatus WithdrawOutput(const std::string& to, const std::string& input0);

    const ConflictResolution& GetConflict() const { return m_conflict; }
    const UninstallInfo* GetUninstall() const { return m_uninstall; }

  protected:
    ConflictResolution m_conflict;
    const UninstallInfo* m_uninstall;
};
