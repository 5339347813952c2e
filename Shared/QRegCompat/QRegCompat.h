// Registry emulation: Windows-style registry values (a root, a key path with
// backslashes, a value name) kept in preference files of our own text format
// (QRegFormat.h), one file per root and first key component.
//
//   root (flags)             file
//   "Vostrel" (bit 2)        <shared>/Vostrel/com.varnholt.<First>.prefs
//   "Local Machine" (bit 4)  <shared>/Varnholt/com.varnholt.<First>.prefs
//   "Current User" (neither) <preferences>/com.varnholt.<First>.prefs
//
// <shared> is the shared user-data folder ($XDG_DATA_HOME/Varnholt) and
// <preferences> the preference folder ($XDG_CONFIG_HOME/Varnholt). Both are
// per-user on Linux, so "Local Machine" values belong to one user too. Every
// folder is created with mode 0700 and refused when it is a link or another
// user's. Bit 2 wins over bit 4; other bits are ignored.
//
// A file is read whole the first time one of its values is looked up, saved
// or deleted; from then on its values live in a process-wide cache, whose
// names compare ignoring ASCII case. Nothing is written before QRegFlush,
// which the shutdown calls once: it replaces every file that holds cached
// values atomically (a crash or a full disk leaves the old file), removes the
// files left without values and empties the cache. A file that exists but
// cannot be read is never rewritten; saves made to it are dropped and logged.
//
// Names holding a newline, and value paths ("Root\Key\Value") longer than
// 1023 characters, are refused: they would corrupt or alias records.
//
// The functions live in namespace QRegCompat, so that the registry interface
// of the installer, whose free functions carry the same names, can forward
// to them.
//
// Not thread-safe: one thread at a time uses the module (start-up and
// shutdown on the main thread, the file-list operations on the install
// thread in between).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QRegCompat
{

// Root selection bits of the flags word.
constexpr std::uint32_t QREG_ROOT_VOSTREL = 0x2;
constexpr std::uint32_t QREG_ROOT_LOCAL_MACHINE = 0x4;

// Null names (and a null text or buffer, or a buffer size of 0, where one is
// asked for) are internal errors of the caller: they are reported as failed
// assertions and answer false. Empty names answer false.

// Stores a number, replacing any earlier value of that name.
bool QRegSaveDword(const char* keyName, const char* valueName, std::uint32_t flags, std::int32_t number);
// Stores a copy of the text.
bool QRegSaveString(const char* keyName, const char* valueName, std::uint32_t flags, const char* text);
// Stores a copy of size bytes.
bool QRegSaveData(const char* keyName, const char* valueName, std::uint32_t flags, const void* data,
                  std::uint32_t size);

// True when the value exists as a string: its text, cut to bufferSize - 1
// characters, always terminated.
bool QRegLoadString(const char* keyName, const char* valueName, std::uint32_t flags, char* buffer,
                    std::uint32_t bufferSize);
// True when the value exists as binary data. With a buffer (and a size above
// 0) copies min(value size, bufferSize) bytes; *bytesRead (when given) gets
// the number copied, or the full size when no buffer is given.
bool QRegLoadData(const char* keyName, const char* valueName, std::uint32_t flags, void* buffer,
                  std::uint32_t bufferSize, std::uint32_t* bytesRead);

// Removes the value (its file is read first when it has not been). True in
// every case, also when no such value exists.
bool QRegDeleteValue(const char* keyName, const char* valueName, std::uint32_t flags);

// Writes every file that holds cached values, removes those left without
// values and empties the cache. Failures go to the core log
// ("Logs/Registry.log"); the old file then stays as it was.
void QRegFlush();

namespace Testing
{

// Forgets the cache (nothing is written) and the folders found so far, so
// that the next call sees the environment afresh.
void Reset();

struct CachedValue
{
    std::string path;
    std::int32_t type;
    std::int32_t number;
    std::string bytes; // a string's text, or the binary bytes

    bool operator==(const CachedValue&) const = default;
};

// The cached values of a type other than none, in cache order.
std::vector<CachedValue> CachedValues();

} // namespace Testing

} // namespace QRegCompat
