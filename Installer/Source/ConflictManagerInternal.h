// Helpers shared by the two halves of the conflict manager (the model and
// the commit). Not for other users.
#pragma once

#include <cstdint>
#include <string>

#include "ConflictManager.h"

namespace ConflictManagerDetail
{

// GetObjectType* answers.
inline constexpr std::int32_t k_typeNothing = 0;
inline constexpr std::int32_t k_typeFile = 1;
inline constexpr std::int32_t k_typeFolder = 2;

// Working paths this long or longer are refused.
inline constexpr std::size_t k_maximumPathLength = 1024;
// How deep a replaced or emptied folder is examined.
inline constexpr std::int32_t k_replaceDepth = 15;

inline int LowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
int CompareIgnoringAsciiCase(const std::string& a, const std::string& b);
inline bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    return CompareIgnoringAsciiCase(a, b) == 0;
}
bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix);

// The name after the last '\' (the whole key when there is none).
std::string LastComponent(const std::string& key);
// The key before the last '\' ("" for an object directly below the root).
std::string FolderPart(const std::string& key);
// The key as the file stack takes it: the root's key "" is "\".
std::string DiskPath(const std::string& key);
// A path as texts show it ('/' form).
std::string Shown(const std::string& path);

std::int32_t TypeAfter(ObjectState state);
std::int32_t TypeBefore(ObjectState state);
bool IsUnchanged(ObjectState state);
// The entry a new pass starts with: the last entry's outcome.
PassEntry CarriedForward(const PassEntry& last);

// The ERROR of IsAbsolutePath for the path.
InstallerStatus NotAbsoluteStatus(const std::string& path);

} // namespace ConflictManagerDetail
