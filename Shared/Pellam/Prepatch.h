// Acting on a downloaded archive: its strong signature is checked with the
// key the program holds for downloads, then the lines of its member
// "prepatch.lst" are carried out beside the archive.
//
// The list and its names are outside input: a name that is rooted or holds a
// "." or ".." component fails its line, so nothing outside the archive's own
// folder is ever written, deleted or launched.
#pragma once

#include <cstdint>
#include <string>

namespace Pellam
{

// Skip flags of RunPrepatchList.
constexpr uint32_t k_skipExtract = 1;
constexpr uint32_t k_skipDelete = 2;
constexpr uint32_t k_skipExecute = 4;

// Result codes.
constexpr int32_t k_prepatchUnfinished = 0;
constexpr int32_t k_prepatchDone = 1;
constexpr int32_t k_prepatchOpenFailed = 3;
constexpr int32_t k_prepatchNotSigned = 4;
constexpr int32_t k_prepatchNoList = 5;
constexpr int32_t k_prepatchExecuteFailed = 7;
constexpr int32_t k_prepatchExtractFailed = 8;
constexpr int32_t k_prepatchDeleteFailed = 9;

constexpr const char* k_prepatchListName = "prepatch.lst";
// The tail text downloaded archives are signed for.
constexpr const char* k_downloadSignatureTag = "ARCHIVE";
// The public key for downloaded archives, in the program's settings folder.
constexpr const char* k_replacementKeyFile = "ReplacementSignatureKey.txt";

struct PrepatchResult
{
    int32_t code = k_prepatchUnfinished;
    std::string archivePath;
    std::string folder; // the archive's folder, with its trailing separator
    std::string item;   // the path or name that failed
    uint32_t flags = 0;
};

// The key file RunPrepatchList checks with: "<settings>/ReplacementSignatureKey.txt"
// of the program. Tests point it at their own key; empty restores the
// program's. A missing or unreadable key fails every check (no default key is
// ever used for downloads).
void SetReplacementKeyPath(const char* path);
std::string GetReplacementKeyPath();

// True when the archive's strong signature verifies with the download key and
// tail "ARCHIVE".
bool AuthenticateDownloadedArchive(const char* archivePath);

// A list name that may become a path below the archive's folder: not empty,
// not rooted, no "." or ".." component (either separator), no control byte.
bool IsSafePrepatchName(const std::string& name);

// Every name an extract line of the list names, in list order, as far as the
// walk would go (lines ended by CR LF, a NUL at a line's start ends it).
void ListExtractNames(const char* list, uint32_t size, void (*visit)(const std::string& name, void* data), void* data);

PrepatchResult RunPrepatchList(const char* archivePath, uint32_t flags);

// The walk of a list text against an archive that is already open and
// checked: the lines carried out beside the folder (which ends with '/').
// Fills code and item of result, whose folder and flags are set.
void RunPrepatchLines(void* archive, const char* list, uint32_t size, PrepatchResult& result);

} // namespace Pellam
