// InstallerFile: the installer's handle on one plain file on disk.
//
// It holds the file's path (in '/' form) and the core file unit of the open
// file, and reports every failure as an InstallerStatus whose text names the
// file. Positions and counts are 32-bit: the installer's own files (working
// files, logs, documents) stay below 4 GiB, and a larger file is reported as
// such rather than read with a wrapped size.
//
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerStatus.h"
#include "System/Memory/Memory.h"

namespace Varnholt {
class IOUnit;
}

// Whole-file and whole-member reads refuse anything larger than their limit
// before allocating: documents are capped at 16 MiB, command and list files
// (whose callers pass the larger cap) at 64 MiB.
inline constexpr std::uint32_t k_documentSizeLimit = 16u * 1024 * 1024;
inline constexpr std::uint32_t k_listFileSizeLimit = 64u * 1024 * 1024;

class InstallerFile
{
  public:
    // Flags of Create.
    enum CreateFlags : std::uint32_t
    {
        k_createOrTruncate = 0,
        // Create a new file only: anything at the path, a symbolic link
        // included, makes Create fail and stays untouched.
        k_createExclusive = 0x1,
    };

    InstallerFile() = default;
    // Closes an open file; the result is dropped.
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    bool IsOpen() const { return !m_path.empty(); }
    // The path held, or "<unknown>" when closed.
    std::string DisplayPath() const;

    // Opens an existing file for reading and writing, else for reading only.
    // A missing file is never created.
    InstallerStatus Open(const char* path);
    // Opens the resource fork of the existing file at path; the path held is
    // the file's followed by "/..namedfork/rsrc". On Linux the fork is an
    // extended attribute of the file (Platform/ForkStore.h), read into
    // memory here and written back when the unit is flushed or the object
    // closed. Where the file system
    // keeps no user attributes the answer is a WARNING and the object is
    // open on a fork that reads as empty and drops what is written.
    InstallerStatus OpenRF(const char* path);
    // Creates the file, or with flags 0 truncates an existing one, for
    // reading and writing. Called on a closed object.
    InstallerStatus Create(const char* path, std::uint32_t flags = k_createOrTruncate);
    // Releases the unit and forgets the path; SUCCESS when already closed.
    InstallerStatus Close();

    InstallerStatus Resize(std::uint32_t size);
    // A size of 4 GiB or more is reported as 0xFFFFFFFF with a WARNING.
    // *size is not written on failure.
    InstallerStatus GetFileSize(std::uint32_t* size);
    InstallerStatus Read(std::uint32_t position, std::uint32_t count, void* destination);
    InstallerStatus Overwrite(std::uint32_t position, std::uint32_t count, const void* source);
    // The Finder type and creator of the open file (four-character codes,
    // first character in the high byte); the record's other fields stay.
    // Failures are WARNINGs: a file without them still works.
    InstallerStatus SetTypeAndCreator(std::uint32_t type, std::uint32_t creator);
    // Replaces the Finder flags of the open file. Failures are ERRORs, except
    // on a file system that keeps no user attributes, where the flags cannot
    // be had at all (WARNING).
    InstallerStatus SetFinderFlags(std::uint16_t flags);

    // The unit of the open file (null when closed); the object keeps its
    // reference.
    Varnholt::IOUnit* GetIOUnit() const { return m_unit; }

    // Reads the whole file at path into the buffer. A file larger than limit
    // (or of 4 GiB or more) is refused before anything is allocated; a failed
    // open leaves the buffer untouched, a failed read leaves it empty.
    static InstallerStatus ReadWhole(const char* path, Varnholt::Memory::ByteBuffer& buffer,
                                     std::uint32_t limit = k_documentSizeLimit);

  private:
    std::string m_path;
    Varnholt::IOUnit* m_unit = nullptr;
};
