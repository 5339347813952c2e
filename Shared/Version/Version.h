// Four-part version numbers, their reading from application bundles, and the
// scope guard that closes archives and files and frees buffers on every way
// out of a scope.
//
// A version is written "a.b.c.d", most significant part first. -1 in every
// part is the invalid value; it orders before every valid value, so "no
// version" compares as older than any real one.
#pragma once

#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "System/File/FileStack.h"

#include <cstdint>
#include <string>

namespace Version
{

class VersionNumber
{
public:
    // The part value of the invalid version.
    static constexpr std::int32_t k_invalidValue = -1;

    constexpr VersionNumber(std::int32_t p0 = 0, std::int32_t p1 = 0, std::int32_t p2 = 0, std::int32_t p3 = 0)
        : m_parts{p0, p1, p2, p3}
    {
    }
    VersionNumber(const VersionNumber& other) { Assign(other); }
    VersionNumber& operator=(const VersionNumber& other) = default;

    static constexpr std::int32_t Size() { return 4; }

    // Sets every part to clearTo. REQUIRES: clearTo >= 0 or k_invalidValue.
    void Clear(std::int32_t clearTo);
    void Invalidate() { Clear(k_invalidValue); }
    // Every part is 0 or greater.
    bool IsValid() const;
    // REQUIRES: 0 <= index < Size().
    std::int32_t At(std::int32_t index) const;

    // -1, 0 or 1: the parts compared as signed numbers, most significant
    // first.
    std::int32_t Compare(const VersionNumber& other) const;
    bool IsLessOrEqual(const VersionNumber& other) const { return Compare(other) <= 0; }
    bool IsGreater(const VersionNumber& other) const { return Compare(other) == 1; }
    bool IsEqual(const VersionNumber& other) const { return Compare(other) == 0; }
    void Assign(const VersionNumber& other);

    // "a.b.c.d": exactly four numbers, none negative, each within the signed
    // 32-bit range; blanks before a number are skipped and text after the
    // fourth is ignored. Anything else, and a null text, gives the invalid
    // value.
    static VersionNumber Parse(const char* text);
    // The parts written with "%d" and joined by '.'.
    std::string ToString() const;

    // Reads the bundle version at path into a copy of *value and stores it
    // only on success. False, with *value unchanged, for a null value, an
    // empty path or a failed read (see ReadBundleVersion).
    static bool ReadFromFile(const char* path, VersionNumber* value);

private:
    std::int32_t m_parts[4];
};

// The invalid value, -1 in every part; what Parse answers on failure.
inline constexpr VersionNumber k_invalidVersion{VersionNumber::k_invalidValue, VersionNumber::k_invalidValue,
                                                VersionNumber::k_invalidValue, VersionNumber::k_invalidValue};

// The longest bundle path the readers accept, in characters; a longer one is
// refused, never cut.
constexpr std::size_t k_maximumBundlePath = 1023;

// The information dictionary of the application bundle at path ('\' or '/'
// separators, letter case resolved as the file stack does): the top-level
// string values of its "Contents/Info.plist". False, with info empty, for a
// path that is not a folder, a path longer than k_maximumBundlePath, and a
// property list that is missing, too large or not XML.
bool ReadBundleInfoDictionary(const char* path, Varnholt::Platform::PlistStrings& info);

// The version of the application bundle at path ('\' or '/' separators,
// letter case resolved as the file stack does), read from the string values
// of its "Contents/Info.plist":
// - out starts as 0.0.0.0;
// - a "VarnholtFileVersion" of four numbers is the answer;
// - else "CFBundleVersion" is read straight into out, over whatever parts the
//   first read reached, and the answer is true when it gave one number or
//   more ("2.4" then "3" reads as 3.4.0.0);
// - else false.
// A path that is not a folder, a bundle without a readable XML property list
// and a path longer than k_maximumBundlePath answer false. A number outside
// the signed 32-bit range in either text makes out invalid and the answer
// false.
bool ReadBundleVersion(const char* path, VersionNumber& out);

// The version the FileVersion requirements compare: the bundle version, or
// false. out may be null; it is written only on success.
bool ReadFileVersion(const char* path, VersionNumber* out);

// The version the ProductVersion requirements compare: false for a null or
// empty path, else ReadBundleVersion.
bool ReadProductVersion(const char* path, VersionNumber& out);

// Calls callback(argument) when the scope ends, unless dismissed first. An
// exception thrown by the callback is swallowed: a destructor that runs while
// another exception unwinds must not throw.
class ScopeGuard
{
public:
    using Callback = void (*)(void* argument);

    ScopeGuard(Callback callback, void* argument) : m_dismissed(false), m_callback(callback), m_argument(argument) {}
    ~ScopeGuard();
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void Dismiss() { m_dismissed = true; }

private:
    bool m_dismissed;
    Callback m_callback;
    void* m_argument;
};

// The guards of the three kinds of owned things (a null one is skipped).
// Closes an archive handle (QFileCloseArchive).
ScopeGuard CloseArchiveGuard(QFileArchive archive);
// Closes a core file handle (Varnholt::File::Close).
ScopeGuard CloseFileGuard(Varnholt::File::FileHandle* file);
// Frees a block of the core allocator (Varnholt::Memory::Free).
ScopeGuard FreeBufferGuard(void* buffer);

} // namespace Version
