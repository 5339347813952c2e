/*
 * Writes the lines that open the patch archives in the generated document. The statuses of the
 * writes are gathered in one result, so a failed write does not keep later lines from being tried.
 * Paths are asked from the archive handles, and both kinds of archive go through the same line
 * writer, which keeps the count in step with the opening tags.
 */
#include "Patcher/PatchArchiveSection.h"

#include "FileUtilities.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace Patcher
{

namespace
{

const char k_banner[] = "<!-- ======================================================================== -->";

InstallerStatus WriteArchiveLine(LineWriter& writer, const std::string& path, std::int32_t* archiveCount)
{
    // The braces are written literally: the file-list reader replaces the
    // symbol with the key the header set.
    std::string line =
        "  <archive origin=\"root\" channel=\"1\" path=\"" + XMLEscape(path) + "\" signature=\"{PublicKey}\">";
    // Counted before the write and whatever its status, so the number follows the elements
    // attempted.
    ++*archiveCount;
    return writer.WriteLine(line);
}

} // namespace

InstallerStatus WritePatchArchiveSection(LineWriter& writer, const PatchArchiveList& patchArchives,
                                         std::int32_t* archiveCount)
{
    InstallerStatus result;
    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine(std::string("  ") + k_banner));
    result.Combine(writer.WriteLine("  <!-- Patching -->"));
    result.Combine(writer.WriteLine(std::string("  ") + k_banner));
    result.Combine(writer.WriteLine("  <!-- Open patch archives -->"));
    if (patchArchives.empty())
        return result;

    // Partial archives are looked for beside the first patch archive only.
    const std::string folder = GetFolderPart(DescribeLocation(patchArchives.front()));
    for (std::int32_t n = 1;; ++n)
    {
        // The first number without a file ends the search: with partial archives 1, 2 and 4 on
        // disk, 1 and 2 are listed and 4 is left out.
        const std::string partial = folder + PartialArchiveName(n);
        if (!Varnholt::File::IsPlainFile(ToSlashPath(partial).c_str()))
            break;
        result.Combine(WriteArchiveLine(writer, partial, archiveCount));
    }
    for (QFileArchive archive : patchArchives)
        result.Combine(WriteArchiveLine(writer, DescribeLocation(archive), archiveCount));
    return result;
}

} // namespace Patcher
