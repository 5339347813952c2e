// Enumerators of archive members and of the files below a folder-backed
// archive.
#include "Packages/Karvo/Enumerator.h"

#include <algorithm>
#include <cstring>

#include "Packages/Karvo/Lookup.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

namespace Varnholt::Karvo {

namespace {

// Copies text into the buffer, cut to size - 1 characters, '/' turned into
// '\' when asked.
void CopyOut(char* buffer, std::uint32_t size, const char* text, std::size_t length, bool backslashes)
{
    // A size of 0 has to stop here: size - 1 is unsigned and would wrap to a huge limit.
    if (!buffer || size == 0)
        return;
    std::size_t n = std::min<std::size_t>(length, size - 1);
    for (std::size_t i = 0; i < n; ++i)
        buffer[i] = backslashes && text[i] == '/' ? '\\' : text[i];
    buffer[n] = 0;
}

}  // namespace

void* Enumerator::operator new(std::size_t size)
{
    return Memory::Allocate(size, Memory::k_zeroFill, __FILE__, __LINE__, "Enumerator");
}

void Enumerator::operator delete(void* block)
{
    Memory::Free(block);
}

Enumerator::Enumerator(Archive* archive, const char* folder, std::uint32_t flags)
    : m_archive(archive), m_flags(flags), m_prefixValid(true)
{
    // This reference is the enumerator's own, so the archive outlives the one the opener gives
    // back.
    if (m_archive)
        m_archive->references.fetch_add(1);
    std::uint32_t length = String::Length(folder);
    // A constructor cannot return a failure, so an overlong folder is only noted here and Begin
    // refuses it. The prefix then stays empty, which the derived constructors must cope with.
    if (length > QFILE_MAX_ENUM_PREFIX) {
        m_prefixValid = false;
        return;
    }
    m_prefix.assign(folder ? folder : "", length);
    for (char& c : m_prefix)
        if (c == '/')
            c = '\\';
    // The closing separator keeps the match on whole folder names: "units/human" becomes
    // "units\human\", which "units\humanoid.txt" does not start with. An empty prefix stays empty
    // and matches every name.
    if (!m_prefix.empty() && m_prefix.back() != '\\')
        m_prefix.push_back('\\');
}

Enumerator::~Enumerator()
{
    if (m_archive)
        ReleaseArchive(m_archive);
}

// ---------------------------------------------------------------------------

std::size_t KRVEnumerator::FolderHash::operator()(const CoreString& text) const
{
    std::uint32_t hash = 2166136261u;
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
    for (char c : text)
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return hash;
}

KRVEnumerator::KRVEnumerator(Archive* archive, const char* folder, std::uint32_t flags)
    : Enumerator(archive, folder, flags)
{
    // The folder listed is never reported itself.
    CoreString self = m_prefix;
    // The prefix "units\" is entered as "units". With no prefix the empty string goes in, so a
    // name that begins with a backslash yields no empty folder.
    if (!self.empty())
        self.pop_back();
    m_foldersReported.insert(self);
}

KRVEnumerator::~KRVEnumerator()
{
    // Only a begun enumerator holds a use of the names. It goes back under the lock, and the lock
    // ends before the base destructor drops the archive reference.
    if (m_begun) {
        Thread::MutexLock lock(&m_archive->mutex);
        ReleaseArchiveNames(m_archive);
    }
}

bool KRVEnumerator::Begin()
{
    if (!m_prefixValid || !m_archive)
        return false;
    Thread::MutexLock lock(&m_archive->mutex);
    // A false answer does not stop the listing: it runs over the names there are and ends with
    // QFILE_ENUM_END_INCOMPLETE. The use is released by the destructor in both cases.
    m_complete = AcquireArchiveNames(m_archive) ? 1 : 0;
    m_begun = true;
    m_resume.clear();  // the empty name comes before every other
    return true;
}

bool KRVEnumerator::FindUnreportedFolder(const CoreString& name, CoreString* found) const
{
    // From the innermost folder outwards, up to the first one reported.
    bool have = false;
    // The last folder stored is the outermost unreported one, so parents come before children. For
    // "a\b\c.txt" with nothing reported, the loop stores "a\b", then "a", and answers "a"; once
    // that is in the set, the next call answers "a\b".
    std::size_t cut = name.rfind('\\');
    while (cut != CoreString::npos) {
        CoreString folder = name.substr(0, cut);
        if (m_foldersReported.count(folder))
            break;
        *found = folder;
        have = true;
        // A separator at 0 ends the walk, since cut - 1 would wrap to npos and start the search
        // again from the end of the name.
        cut = cut == 0 ? CoreString::npos : name.rfind('\\', cut - 1);
    }
    return have;
}

std::uint32_t KRVEnumerator::Next(char* buffer, std::uint32_t size)
{
    if (!m_begun)
        return QFILE_ENUM_END;
    Thread::MutexLock lock(&m_archive->mutex);
    const NameMap::const_iterator end = m_archive->names.end();
    // The mutex is free between calls and the map may change, so the place is kept as a name and
    // not as an iterator. If that name has gone, lower_bound lands on the one after it. The end
    // has no name and needs its own flag.
    NameMap::const_iterator position = m_atEnd ? end : m_archive->names.lower_bound(m_resume);
    const std::uint32_t code = Step(position, buffer, size);
    m_atEnd = position == end;
    if (!m_atEnd)
        m_resume = position->first;
    return code;
}

std::uint32_t KRVEnumerator::Step(NameMap::const_iterator& position, char* buffer, std::uint32_t size)
{
    const std::size_t prefixLength = m_prefix.size();
    const NameMap::const_iterator end = m_archive->names.end();
    for (;;) {
        if (position == end)
            return m_complete ? QFILE_ENUM_END : QFILE_ENUM_END_INCOMPLETE;
        const CoreString& name = position->first;
        // Names outside the prefix are stepped over one at a time, and the walk goes on behind the
        // matching ones to the end of the map.
        if (!position->second || name.compare(0, prefixLength, m_prefix) != 0 || name.size() < prefixLength) {
            ++position;
            continue;
        }
        if (m_flags & QFILE_ENUM_FOLDERS) {
            CoreString found;
            if (FindUnreportedFolder(name, &found)) {
                m_foldersReported.insert(found);
                const std::size_t relative = found.size() - std::min(found.size(), prefixLength);
                // The terminator needs a byte too: a relative name of 5 characters takes a buffer
                // of 6. A buffer that is too small ends the listing, so a retry with a larger one
                // gets the end code.
                if (relative >= size) {
                    position = end;
                    return QFILE_ENUM_BUFFER_TOO_SMALL;
                }
                const char* part = found.c_str() + std::min(found.size(), prefixLength);
                // Without the recursive flag only direct children count. With prefix "a\", the
                // folder "a\b\c" leaves "b\c" and is skipped, and the name that led to it can go
                // as well because it lies deeper still.
                if (!(m_flags & QFILE_ENUM_RECURSIVE) && std::strchr(part, '\\')) {
                    ++position;
                    continue;
                }
                // The position stays on this name, so the next call finds its next inner folder
                // or, when none is left, reports the name itself.
                CopyOut(buffer, size, part, relative, false);
                return QFILE_ENUM_FOLDER;
            }
        }
        if (m_flags & (QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS)) {
            const char* part = name.c_str() + prefixLength;
            if (!(m_flags & QFILE_ENUM_RECURSIVE) && std::strchr(part, '\\')) {
                ++position;
                continue;
            }
            std::uint32_t code = QFILE_ENUM_FILE;
            // Deletion markers get their own code when asked for and are passed over otherwise.
            if (IsDeletionMarker(m_archive, name.c_str())) {
                if (!(m_flags & QFILE_ENUM_DELETION_MARKERS)) {
                    ++position;
                    continue;
                }
                code = QFILE_ENUM_DELETION_MARKER;
            }
            const std::size_t relative = name.size() - prefixLength;
            if (relative >= size) {
                position = end;
                return QFILE_ENUM_BUFFER_TOO_SMALL;
            }
            CopyOut(buffer, size, part, relative, false);
            ++position;
            return code;
        }
        ++position;
    }
}

// ---------------------------------------------------------------------------

OnDiskEnumerator::OnDiskEnumerator(Archive* archive, const char* folder, std::uint32_t flags)
    : Enumerator(archive, folder, flags)
{
    // Only the separators differ from m_prefix; the length is the same. Disk paths are built with
    // '/', and Report turns them back for the caller.
    m_diskPrefix = m_prefix;
    for (char& c : m_diskPrefix)
        if (c == '\\')
            c = '/';
}

bool OnDiskEnumerator::CollectEntry(File::DirectoryEntry* entry)
{
    auto* self = static_cast<OnDiskEnumerator*>(entry->userData);
    // m_scanning ends in '/', so the entry's name can be appended directly.
    CoreString path = self->m_scanning;
    path += entry->name;
    if (entry->isDirectory)
        self->m_folders.push_back(path);
    else
        self->m_files.push_back(path);
    return true;
}

bool OnDiskEnumerator::Scan(const CoreString& folder)
{
    const std::size_t before = m_folders.size();
    m_scanning = folder;
    bool ok = File::Enumerate(folder.c_str(), this, &OnDiskEnumerator::CollectEntry, true);
    // New folders land behind those still waiting and need sorting in. With "b" and "c" waiting,
    // scanning "b" adds "b/x" after "c"; once "b" is popped, the sort puts "b/x" first, so a
    // subtree is finished before its siblings. The first scan starts with an empty list and sets
    // no flag.
    if (before > 0 && m_folders.size() > before)
        m_sortFolders = true;
    return ok;
}

bool OnDiskEnumerator::Begin()
{
    // A listing on disk needs a named folder; an empty prefix is refused.
    if (!m_prefixValid || m_diskPrefix.empty())
        return false;
    if (File::Exists(m_diskPrefix.c_str()) != File::directory)
        return false;
    return Scan(m_diskPrefix);
}

std::uint32_t OnDiskEnumerator::Report(const CoreString& path, char* buffer, std::uint32_t size, std::uint32_t code)
{
    const std::size_t skip = std::min(path.size(), m_diskPrefix.size());
    const std::size_t relative = path.size() - skip;
    if (relative >= size) {
        // Emptying both lists ends the listing, so the following call returns QFILE_ENUM_END.
        m_files.clear();
        m_folders.clear();
        return QFILE_ENUM_BUFFER_TOO_SMALL;
    }
    CopyOut(buffer, size, path.c_str() + skip, relative, true);
    return code;
}

std::uint32_t OnDiskEnumerator::Next(char* buffer, std::uint32_t size)
{
    for (;;) {
        while (!m_files.empty()) {
            if (m_flags & QFILE_ENUM_FILES) {
                // This is a copy because Report may clear m_files, which would leave a reference
                // to its front dangling.
                CoreString path = m_files.front();
                std::uint32_t code = Report(path, buffer, size, QFILE_ENUM_FILE);
                if (code == QFILE_ENUM_FILE)
                    m_files.pop_front();
                return code;
            }
            m_files.pop_front();
        }
        if (m_folders.empty())
            return QFILE_ENUM_END;
        // The folder stays at the front while it is scanned, so its subfolders queue behind it.
        // Its files wait in m_files and come out on later calls, after the folder itself.
        CoreString folder = m_folders.front();
        if (m_flags & QFILE_ENUM_RECURSIVE)
            Scan(folder + "/");
        if (m_flags & QFILE_ENUM_FOLDERS) {
            std::uint32_t code = Report(folder, buffer, size, QFILE_ENUM_FOLDER);
            // Report has emptied m_folders in this case, so the pop below must not be reached.
            if (code != QFILE_ENUM_FOLDER)
                return code;
        }
        m_folders.pop_front();
        // Sorting waits for the pop; done earlier, it could move another folder to the front and
        // lose that one.
        if (m_sortFolders) {
            std::sort(m_folders.begin(), m_folders.end());
            m_sortFolders = false;
        }
        if (m_flags & QFILE_ENUM_FOLDERS)
            return QFILE_ENUM_FOLDER;
    }
}

}  // namespace Varnholt::Karvo

