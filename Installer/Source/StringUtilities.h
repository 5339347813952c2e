// Small text functions of the installer: the conversion between internal
// paths ('\' separators) and the file system's form ('/', also the form shown
// to the player), fields, XML and file-URL escaping, hexadecimal text, size
// texts and the installer's pseudo-random numbers.
//
// Letter case here is ASCII-only and independent of the C library's locale:
// bytes from 0x80 up never change.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerStatus.h"

std::string ToSlashPath(const std::string& path);
std::string ToBackslashPath(const std::string& path);
// Every byte equal to from becomes to.
std::string ReplaceChar(std::string text, char from, char to);
// Removes every trailing '\' and '/'; a path of separators only becomes "".
std::string StripTrailingSeparators(std::string path);
// Appends c unless the text already ends with it; "" becomes c alone.
std::string EnsureTrailingChar(std::string text, char c);
// Field n (from 0) of the text split at the separator; the last field runs
// to the end; "" when the text has fewer fields.
std::string GetField(const std::string& text, char separator, std::uint32_t n);
std::string ToUpperCase(std::string text);
// '"', '&', '<' and '>' become entities; the apostrophe stays. Ampersands
// of entities already in the text are escaped again.
std::string XMLEscape(const std::string& text);
// Escapes a path for a file URL as "%xx" (lower-case digits): the control
// bytes, the space, every byte from 0x80 up, and '%', '<', '>', '{', '}',
// '"', '?' and '#' (the last two would end the path once a query is added).
std::string EscapeFileURL(const std::string& path);
// Two lower-case hexadecimal digits per byte.
std::string HexEncode(const std::string& bytes);
// The path in '/' form cut to the file stack's root length: "/" for an
// absolute path, "/Volumes/<name>/" for a path below such a volume folder,
// "<unknown>" for a relative path.
std::string GetVolumeRoot(const std::string& path);
// A size for messages in the localised number format: "{%.1fGB}" from 1 GiB
// up, else "{%.1fMB}"; "--" for 0 when withDash is set.
std::string FormatSizeText(std::uint64_t size, bool withDash);

// Paths of the installer file list. Every operation joins a folder of
// InstallerState (or an archive origin's folder) and a path the file list
// gives through these two, so that no value climbs out of its folder:
// - a value with a ".." component (either separator) is refused;
// - a rooted value is refused unless its folder is empty: under the empty
//   folder of the location or origin "root" full paths are allowed, since
//   generated file lists name patch archives and files on disk that way;
// - empty and "." components are dropped, and the result is in the internal
//   form ('\' separators).
// A refused value is the ERROR "Invalid path "%s" in the installer file
// list. {ContactTechSupport}" followed by tail (such as
// "(OpenArchive::Validate)"), with the value in '/' form.
//
// CheckFileListPath is the check alone, for Validate, where the folder is
// not known yet but whether it will be empty is.
InstallerStatus CheckFileListPath(const std::string& value, bool folderIsEmpty, const char* tail);
// folder + value on success (a '\' is put between the two when the folder
// lacks one); *joined is not written on failure.
InstallerStatus JoinFileListPath(const std::string& folder, const std::string& value, const char* tail,
                                 std::string* joined);

// The installer's pseudo-random numbers for temporary and trash names: two
// steps of a linear congruential generator per call, seeded from the
// millisecond clock before main. Not for anything that must be unpredictable;
// one thread at a time.
std::uint32_t NextRandom32();
// Sets the generator's state, so tests can check known sequences.
void SetRandom32StateForTesting(std::uint32_t state);
