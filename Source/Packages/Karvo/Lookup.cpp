// Name and digest lookup across the open archives, and the archive's name set.
#include "Packages/Karvo/Lookup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/File/FileStack.h"
#include "System/String/String.h"

namespace Varnholt::Karvo {

namespace {

// The name list is text from the archive and is read up to this many bytes,
// as the other lists read from archives are: a few megabytes of stored bytes
// can claim gigabytes of short lines, each a lookup and a line on standard
// error. Names past the limit count as missing (the names are incomplete).
constexpr std::uint64_t k_maximumNameListBytes = 64ull << 20;

// A null digest counts as zero, so LocateInArchive takes both "no digest given" and "all 16 bytes
// zero" as a request to search by name.
bool IsZeroDigest(const std::uint8_t* digest)
{
    if (!digest)
        return true;
    for (int i = 0; i < 16; ++i)
        if (digest[i])
            return false;
    return true;
}

// The prefix followed by the name, refused when it does not fit.
bool MakeFullName(const Archive* archive, const char* name, char* out)
{
    std::size_t prefix = archive->prefix.size();
    std::size_t length = String::Length(name);
    // The test is >= because the terminator needs a byte too: a prefix of 4 and a name of 10 fill
    // out[0] to out[13], and out[14] takes the zero. An overlong name is refused rather than cut,
    // since a cut name could match a different member.
    if (prefix + length >= QFILE_MAX_PATH)
        return false;
    std::memcpy(out, archive->prefix.data(), prefix);
    std::memcpy(out + prefix, name, length);
    out[prefix + length] = 0;
    return true;
}

// One used hash slot, reduced to its two check hashes. The order compares a, then b, and leaves
// out seen, so Mark can set seen inside the sorted vector without disturbing the order its binary
// search depends on.
struct CheckPair {
    std::uint32_t a;
    std::uint32_t b;
    bool seen;
    bool operator<(const CheckPair& other) const { return a != other.a ? a < other.a : b < other.b; }
};

struct NameSetBuilder {
    Archive* archive;
    Vector<CheckPair> pairs;
    // Counts the pairs no name has matched yet. Mark lowers it once per entry, so 0 at the end
    // means every used slot got a name.
    std::uint32_t unseen = 0;

    // Marks every entry equal to the name's pair seen; false when none is.
    bool Mark(const char* name, std::size_t length)
    {
        CheckPair key{HashName(k_hashCheckA, name, length), HashName(k_hashCheckB, name, length), false};
        // Needs pairs sorted beforehand. Several slots may hold the same pair, and one name
        // accounts for all of them: with three entries of which two are equal, marking that name
        // takes unseen from 3 to 1.
        auto range = std::equal_range(pairs.begin(), pairs.end(), key);
        for (auto it = range.first; it != range.second; ++it)
            if (!it->seen) {
                it->seen = true;
                --unseen;
            }
        // Answers whether the name is known, not whether it was new, so a name listed twice is
        // still accepted the second time while unseen stays put.
        return range.first != range.second;
    }

    static void OnName(const char* name, std::uint32_t length, void* context)
    {
        auto* self = static_cast<NameSetBuilder*>(context);
        // The name arrives with a length, so it is copied into a string of its own before c_str()
        // is handed to the hashing and to the message, which needs a terminator.
        CoreString text(name, length);
        if (self->Mark(text.c_str(), length))
            self->archive->names.emplace(text, true);
        else
            std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", text.c_str());
    }
};

}  // namespace

// Splits the name at both kinds of slash and refuses any component that is exactly "..". In
// "a/../b" the second slash is at index 4 and the part began at 2, so the length is 2 and both
// characters are dots: refused. "a..b" and "..." pass because their lengths are 4 and 3.
bool StaysInsideFolder(const char* name, bool allowRooted)
{
    if (!name)
        return false;
    if (!allowRooted && (name[0] == '/' || name[0] == '\\' || File::GetRootLength(name) != 0))
        return false;
    const char* part = name;
    for (const char* p = name;; ++p) {
        // The terminating zero ends a component like a slash does, and the ".." test runs before
        // the loop breaks, so a trailing ".." is caught as well.
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return false;
            if (*p == 0)
                break;
            part = p + 1;
        }
    }
    return true;
}

