// Path syntax of the core: both '/' and '\' are separators, because the
// installer keeps its paths with '\' while the host file system wants '/'.
// The functions split, join and convert paths in caller-supplied buffers; they
// never allocate, always terminate what they write within the given size, and
// answer a null path with an empty text or a null pointer.
//
// The separator kind of a path is the kind of its first separator; the last
// component is the text after the last separator (the whole text when there
// is none). Buffer sizes include the terminator.
#pragma once

#include <cstdint>

namespace Varnholt::Path {

// Pointer to the last component inside path; "" for null.
const char* GetFileName(const char* path);
inline char* GetFileName(char* path)
{
    return const_cast<char*>(GetFileName(static_cast<const char*>(path)));
}

// Pointer to the text after the last '.' of the last component; the path's
// terminator when that component has no '.'; "" for null.
const char* GetExtension(const char* path);
inline char* GetExtension(char* path)
{
    return const_cast<char*>(GetExtension(static_cast<const char*>(path)));
}

// The last separator among the first maxLength characters (the scan stops at
// the terminator); null when there is none or path is null.
const char* FindLastSeparator(const char* path, std::uint32_t maxLength);
inline char* FindLastSeparator(char* path, std::uint32_t maxLength)
{
    return const_cast<char*>(FindLastSeparator(static_cast<const char*>(path), maxLength));
}

// Copies at most size - 1 characters with every '\' written as '/' (every
// '/' as '\'), always terminated; returns destination. Size <= 0 or a null
// destination write nothing; a null source writes "". Source and destination
// must be distinct.
char* ToForwardSlashes(const char* source, char* destination, std::int32_t size);
char* ToBackslashes(const char* source, char* destination, std::int32_t size);

// Copies at most size - 1 characters; every separator after the first takes
// the kind of the first. Returns destination; null (nothing written) for a
// null destination or size < 1. A null source or size 1 writes "". Source and
// destination may be the same buffer.
char* UnifySeparators(const char* source, char* destination, std::int32_t size);

// Makes the path end with one separator: the given one, or for 0 the path's
// own kind ('/' when it has none). A trailing separator of the other kind is
// replaced. The separator goes at min(size - 2, length), so a path that fills
// its buffer loses its last character to it. Nothing happens for a null path
// or size < 2. Returns false when nothing could be written or a character of
// the path was lost, so callers can refuse a cut path.
bool EnsureTrailingSeparator(char* path, std::int32_t size, char separator = 0);

// Joins directory and name with one separator: copies the directory, ensures
// its trailing separator when it is not empty, skips the name's leading
// separators, appends the rest, then unifies the whole result to the kind of
// its first separator. An empty directory gives the name alone. Returns
// destination (null for a null destination).
char* Combine(char* destination, std::uint32_t size, const char* directory, const char* name);

// Copies the directory part (up to and including the last separator; "" when
// there is none) and the last component, each bounded and terminated, into the
// buffers that are given (null skips one). A null path writes "" into both.
void Split(const char* path, char* directory, std::int32_t directorySize, char* name, std::int32_t nameSize);

}  // namespace Varnholt::Path
