// The shared storage file of storage-file mode: one file holds the record of
// every streamed file with its block table, while each ".part" file holds
// only block data, appended in arrival order. The mode is entered only when
// the storage start is given a storage path where such a file exists; this
// system's start never passes one.
//
// Layout (little-endian, packed, read and written field by field):
//   0    u32 format version 2 (not checked when read); u32 number of entries
//   8    the entries, each at its record's storagePosition: a 321-byte header
//        (char[260] path, NUL-terminated; char[32] fileversion,
//        NUL-terminated; u32 flags; u8 complete; u64 size; u64 dataEnd; u32
//        block size, not 0; u32 block count, ceil(size / block size)) and
//        its block records of 24 bytes (u32 state; u64 offset of the block
//        in the file; u64 location of its data in the ".part" file; u32
//        length).
//
// A damaged storage file loads nothing. Files of the "no storage" flag have
// no entry. Everything here runs under the storage lock, apart from
// Storage::Initialize, which runs once at start-up.
#pragma once

#include <cstdint>

#include "Streaming/Storage/StorageRecord.h"

namespace FileStack_Streaming
{

constexpr std::uint32_t k_storageFormatVersion = 2;
constexpr std::uint32_t k_storageFileHeaderSize = 8;
constexpr std::uint32_t k_storageEntrySize = 321;
constexpr std::uint32_t k_storageBlockRecordSize = 24;
constexpr std::uint32_t k_storagePathSize = 260;        // the field, its NUL included
constexpr std::uint32_t k_storageFileversionSize = 32;  // the field, its NUL included

namespace Storage
{
// Starts the storage in storage-file mode from the storage file at the path
// (or one of its instance names). Without a usable file: false with
// keepExisting, else the file is deleted and part-file mode selected (true).
bool Initialize(const char* storagePath, bool keepExisting);
} // namespace Storage

// Loads the records of a storage file image into the storage map; nothing at
// all when any part of the image is damaged.
bool LoadStorageFile(const std::uint8_t* image, std::uint32_t size);
// Writes the record's entry in the storage file: the whole entry (and the
// file's header) for a negative block index, else its dataEnd and the
// record of that block. False when storage-file mode is not started, for a
// path too long for the entry, and when a write fails.
bool WriteStorageEntry(StorageRecord* record, std::int64_t blockIndex);
// The end of the storage file's entries: where a new record's entry goes.
std::uint64_t StorageFileSize();
// Writes the whole storage file again from the storage map, in key order,
// and cuts it there; every record's storagePosition names its new entry.
bool RewriteStorageFile();
// Closes the storage file when one is open (the storage stop does this).
void CloseStorageFile();
// True for a path the storage file can hold.
bool FitsStorageEntry(const char* path);

} // namespace FileStack_Streaming
