// Patch archives for the generator's tests, written through the archive
// library from a table of members: list files whose lines end as the test
// chooses, patch members of given sizes, the patch notes; optionally signed
// with the test key of Tests/Data/Keys for a usage tag ("ARCHIVE" unless
// the test names another).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VarnholtTest
{

struct PatchArchiveMember
{
    std::string name; // '\' separators
    std::string data;
    // An empty member that marks the name as deleted (data unused).
    bool deletionMarker = false;
};

class PatchArchiveBuilder
{
public:
    // A list file: each line followed by lineEnd ("\r\n", "\r" or "\n").
    PatchArchiveBuilder& AddList(const std::string& name, const std::vector<std::string>& lines,
                                 const std::string& lineEnd = "\r\n");
    // A member of size bytes of text.
    PatchArchiveBuilder& AddMember(const std::string& name, std::uint32_t size);
    PatchArchiveBuilder& AddText(const std::string& name, const std::string& text);
    // A deletion marker for the name.
    PatchArchiveBuilder& AddDeletionMarker(const std::string& name);
    // "Patch.html" and "Patch.txt".
    PatchArchiveBuilder& AddNotes();
    // The three required lists, empty, where they are not added yet.
    PatchArchiveBuilder& AddMissingRequiredLists();

    // Writes the archive to path ('/' form); with sign, the strong signature
    // of the test key follows it. False on failure.
    bool Write(const std::string& path, bool sign = false, const std::string& tag = "ARCHIVE") const;

    const std::vector<PatchArchiveMember>& Members() const { return m_members; }

private:
    bool Has(const std::string& name) const;
    std::vector<PatchArchiveMember> m_members;
};

} // namespace VarnholtTest
