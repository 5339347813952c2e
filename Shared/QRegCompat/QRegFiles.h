// Whole-file reading and atomic replacement of preference files, through the
// core file stack (so names are found ignoring letter case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QRegCompat
{

// Larger preference files are refused before anything is read.
constexpr std::uint64_t k_maxPreferenceFileSize = 64ull << 20;

enum class ReadResult
{
    Missing,    // no such file: it reads as empty
    Read,       // text holds the whole file
    Unreadable, // it exists but could not be read whole; reason says why
};

ReadResult ReadWholeFile(const std::string& path, std::string& text, std::string& reason);

// Writes content to a new file beside path (exclusive create, so never
// through a link), checks every write, syncs the data, renames it over path
// and syncs the folder. On any failure the new file is removed, the old file
// stays as it was, and reason says what failed.
bool ReplaceFile(const std::string& path, std::string_view content, std::string& reason);

// Deletes the file when it exists; false with a reason when that fails.
bool DeleteFileIfPresent(const std::string& path, std::string& reason);

} // namespace QRegCompat