void BuildDigestIndex(Archive* archive)
{
    if (!archive)
        return;
    LoadArchiveTables(archive);
    if (archive->digestIndexValid)
        return;
    // Entries from an earlier, no longer valid index are dropped first; otherwise emplace would
    // keep their old block numbers. The valid flag is set only once the loop has finished.
    archive->digestIndex.clear();
    for (std::uint32_t i = 0; i < archive->blockTable.size(); ++i) {
        Digest digest;
        std::memcpy(digest.data(), archive->blockTable[i].md5, 16);
        archive->digestIndex.emplace(digest, i);  // the first occurrence stays
    }
    archive->digestIndexValid = 1;
}

std::int32_t FindByDigest(Archive* archive, const std::uint8_t* digest, std::uint8_t* deletionMarker)
{
    // Cleared before any early return, so the caller reads 0 whenever no block is found.
    if (deletionMarker)
        *deletionMarker = 0;
    if (!archive || !digest)
        return -1;
    BuildDigestIndex(archive);
    Digest key;
    std::memcpy(key.data(), digest, 16);
    auto it = archive->digestIndex.find(key);
    // The index found is checked against the current table size before it is used as a subscript.
    // A block that is a deletion marker still gives its index; only the flag tells the caller to
    // treat it as deleted.
    if (it == archive->digestIndex.end() || it->second >= archive->blockTable.size())
        return -1;
    if (deletionMarker)
        *deletionMarker = (archive->blockTable[it->second].flags & KRV_FILE_DELETE_MARKER) ? 1 : 0;
    return static_cast<std::int32_t>(it->second);
}

std::uint32_t LocateInArchive(Archive* archive, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                              LocateRecord* record)
{
    if (!archive || !record)
        return QFILE_LOCATE_NONE;
    // The open count tested is that of the archive passed in, so a view is judged by its own count
    // and not by its parent's.
    if (!(flags & QFILE_FLAG_CLOSED_ARCHIVES) && archive->openCount.load() <= 0)
        return QFILE_LOCATE_NONE;
    // A view has no tables of its own: its names live in the parent.
    Archive* target = archive->IsView() ? archive->parent : archive;
    std::uint8_t marker = 0;

    if (!IsZeroDigest(digest)) {
        if (archive->IsFolder())
            return QFILE_LOCATE_NONE;
        record->blockIndex = FindByDigest(target, digest, &marker);
        record->archive = target;
    } else {
        if (!name)
            return QFILE_LOCATE_NONE;
        // The prefix comes from the archive passed in, while the tables searched are the target's.
        // A view thus finds its members under prefix + name in the parent.
        char full[QFILE_MAX_PATH];
        if (!MakeFullName(archive, name, full))
            return QFILE_LOCATE_NONE;
        if (archive->IsFolder()) {
            // FindOverrideFile is told only the full name, not the folder, so a folder without a
            // prefix would repeat a question already asked. overrideTried is set by Locate or by
            // the first such folder and spares the repeat.
            if (record->overrideTried && archive->prefix.empty())
                return QFILE_LOCATE_NONE;
            // Names from file lists and archives become paths below the
            // folder here.
            if (StaysInsideFolder(name, false) && FindOverrideFile(full, QFILE_OVERRIDE_FULL_NAME, record->path)) {
                record->archive = archive;
                return QFILE_LOCATE_LOOSE_FILE;
            }
            if (archive->prefix.empty())
                record->overrideTried = 1;
            return QFILE_LOCATE_NONE;
        }
        // Locate has tried only the bare name as an override, so the prefixed name of a view is
        // tried here, ahead of the parent's hash table.
        if (!archive->prefix.empty() && (flags & QFILE_FLAG_OVERRIDE_FULL_NAME) && StaysInsideFolder(full, false) &&
            FindOverrideFile(full, QFILE_OVERRIDE_FULL_NAME, record->path))
            return QFILE_LOCATE_OVERRIDE;
        record->hashSlot = FindHashEntry(target, full, &marker);
        record->blockIndex =
            record->hashSlot >= 0 ? static_cast<std::int32_t>(target->hashTable[record->hashSlot].blockIndex) : -1;
    }
    // Tested before the block index, because a deleted name may still have a valid block.
    // Returning a result other than NONE also ends the search in Locate, which is how the marker
    // hides the name in later archives.
    if (marker)
        return QFILE_LOCATE_DELETION_MARKER;
    // The table's unsigned block index was cast to signed, so values from 0x80000000 up are
    // negative here and count as not found: 0xFFFFFFFE becomes -2.
    if (record->blockIndex < 0)
        return QFILE_LOCATE_NONE;
    record->archive = target;
    return QFILE_LOCATE_MEMBER;
}

