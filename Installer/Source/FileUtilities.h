// File-system helpers shared by the engine, the start-up sequence, the front
// end and the patch generator: folder parts of paths, existence and
// containment tests, install paths stored in the registry emulation, the
// start-up check of the expansion's locale data, listing, moving and pruning
// folder trees, the free-space check, and the permission bits a replacing
// file takes over.
//
// All file access goes through the core file stack. Paths may use either
// separator unless said otherwise; results are in internal ('\') form.
// Folder walks never follow a symbolic link: a link is listed, moved and
// deleted as a file of the folder it lies in, and what it points at is never
// touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"

// How messages name an archive: "<any>" for none (a lookup in every open
// archive), else the archive's path as the archive library reports it, or
// "<unknown>" when it cannot.
std::string DescribeLocation(QFileArchive archive);

// The leading part up to and including the last '/' or '\', in '\' form;
// "" when the path has no separator.
std::string GetFolderPart(const std::string& path);

// The longest leading part of the path that exists as a folder: the whole
// path, else each prefix that ends just after a separator, going up, but
// never one as short as the root; when none exists, the root part itself
// ("" for a relative path). The result keeps the path's separators.
std::string FindExistingPrefix(const std::string& path);

// True when the path lies in the folder: it starts with the folder (given a
// trailing '\' when it lacks one), ignoring ASCII case; with strict it must
// be longer than that. False for an empty folder. Both texts must be in '\'
// form to match.
bool IsPathInFolder(const std::string& path, const std::string& folder, bool strict);
// In the front end's system folder (not strict).
bool IsPathInSystemFolder(const std::string& path);

// Applied to an install path just read back; nothing to adjust here.
void AdjustStoredPath(std::string& path);

// The path stored under the key and value name of the registry emulation,
// or "" when there is none: an alias record (binary value) that resolves to
// something that exists, else a text naming something that exists. A path
// that does not fit (1024 bytes or more) is no path: it is never cut. An
// existing folder ends in '\'. For "InstallPath" a stored application bundle
// ("…\Game.app") means the folder that holds it, and the result ends in '\'.
std::string ReadStoredPath(const char* key, const char* valueName, std::uint32_t flags);
// The text is "key/value name": the key before the first '/', the value
// name the field after it (up to a next '/').
std::string ReadStoredPathFromKeySpec(const char* keyAndValue, std::uint32_t flags);

// Whether the expansion's locale data must be repaired at start-up: the
// game folder (ending in a separator) holds the locale's folder under
// "Data\" and "Data\expansion.KRV", but that locale folder lacks
// "expansion-locale-<locale>.KRV".
bool NeedsExpansionLocaleData(const std::string& folder, const std::string& locale);

// Appends the files and the folders below the folder to the lists, each
// entry as the folder with a trailing '\' and the name, every folder before
// anything inside it. Folders may nest at most depth - 1 levels below the
// given one: a deeper one (even empty), a depth below 1 or a folder that
// cannot be listed makes the answer false; what was appended stays.
bool ListFolderTree(const std::string& folder, std::vector<std::string>& files,
                    std::vector<std::string>& folders, std::int32_t depth);

// Moves everything below the source folder into the destination folder,
// creating the folders it needs, then removes the emptied source folders.
// A move never replaces anything. With keepExisting, a file the destination
// already holds stays, and the source's file is kept beside it as
// "<name>.old" (or "<name>.<8 hex digits>.old" while that is taken); without
// it such a file stays in the source. Files that cannot be moved stay where
// they are and give a WARNING; a tree deeper than 15 levels moves nothing
// and gives an ERROR.
InstallerStatus MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting);

// Deletes every file to the depth whose extension (after the last '.' of
// its name) is exactly the one given, case included, then every listed
// folder left empty, innermost first. The folder itself stays. Failures are
// ignored: always SUCCESS.
InstallerStatus DeleteFilesByExtension(const std::string& folder, const std::string& extension,
                                       std::int32_t depth);

// SUCCESS when the volume of the nearest existing folder of the path has at
// least the needed bytes free for this user; else ERROR with the format
// filled with the label, the free and the needed size as size texts.
InstallerStatus CheckFreeSpace(const std::string& path, const char* label, const char* format,
                               std::uint64_t needed);

// Gives the working file the permission bits of the existing file it is to
// replace (and, running as root, its owner and group). Nothing is copied
// from a symbolic link or anything but a regular file; a working path that
// is a link is refused. False on failure, the working file left as it was.
bool CopyFileModes(const std::string& existingPath, const std::string& workingPath);
