// The frame of the generated installer file list "InstallerFileList.xml":
// the declaration, the install element and the Setup section at the start,
// the post-patch actions near the end, and the closing at the very end.
//
// Every line of the document goes through one LineWriter with CR LF. The
// document is written under a working name beside its final name and
// renamed only when every write and the close succeeded, so a reader never
// finds a half-written file list under the final name.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/PatchCommands.h"

#include <cstdint>
#include <string>

namespace Patcher
{

constexpr const char* k_fileListName = "InstallerFileList.xml";
constexpr const char* k_fileListWorkingName = "InstallerFileList.xml.partial";

// The banner comment of 72 '='.
extern const char k_fileListBanner[];

// The archive signature key text of the build's default key: the modulus
// bytes in hexadecimal, "/", the exponent bytes, "/ARCHIVE". False when the
// key setting cannot be read.
bool GetArchiveSignatureKeyText(std::string* text);

// Creates the working file in the temporary data folder and writes the nine
// header lines. ERROR, with nothing written, when the file cannot be created
// or the key setting cannot be read.
InstallerStatus WriteFileListHeader(LineWriter& writer, const PatchSettings& settings);
// The nine lines alone, with the key text given; a writer that was never
// opened keeps them in memory.
InstallerStatus WriteFileListHeaderLines(LineWriter& writer, const PatchSettings& settings, const std::string& keyText);

// The post-patch heading and, with a launcher, its launch_on_shutdown line.
InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchSettings& settings);

// One "</archive>" per counted archive element, an empty line and
// "</install>"; then closes the writer and, when everything written so far
// succeeded, gives the document its final name; otherwise removes the
// working file. A generation that stops early removes it itself.
InstallerStatus WriteFileListClosing(LineWriter& writer, std::int32_t archiveCount);
// The closing lines alone, without closing the writer.
InstallerStatus WriteFileListClosingLines(LineWriter& writer, std::int32_t archiveCount);

} // namespace Patcher