std::uint32_t Locate(QFileArchive handle, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                     bool takeArchive, LocateResult* result)
{
    *result = LocateResult();
    Archive* archive = nullptr;
    if (handle) {
        archive = GetArchivePtr(handle, true);
        if (!archive)
            return QFILE_LOCATE_NONE;
    }
    LocateRecord record;
    // Disk paths are written straight into the caller's result; no copy is made later.
    record.path = result->path;

    // An override file on disk comes before every archive.
    std::uint32_t found = QFILE_LOCATE_NONE;
    constexpr std::uint32_t k_overrideFlags = QFILE_FLAG_OVERRIDE_FULL_NAME | QFILE_FLAG_OVERRIDE_BASE_NAME;
    if (flags & k_overrideFlags) {
        record.overrideTried = 1;
        // A rooted name is the caller's explicit choice of file; a relative
        // one must stay below the base path.
        if (name && StaysInsideFolder(name, true) && FindOverrideFile(name, flags & k_overrideFlags, record.path))
            found = QFILE_LOCATE_OVERRIDE;
        else
            record.path[0] = 0;
    }
    // With QFILE_FLAG_DISK_ONLY and no override file, the answer stays QFILE_LOCATE_NONE.
    if (found == QFILE_LOCATE_NONE && !(flags & QFILE_FLAG_DISK_ONLY)) {
        // One search across the archives sees one registry: none is opened
        // or closed beneath it.
        RegistryLock lock;
        QFileArchive searched = nullptr;
        if (archive) {
            found = LocateInArchive(archive, name, digest, flags, &record);
            searched = archive;
        } else {
            for (Archive* candidate : GetArchiveRegistry()->archives) {
                found = LocateInArchive(candidate, name, digest, flags, &record);
                // The first archive with any answer wins, so registry order decides between
                // archives holding the same name.
                if (found != QFILE_LOCATE_NONE) {
                    searched = candidate;
                    break;
                }
            }
        }
        if (found == QFILE_LOCATE_MEMBER || found == QFILE_LOCATE_LOOSE_FILE) {
            // The reference is taken under the registry mutex, so the archive
            // cannot go between the search and its use.
            if (takeArchive && record.archive) {
                // For a member found through a view this is the parent, which owns the tables,
                // while result->handle is the view that was searched.
                record.archive->references.fetch_add(1);
                result->archive = record.archive;
            }
            result->handle = searched;
            if (found == QFILE_LOCATE_MEMBER) {
                result->blockIndex = record.blockIndex;
                result->hashSlot = record.hashSlot;
            }
        }
    }
    // Pairs with GetArchivePtr above. It runs after the block holding the registry lock has ended.
    if (archive)
        ReleaseArchive(archive);
    result->located = found;
    return found;
}

