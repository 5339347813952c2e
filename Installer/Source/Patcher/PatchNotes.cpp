/*
 * Looks up the patch notes in the open archives, collects a repack entry for each one found, then
 * writes the collected entries as one block of the file list and empties the shared list.
 */
#include "Patcher/PatchNotes.h"

#include "KRVWrappers.h"
#include "StringUtilities.h"

namespace Patcher
{

namespace
{

const char* const k_patchNotesNames[] = {"Patch.html", "Patch.txt"};

// Appends the entry for the note when an open archive holds it.
void CollectPatchNote(const char* name, const std::string& installPath, RepackEntryList& repackEntries)
{
    static const std::uint8_t k_anyVersion[16] = {};
    KRVFile member;
    std::uint32_t size = 0;
    // The size is asked for only once the open has succeeded; either failure just leaves the note
    // out and is not reported.
    if (!member.OpenFromAnyArchive(name, k_anyVersion).IsFatal() && !member.GetFileSize(&size).IsFatal())
        repackEntries.emplace_back(name, "", installPath + name, size, false, false);
    member.Close();
}

} // namespace

// Entries already in the list on entry are written into this block too, ahead of the notes.
InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installPath, RepackEntryList& repackEntries)
{
    for (const char* name : k_patchNotesNames)
        CollectPatchNote(name, installPath, repackEntries);

    InstallerStatus result;
    result.Combine(writer.WriteLine("    <!-- patch notes -->"));
    result.Combine(writer.WriteLine("    <repack_into type=\"file\" conflict=\"replace\">"));
    for (const RepackEntry& entry : repackEntries)
    {
        // The nonfatal wrapper is written whatever the entry's own flag says.
        result.Combine(writer.WriteLine("     <nonfatal><repack input0_channel1=\"" + XMLEscape(entry.source) +
                                        "\" to=\"" + XMLEscape(entry.target) + "\" size=\"" +
                                        std::to_string(entry.size) + "\" /></nonfatal>"));
    }
    result.Combine(writer.WriteLine("    </repack_into>"));
    // Otherwise the next user of the shared list would write the notes again.
    repackEntries.clear();
    return result;
}

} // namespace Patcher
