// The streaming layer of the file stack: pushed on top of the core's chain,
// it makes every file the manifests name readable before it is on disk. Such
// a file is served from its ".part" block store (PartFile.h) through a
// streamed handle; every other path, and a manifest file whose complete copy
// lies below, passes to the layer below unchanged. Readers of the program
// (archives, XML readers, repacking) use it without knowing.
//
// Streamed files are read-only for callers and are read with positions only:
// the layer's own writes of headers, block records and blocks go to the
// layer below directly.
//
// Thread safety: any thread may call the layer. A storage record's own lock
// serialises the open and close of one file; the storage lock guards the
// record lookups, the splits of reads and every copy of a block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Streaming/Storage/StorageRecord.h"
#include "System/File/FileStack.h"

namespace FileStack_Streaming
{

// The layer's table: its own open, read at, close, flush, file information,
// exists, enumerate and shut down, the forwarder in every other slot (writes
// and truncations of streamed handles refused).
extern const Varnholt::File::FileStack Table;

// Pushes the layer on top of the file stack and installs the streaming
// queries into the core's seam. The chain cannot drop a layer again, so the
// layer is pushed only when the chain does not hold it yet (a start after a
// stop reuses it); a second call only installs the queries again.
bool PushStreamingLayer();

// The operations, by the slot they fill.
bool StreamingOpen(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingReadAt(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingClose(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingFlush(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingGetFileInfo(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingExists(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingEnumerate(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);
bool StreamingShutdown(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params);

// After an open: the handle's cached information describes the streamed file
// (its name the handle's copy of the caller's path, the manifest size, a
// regular file with no times) and its streaming record holds the storage
// record (null for a file never stored), the key and the ".part" file's size.
Varnholt::File::FileHandle* SetStreamedFileInfo(Varnholt::File::FileHandle* handle, StorageRecord* storage,
                                                const std::string& key, std::uint64_t manifestSize,
                                                std::uint64_t partFileSize);

// The names of the streamed files (size above 0) whose folder is the
// directory, compared ignoring case, each spelled as its manifest spells it.
std::vector<std::string> ListManifestFolder(const char* directory);

} // namespace FileStack_Streaming
