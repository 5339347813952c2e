// The file key: the one name by which the streaming layer, its storage
// records and the manifest registry know a file, whatever path text a
// caller used for it. The key is the path made absolute against the working
// directory, with '/' separators, lower-cased (ASCII only).
//
// Keys are kept in a cache that exists while streaming runs: the streaming
// start creates it and the stop deletes it. Without the cache every key is
// the empty text, which names no file.
//
// Thread safety: any thread may ask for keys; the cache has its own lock.
#pragma once

#include <string>

namespace FileStack_Streaming
{

// The key of the path; empty without the cache, for a null path and when
// the absolute form does not fit 1024 characters. Only absolute path texts
// are remembered: a relative one is resolved again at every call, because
// the working directory may have changed.
std::string GetFileKey(const char* path);

// Creates the (empty) cache; nothing when it exists.
void CreateKeyCache();
// Deletes the cache and every key in it; keys are empty afterwards.
void DeleteKeyCache();

} // namespace FileStack_Streaming
