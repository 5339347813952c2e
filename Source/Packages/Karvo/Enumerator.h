// Enumerators list what lies under a folder of an open archive: the members
// of an archive with a file (from its name set), or the files and folders on
// disk below a folder-backed archive, one name per call, relative to the
// folder, with a code saying what the name is.
//
// One enumerator belongs to one thread. The archive's names may change
// while a member enumerator is in use: it goes on from the first name at or
// after the one it stopped at, so a name added behind it may be listed and
// one removed is not.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_set>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"

// Enumerator flags.
constexpr std::uint32_t QFILE_ENUM_RECURSIVE = 0x1;
constexpr std::uint32_t QFILE_ENUM_FILES = 0x2;
constexpr std::uint32_t QFILE_ENUM_FOLDERS = 0x4;
constexpr std::uint32_t QFILE_ENUM_DELETION_MARKERS = 0x8;  // archives with a file only

// Codes of QFileEnumeratorNext.
constexpr std::uint32_t QFILE_ENUM_END = 0;
constexpr std::uint32_t QFILE_ENUM_END_INCOMPLETE = 1;  // the archive's name list was incomplete
constexpr std::uint32_t QFILE_ENUM_FILE = 2;
constexpr std::uint32_t QFILE_ENUM_FOLDER = 3;
constexpr std::uint32_t QFILE_ENUM_DELETION_MARKER = 4;
constexpr std::uint32_t QFILE_ENUM_BUFFER_TOO_SMALL = 6;  // the enumeration is then at its end

// The longest folder prefix an enumerator takes.
constexpr std::uint32_t QFILE_MAX_ENUM_PREFIX = 1023;

namespace Varnholt::File {
struct DirectoryEntry;
}

namespace Varnholt::Karvo {

class Enumerator {
public:
    // Takes its own reference on the archive. `folder` is the full folder
    // ('/' or '\' separated, null for none).
    Enumerator(Archive* archive, const char* folder, std::uint32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Begin() = 0;
    virtual std::uint32_t Next(char* buffer, std::uint32_t size) = 0;

    // Enumerators live in the core allocator's memory.
    static void* operator new(std::size_t size);
    static void operator delete(void* block);

protected:
    Archive* m_archive;
    std::uint32_t m_flags;
    CoreString m_prefix;  // '\'-separated, ending in '\' unless empty
    bool m_prefixValid;   // false when the folder was too long
};

// Members of an archive with a file, in the name set's case-insensitive
// order; the prefix is compared letter case counting.
class KRVEnumerator : public Enumerator {
public:
    KRVEnumerator(Archive* archive, const char* folder, std::uint32_t flags);
    ~KRVEnumerator() override;
    bool Begin() override;
    std::uint32_t Next(char* buffer, std::uint32_t size) override;

private:
    // Walks from position (moved along) to the next name to report; its code.
    std::uint32_t Step(NameMap::const_iterator& position, char* buffer, std::uint32_t size);
    // The outermost folder of the name that has not been reported yet.
    bool FindUnreportedFolder(const CoreString& name, CoreString* found) const;

    bool m_begun = false;
    std::uint8_t m_complete = 0;
    // Where the next call starts: the first name at or after this one, in
    // the name set's order (not an iterator, which a removed name would
    // leave dangling).
    CoreString m_resume;
    bool m_atEnd = false;
    struct FolderHash {
        std::size_t operator()(const CoreString& text) const;
    };
    std::unordered_set<CoreString, FolderHash, std::equal_to<CoreString>, CoreAllocator<CoreString>> m_foldersReported;
};

// Files and folders below a folder-backed archive's folder: a folder's files
// come before its sub-folders, which are reported in byte order of their
// paths; symbolic links count as files.
class OnDiskEnumerator : public Enumerator {
public:
    OnDiskEnumerator(Archive* archive, const char* folder, std::uint32_t flags);
    bool Begin() override;
    std::uint32_t Next(char* buffer, std::uint32_t size) override;

private:
    using Queue = std::deque<CoreString, CoreAllocator<CoreString>>;
    static bool CollectEntry(Varnholt::File::DirectoryEntry* entry);
    bool Scan(const CoreString& folder);
    std::uint32_t Report(const CoreString& path, char* buffer, std::uint32_t size, std::uint32_t code);

    CoreString m_diskPrefix;  // the folder as a disk path, ending in '/'
    CoreString m_scanning;    // the folder being scanned
    Queue m_files;
    Queue m_folders;
    bool m_sortFolders = false;
};

}  // namespace Varnholt::Karvo

// Opens an enumerator of the folder (null: the archive's top) of the archive.
// A view lists its parent's folder. Flags without QFILE_ENUM_FILES and
// QFILE_ENUM_FOLDERS are refused with QFILE_ERROR_INVALID_PARAMETER.
bool QFileOpenArchiveEnumerator(QFileArchive archive, const char* folder, std::uint32_t flags,
                                Varnholt::Karvo::Enumerator** out);
// The next name into buffer (size including the terminator) and its code.
std::uint32_t QFileEnumeratorNext(Varnholt::Karvo::Enumerator* enumerator, char* buffer, std::uint32_t size);
// Deletes the enumerator (null is fine); true.
bool QFileCloseArchiveEnumerator(Varnholt::Karvo::Enumerator* enumerator);
