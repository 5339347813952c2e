// Part files: in part-file mode every streamed file is stored beside the
// path it will have, in a ".part" file that survives the run, so that a later
// run continues where this one stopped.
//
// Layout (little-endian, packed, read and written field by field):
//   0              52-byte header: u32 format version 2; char[32] the
//                  fileversion, NUL-terminated (at most 31 characters, longer
//                  text is cut); u32 flags; u64 file size; u32 block size 16384
//   52             n 20-byte block records, n = ceil(file size / 16384):
//                  u32 state (3 present, 0 missing); u64 location of the
//                  block's data; u64 second location word
//   52 + 20n       the m present blocks, 16384 bytes each (the file's last
//                  block padded), in the order they were written
//
// A file that does not match the manifest item or is damaged is emptied and
// started again; only a failure to write while emptying fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "Streaming/Storage/StorageRecord.h"

namespace FileStack_Streaming
{

constexpr std::uint32_t k_partFormatVersion = 2;
constexpr std::uint32_t k_partHeaderSize = 52;
constexpr std::uint32_t k_partBlockRecordSize = 20;
constexpr std::uint32_t k_partFileversionSize = 32; // the field, its NUL included
constexpr std::uint32_t k_partNameSize = 1024;      // the buffer the streaming layer names ".part" files in
constexpr std::uint32_t k_instanceSuffixSize = 256;

// The instance suffix given to the streaming start ("" for none) and the
// count of ".part" opens that failed in this run; both go into the names.
extern char StreamingInstanceSuffix[k_instanceSuffixSize];
extern std::atomic<std::int32_t> StreamingInstanceCounter;
// Stores the suffix, cut to its buffer; null clears it.
void SetStreamingInstanceSuffix(const char* suffix);

// The path, then ".<suffix>" when the suffix is not empty, ".<counter>" when
// the counter is above 0 and ".<extension>" when the extension is not empty.
// A name that does not fit size characters (terminator included) is refused
// (false, out ""), never cut: a cut name can be another file's.
bool PartFileName(char* out, std::uint32_t size, const char* path, const char* extension);

// Creates the (empty) ".part" file of the params' path through the layer and
// closes it again; true when the layer handed back a handle.
bool CreatePartFile(const Varnholt::File::FileStackParams* params, Varnholt::File::FileStack* lower);
// Validates the ".part" file open in the handle and loads its block records
// into the handle's storage record, emptying the file when it does not fit;
// false without a storage record or when emptying fails. The caller holds the
// record's lock.
bool LoadPartFile(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle);
// Empties the ".part" file to its header and missing-block records.
bool ReinitializePartFile(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle);
// Writes the record of one block. True with nothing to do when storage is
// not started, for a file never stored and for an index past the blocks.
bool WritePartBlockRecord(Varnholt::File::FileStack* lower, StorageRecord* record,
                          Varnholt::File::FileHandle* handle, std::uint64_t index);

} // namespace FileStack_Streaming
