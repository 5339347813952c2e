// The patch notes section of the generated file list, and the repack lines
// the generator collects before writing them (shared with the disk patching
// section).
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Patcher
{

// One repack line to be written later.
struct RepackEntry
{
    RepackEntry(std::string source, std::string patchMember, std::string target, std::uint32_t size, bool nonfatal,
                bool skipUninstall)
        : source(std::move(source)), patchMember(std::move(patchMember)), target(std::move(target)), size(size),
          nonfatal(nonfatal), skipUninstall(skipUninstall)
    {
    }

    // The name of the input inside the source archive.
    std::string source;
    // The member of the patch archive that holds the patch; empty for the
    // patch notes.
    std::string patchMember;
    // The full path of the file to write.
    std::string target;
    std::uint32_t size = 0;
    // Wrap the line in "nonfatal".
    bool nonfatal = false;
    // Add uninstall="skip" to the line's repack_into.
    bool skipUninstall = false;
};

using RepackEntryList = std::vector<RepackEntry>;

// Copies "Patch.html", then "Patch.txt", from the archives open now into the
// install folder, each in a non-fatal block so that a missing note never
// fails the patch. A member that cannot be found or sized is skipped. The
// list is empty afterwards.
InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installPath, RepackEntryList& repackEntries);

} // namespace Patcher
