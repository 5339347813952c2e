// Resource forks and Finder information on Linux.
//
// Linux files have neither, so both are kept in extended attributes of the
// file, where `getfattr` shows them and `cp --preserve=xattr` and `rsync -X`
// carry them along:
// - "user.com.apple.FinderInfo": 32 bytes in the Mac's big-endian layout,
//   bytes 0-3 the file type, 4-7 the creator, 8-9 the Finder flags, 10-31
//   kept as found;
// - "user.com.apple.ResourceFork": the fork's bytes.
//
// Every function works on an open file descriptor, never on a path: the
// attributes reach exactly the file the caller opened (whatever letter case
// its path was given in) and no symbolic link is followed. Each answers 0 or
// the errno of the failure; ENOTSUP means the file system keeps no user
// attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Varnholt::Platform {

inline constexpr const char k_finderInfoAttribute[] = "user.com.apple.FinderInfo";
inline constexpr const char k_resourceForkAttribute[] = "user.com.apple.ResourceFork";

inline constexpr std::size_t k_finderInfoSize = 32;
// The kernel keeps at most 64 KiB in one attribute (and ext4 without large
// attributes about one block), so a longer fork cannot be stored.
inline constexpr std::size_t k_maximumForkSize = 65536;

using FinderInfo = std::uint8_t[k_finderInfoSize];

// The file's Finder record. An absent attribute, or one of another length,
// reads as 32 zero bytes (answer 0).
int ReadFinderInfo(int descriptor, FinderInfo& info);
int WriteFinderInfo(int descriptor, const FinderInfo& info);

// Place the fields in a record read with ReadFinderInfo, before it is
// written back, so the record's other bytes stay. A four-character code
// keeps its first character in the first byte: 'Z!rv' is stored as the
// bytes 'Z' '!' 'r' 'v'.
void StoreFinderTypeAndCreator(FinderInfo& info, std::uint32_t type, std::uint32_t creator);
void StoreFinderFlags(FinderInfo& info, std::uint16_t flags);

// The fork's bytes; no attribute is an empty fork (answer 0). A fork longer
// than the store can hold is read as it is.
int ReadResourceFork(int descriptor, std::vector<std::uint8_t>& fork);
// Stores the fork; an empty fork removes the attribute. A fork longer than
// k_maximumForkSize answers E2BIG and the stored value stays.
int WriteResourceFork(int descriptor, const std::uint8_t* bytes, std::size_t size);

// Test support: while set, every function answers ENOTSUP as on a file
// system without user attributes (tmpfs keeps them on current kernels, so
// tests cannot count on finding one).
void SetForkStoreUnsupportedForTesting(bool unsupported);

}  // namespace Varnholt::Platform