// A reference is requested exactly when outArchive is given, so none is taken without someone to
// release it. Callers must test the return value: with nothing found, outBlockIndex receives 0,
// which is also a valid block index.
std::uint32_t LocateFile(QFileArchive handle, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                         QFileArchive* outHandle, Archive** outArchive, std::int32_t* outBlockIndex,
                         std::int32_t* outHashSlot, char* path)
{
    LocateResult result;
    Locate(handle, name, digest, flags, outArchive != nullptr, &result);
    if (outHandle)
        *outHandle = result.handle;
    if (outArchive)
        *outArchive = result.archive;
    if (outBlockIndex)
        *outBlockIndex = result.blockIndex;
    if (outHashSlot)
        *outHashSlot = result.hashSlot;
    if (path)
        String::Copy(path, result.path, QFILE_MAX_PATH);
    return result.located;
}

bool IsDeletionMarker(Archive* archive, const char* name)
{
    LocateResult result;
    // Flags 0 keep override files out of the question and make an archive with an open count of 0
    // answer false.
    return Locate(archive, name, nullptr, 0, false, &result) == QFILE_LOCATE_DELETION_MARKER;
}

bool AcquireArchiveNames(Archive* archive)
{
    if (!archive)
        return false;
    // Only the first use builds the set; later ones get the stored answer. Each call counts as a
    // use, even one that answers false, and needs its own ReleaseArchiveNames.
    if (archive->namesUseCount++ > 0)
        return archive->namesComplete != 0;

    LoadArchiveTables(archive);
    NameSetBuilder builder;
    builder.archive = archive;
    for (const HashEntry& entry : archive->hashTable)
        if (entry.blockIndex <= k_hashSlotLastUsed)
            builder.pairs.push_back({entry.hashA, entry.hashB, false});
    // Must come before the first Mark, whose binary search needs sorted pairs.
    std::sort(builder.pairs.begin(), builder.pairs.end());
    builder.unseen = static_cast<std::uint32_t>(builder.pairs.size());

    // Reserved names are marked first, so a list that leaves them out can still be complete. They
    // are stored with false, names from the list with true.
    for (const char* reserved : {k_listFileName, k_attributesName, k_signatureName})
        if (builder.Mark(reserved, std::strlen(reserved)))
            archive->names.emplace(CoreString(reserved), false);

    IOKarvoUnit* list = nullptr;
    // The flag lets the list be read even while the archive's open count is 0. Without a list,
    // only the reserved names are known.
    if (QFileOpenFileEx(archive, k_listFileName, nullptr, QFILE_FLAG_CLOSED_ARCHIVES, &list) == QFILE_OPENED_MEMBER) {
        ListFileParser parser;
        std::uint8_t piece[4096];
        std::uint64_t position = 0;
        while (position < k_maximumNameListBytes) {
            // Near the limit the last piece shrinks: with 100 bytes left to read, want is 100 and
            // not 4096.
            const auto want =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof piece, k_maximumNameListBytes - position));
            std::uint32_t done = 0;
            if (!list->Read(piece, position, want, &done) || done == 0)
                break;
            position += done;
            if (!parser.Feed(piece, done, &NameSetBuilder::OnName, &builder))
                break;
        }
    }
    if (list)
        IOUnit::Release(list);

    // Listed names that match no slot do not count against the archive; only slots without a name
    // do. An empty table is therefore complete.
    if (builder.unseen > 0) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->name);
        archive->namesComplete = 0;
    } else {
        archive->namesComplete = 1;
    }
    return archive->namesComplete != 0;
}

void ReleaseArchiveNames(Archive* archive)
{
    if (!archive)
        return;
    if (--archive->namesUseCount <= 0) {
        // Held at 0 so that a surplus release cannot leave a negative count, after which a second
        // user would build the set again.
        archive->namesUseCount = 0;
        archive->names.clear();
        archive->namesComplete = 0;
    }
}

}  // namespace Varnholt::Karvo

using namespace Varnholt::Karvo;

std::uint32_t QFileLocateFile(QFileArchive archive, const char* name, std::uint32_t flags, QFileArchive* out)
{
    LocateResult result;
    // No reference is requested, so the caller has nothing to release and the handle alone does
    // not keep the archive alive.
    Locate(archive, name, nullptr, flags, false, &result);
    if (out)
        *out = result.handle;
    return result.located == QFILE_LOCATE_DELETION_MARKER ? QFILE_LOCATE_NONE : result.located;
}
