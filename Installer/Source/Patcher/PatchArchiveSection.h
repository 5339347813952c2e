// The section of the generated file list that opens the patch archives.
// Every later section reads patch data through these archive elements: they
// are opened in channel 1 with their signature checked against the key the
// Setup section put into the symbol PublicKey, and they stay open until the
// closing of the document writes one "</archive>" per element counted here.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/PatchCandidates.h"

#include <cstdint>

namespace Patcher
{

// Writes the heading, then the partial archives "zyr-partial-1.KRV", "-2"
// and so on that lie beside the first patch archive (numbered without
// gaps), then every patch archive in opening order. Adds one to
// *archiveCount per archive element. An empty list writes the heading only.
InstallerStatus WritePatchArchiveSection(LineWriter& writer, const PatchArchiveList& patchArchives,
                                         std::int32_t* archiveCount);

} // namespace Patcher
