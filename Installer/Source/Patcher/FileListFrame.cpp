/*
 * Writes the opening and the end of the generated install document and gives the finished file its
 * final name. WriteFileListHeader creates a working file in the temporary data folder and leaves
 * the install element open, so that other sections can follow through the same LineWriter.
 * WriteFileListClosing comes last: it closes the open elements, syncs and closes the file, then
 * renames it, or deletes it if a step failed.
 */
#include "Patcher/FileListFrame.h"

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <cstdio>

namespace Patcher
{

// A complete XML comment, to which callers add only the indentation. A rule drawn with '-' would
// not do, since XML forbids "--" inside a comment.
const char k_fileListBanner[] = "<!-- ======================================================================== -->";

namespace
{

// Two uppercase digits per byte in stored order; an empty buffer gives "".
std::string HexBytes(const Varnholt::Memory::ByteBuffer& bytes)
{
    std::string text;
    text.reserve(bytes.Length() * 2);
    for (std::uint32_t i = 0; i < bytes.Length(); ++i)
    {
        char digits[3];
        // The zero padding keeps byte borders clear: 0A 0F becomes "0A0F", not "AF". The third
        // character of the buffer is for the terminator.
        std::snprintf(digits, sizeof(digits), "%02X", bytes.Data()[i]);
        text += digits;
    }
    return text;
}

// The count must not be negative, as the cast would turn it into a huge length.
std::string Indented(std::int32_t spaces, const std::string& text)
{
    return std::string(static_cast<std::size_t>(spaces), ' ') + text;
}

InstallerStatus MakeCreationError(const std::string& path)
{
    return InstallerStatus(ERROR, LocalizedFormat("{CouldntCreateFile%s} {ContactTechSupport} (WriteFileListHeader)",
                                                  ToSlashPath(path).c_str()));
}

// Writes out what the writer holds and syncs it to the disk before closing,
// so that the renamed document survives a crash right after the rename.
InstallerStatus SyncAndClose(LineWriter& writer)
{
    const std::string path = writer.DisplayPath();
    // The writer's own buffer has to reach the unit first; syncing the unit before that would miss
    // the last lines.
    InstallerStatus status = writer.Flush();
    Varnholt::IOUnit* unit = writer.GetIOUnit();
    if (!status.IsFatal() && unit != nullptr && !unit->Flush())
    {
        status.Combine(InstallerStatus(
            ERROR, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (WriteFileListClosing)", path.c_str())));
    }
    // Closed even after a failure, so that the caller can delete or rename a file that is no
    // longer in use here.
    status.Combine(writer.Close());
    return status;
}

} // namespace

// Joins modulus, exponent and a fixed word with slashes: the bytes C1 07 and 03 would give
// "C107/03/ARCHIVE". When the key cannot be loaded the result is false and the text stays
// untouched.
bool GetArchiveSignatureKeyText(std::string* text)
{
    // The bytes stay in the order the setting stores them: the order the
    // archive operation hands on to the signature check.
    Varnholt::Memory::ByteBuffer modulus;
    Varnholt::Memory::ByteBuffer exponent;
    if (!Varnholt::Karvo::LoadDefaultSignatureKey(modulus, exponent))
        return false;
    *text = HexBytes(modulus) + "/" + HexBytes(exponent) + "/ARCHIVE";
    return true;
}

InstallerStatus WriteFileListHeader(LineWriter& writer, const PatchSettings& settings)
{
    // An empty folder would put the file relative to the working directory.
    const std::string folder = GetTemporaryDataFolder();
    const std::string workingPath = folder + k_fileListWorkingName;
    if (folder.empty())
        return MakeCreationError(workingPath);

    // An empty key would only fail later, at the archive operation, with a
    // less clear message.
    std::string keyText;
    // Folder and key are both checked before the file is created, so neither failure leaves a
    // working file behind.
    if (!GetArchiveSignatureKeyText(&keyText))
    {
        return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (WriteFileListHeader)",
                                                      Varnholt::Karvo::k_defaultSignatureKeyFile));
    }

    InstallerStatus result = writer.Create(workingPath.c_str(), InstallerFile::k_createExclusive);
    if (result.IsFatal())
        return result;
    // The writer stays open on return, even if a line failed; closing it and removing the file is
    // the work of WriteFileListClosing.
    result.Combine(WriteFileListHeaderLines(writer, settings, keyText));
    return result;
}

InstallerStatus WriteFileListHeaderLines(LineWriter& writer, const PatchSettings& settings, const std::string& keyText)
{
    InstallerStatus result;
    result.Combine(writer.WriteLine("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    // Stays open until WriteFileListClosingLines ends it.
    result.Combine(writer.WriteLine("<install>"));
    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine(Indented(2, k_fileListBanner)));
    result.Combine(writer.WriteLine("  <!-- Setup -->"));
    result.Combine(writer.WriteLine(Indented(2, k_fileListBanner)));
    result.Combine(writer.WriteLine("  <pad_install_size megabytes=\"50\" />"));
    result.Combine(writer.WriteLine("  <log message=\"" + XMLEscape(settings.patchVersion) + "\" />"));
    // The key text goes in unescaped, which suits hex digits and slashes; a caller passing its own
    // text must keep quotes and markup characters out.
    result.Combine(writer.WriteLine("  <replace symbol=\"PublicKey\" with=\"" + keyText + "\" />"));
    return result;
}

InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchSettings& settings)
{
    InstallerStatus result;
    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine(Indented(3, k_fileListBanner)));
    result.Combine(writer.WriteLine("   <!-- Post-patch actions -->"));
    result.Combine(writer.WriteLine(Indented(3, k_fileListBanner)));
    // Without a launcher the section consists of its heading alone.
    if (!settings.launcher.empty())
        result.Combine(writer.WriteLine("    <launch_on_shutdown path=\"" + XMLEscape(settings.launcher) + "\" />"));
    return result;
}

// archiveCount must equal the number of archive elements still open, or the document is not
// well-formed; 2 writes two end tags before the one of the install element, 0 writes none.
InstallerStatus WriteFileListClosingLines(LineWriter& writer, std::int32_t archiveCount)
{
    InstallerStatus result;
    for (std::int32_t i = 0; i < archiveCount; ++i)
        result.Combine(writer.WriteLine("  </archive>"));
    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine("</install>"));
    return result;
}

InstallerStatus WriteFileListClosing(LineWriter& writer, std::int32_t archiveCount)
{
    InstallerStatus result = WriteFileListClosingLines(writer, archiveCount);
    // Runs even when the closing lines failed, because the file must be closed in either case.
    result.Combine(SyncAndClose(writer));

    // Asked for again, not remembered from the header, so it has to be the same folder for the
    // working file to be found.
    const std::string folder = GetTemporaryDataFolder();
    if (folder.empty())
        return result;
    const std::string workingPath = ToSlashPath(folder + k_fileListWorkingName);
    const std::string finalPath = ToSlashPath(folder + k_fileListName);
    // Only a document whose every line was written takes the final name; an
    // incomplete one is of no use to anyone.
    if (result.IsFatal())
    {
        Varnholt::File::Delete(workingPath.c_str());
        return result;
    }
    // A failed rename is reported as an ERROR, and the working file is not deleted here.
    if (!Varnholt::File::Move(workingPath.c_str(), finalPath.c_str()))
    {
        result.Combine(InstallerStatus(
            ERROR, LocalizedFormat("{CouldntCreateFile%s} {ContactTechSupport} (WriteFileListClosing)", finalPath.c_str())));
    }
    return result;
}

} // namespace Patcher
