/*
 * Collects archive members in memory and writes them out in one go. The Add methods append to
 * m_members and return the builder for chaining; nothing touches the disk until Write, which
 * creates the archive, adds the members in the order they were added, closes it and then appends a
 * signature if asked. Write leaves the builder unchanged, so the same members can be written to
 * several paths.
 */
#include "gamebuilder/PatchArchiveBuilder.h"

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/WriteArchiveChanges.h"
#include "System/File/FileStack.h"
#include "archive/AuthenticateTestKey.h"

#include <fstream>
#include <iterator>

namespace VarnholtTest
{

namespace
{

bool AddArchiveMember(QFileArchive archive, const PatchArchiveMember& member)
{
    if (member.deletionMarker)
        return QFileCreateDeleteMarker(archive, member.name.c_str());
    Varnholt::IOKarvoUnit* unit = nullptr;
    const auto size = static_cast<std::uint32_t>(member.data.size());
    if (!QFileCreateFile(archive, member.name.c_str(), size, 0, &unit))
        return false;
    // An empty member is complete once created, so the write is skipped. Closing comes first in
    // the return below so that the unit is closed even after a failed write.
    const bool written = size == 0 || QFileWriteFile(unit, member.data.data(), size);
    return QFileCloseFile(unit) && written;
}

// Signs the file's bytes followed by the tag, but appends only the resulting block: the tag is
// part of the signed message and is not stored in the file. The archive must be closed first, so
// that its final bytes are what gets signed.
bool AppendSignature(const std::string& path, const std::string& tag)
{
    std::vector<std::uint8_t> message;
    {
        std::ifstream in(path, std::ios::binary);
        message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set and ends here, rather than being
        // signed as empty.
        if (!in.good() && !in.eof())
            return false;
    }
    message.insert(message.end(), tag.begin(), tag.end());
    const std::vector<std::uint8_t> block = Varnholt::Test::SignatureBlockFor(message);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return out.good();
}

} // namespace

// The last line gets an ending too: {"a", "b"} gives "a\r\nb\r\n", and no lines give an empty
// member.
PatchArchiveBuilder& PatchArchiveBuilder::AddList(const std::string& name, const std::vector<std::string>& lines,
                                                  const std::string& lineEnd)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + lineEnd;
    return AddText(name, text);
}

PatchArchiveBuilder& PatchArchiveBuilder::AddMember(const std::string& name, std::uint32_t size)
{
    std::string data(size, 'p');
    // The letters a to z repeat, so 28 bytes end in "ab" and equal sizes give equal content.
    for (std::uint32_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return AddText(name, data);
}

// Names are not checked for duplicates; a second call with the same name appends a second member.
PatchArchiveBuilder& PatchArchiveBuilder::AddText(const std::string& name, const std::string& text)
{
    m_members.push_back({name, text});
    return *this;
}

PatchArchiveBuilder& PatchArchiveBuilder::AddDeletionMarker(const std::string& name)
{
    m_members.push_back({name, std::string(), true});
    return *this;
}

PatchArchiveBuilder& PatchArchiveBuilder::AddNotes()
{
    AddText("Patch.html", "<html><body>Patch notes</body></html>");
    return AddText("Patch.txt", "Patch notes");
}

// Call this after adding the test's own lists, since a list added later would be a duplicate name.
// The comparison is case-sensitive, and a deletion marker for a name counts as present.
PatchArchiveBuilder& PatchArchiveBuilder::AddMissingRequiredLists()
{
    for (const char* name : {"patch.lst", "revert.lst", "hdfiles.lst"})
        if (!Has(name))
            AddText(name, "");
    return *this;
}

bool PatchArchiveBuilder::Has(const std::string& name) const
{
    for (const PatchArchiveMember& member : m_members)
        if (member.name == name)
            return true;
    return false;
}

bool PatchArchiveBuilder::Write(const std::string& path, bool sign, const std::string& tag) const
{
    using namespace Varnholt;
    IOUnit* unit = IOFileUnit::Create(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenCreateOrTruncate);
    if (unit == nullptr)
        return false;
    QFileArchive archive = nullptr;
    QFileCreationSettings settings;
    bool ok = QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, &settings);
    for (std::size_t i = 0; ok && i < m_members.size(); ++i)
        ok = AddArchiveMember(archive, m_members[i]);
    if (archive != nullptr)
    {
        // After a failure the pending changes are dropped before the close. The close runs
        // whatever ok holds, because it stands first in the condition.
        if (!ok)
            Karvo::AbandonArchiveChanges(archive);
        ok = QFileCloseArchive(archive) && ok;
    }
    IOUnit::Release(unit);
    // The signature comes last, once the archive is closed and its unit released, because
    // AppendSignature reopens the file by path.
    return ok && (!sign || AppendSignature(path, tag));
}

} // namespace VarnholtTest
