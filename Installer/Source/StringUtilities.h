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

// The installer's pseudo-random numbers for temporary and trash names: two
// steps of a linear congruential generator per call, seeded from the
// millisecond clock before main. Not for anything that must be unpredictable;
// one thread at a time.
std::uint32_t NextRandom32();
// Sets the generator's state, so tests can check known sequences.
void SetRandom32StateForTesting(std::uint32_t state);
