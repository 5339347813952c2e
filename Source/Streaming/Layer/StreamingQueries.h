// The streaming layer's answers to the core's streaming seam
// (System/File/StreamingSeam.h). Callers keep asking through the seam's
// functions; these are the answers installed behind them.
#pragma once

#include <cstdint>

#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

namespace FileStack_Streaming
{

// True when the handle carries a storage record.
bool StreamedHandleAnswer(Varnholt::File::FileHandle* handle);
// True while storage runs and a storage record exists for the path's key:
// the file was opened through the layer (or is listed in the storage file).
bool StreamedFileAnswer(const char* path);
// Rewrites the buffer to the file's ".part" name when the file is streamed
// and the name fits; leaves it unchanged otherwise.
void PartFilePathAnswer(char* path, std::uint32_t size);

// The table of the streaming answers.
const StreamingServices* StreamingAnswers();

} // namespace FileStack_Streaming