using namespace Varnholt;
using namespace Varnholt::Karvo;

bool QFileOpenArchiveEnumerator(QFileArchive handle, const char* folder, std::uint32_t flags, Enumerator** out)
{
    if (out)
        *out = nullptr;
    if (!out)
        return false;
    Archive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    char full[1024];
    Path::Combine(full, sizeof full, archive->prefix.c_str(), folder ? folder : "");
    bool result = false;
    // A view has no listing of its own: its prefix goes in front of the folder and the parent is
    // asked, so nested views add their prefixes one by one.
    if (archive->IsView()) {
        result = QFileOpenArchiveEnumerator(archive->parent, full, flags, out);
    } else if (!(flags & (QFILE_ENUM_FILES | QFILE_ENUM_FOLDERS))) {
        SetArchiveError(QFILE_ERROR_INVALID_PARAMETER, "QFileOpenArchiveEnumerator- QFILE_ERROR_INVALID_PARAMETER");
    } else {
        // An archive with an IO unit is listed from its names, one without from the folders on
        // disk.
        Enumerator* enumerator = archive->ioUnit ? static_cast<Enumerator*>(new KRVEnumerator(archive, full, flags))
                                                 : static_cast<Enumerator*>(new OnDiskEnumerator(archive, full, flags));
        if (enumerator->Begin()) {
            *out = enumerator;
            result = true;
        } else {
            // Deleting gives back the archive reference taken by the constructor.
            delete enumerator;
        }
    }
    ReleaseArchive(archive);
    return result;
}

std::uint32_t QFileEnumeratorNext(Enumerator* enumerator, char* buffer, std::uint32_t size)
{
    // A null enumerator reads as an empty listing.
    return enumerator ? enumerator->Next(buffer, size) : QFILE_ENUM_END;
}

bool QFileCloseArchiveEnumerator(Enumerator* enumerator)
{
    // Closing is what frees the archive reference and any use of the names; null is accepted.
    delete enumerator;
    return true;
}
