// System services: the core's window on the host system.
//
// Hardware figures, the folders the program needs, the machine name, unique
// temporary folders, the command line, launching applications and being told
// when they quit, checking whether an application runs, and opening web links.
//
// Folders on Linux are per-user and private (mode 0700, refused when owned by
// another user):
//   shared user data   $XDG_DATA_HOME/Varnholt        (~/.local/share/Varnholt)
//   chewable items     $XDG_CACHE_HOME/Varnholt/Temporary
// The application bundle is the "<Name>.app" folder that holds the running
// executable in "Contents/MacOS/", else the executable's own folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Varnholt::System {

// Processor feature bits. The mapping is fixed: the machine fingerprint is
// computed from it.
enum CpuFeature : uint32_t {
    kCpuFeatureMMX = 0x2,
    kCpuFeatureSSE = 0x4,
    kCpuFeatureSSE2 = 0x10,
    kCpuFeatureAltivec = 0x20,
    kCpuFeatureSSE3 = 0x80,
    kCpuFeatureSSE4 = 0x100,
};

struct CpuInfo {
    uint32_t valid;     // always 1 once filled
    uint32_t features;  // CpuFeature bits
    uint32_t physicalCores;
    uint32_t logicalProcessors;
};

// Physical cores (else logical processors); kept after the first non-zero answer.
uint32_t GetPhysicalCpuCount();
// Feature bits, computed on the first call and kept.
uint32_t GetCpuFeatures();
// Fills the record (computed once and kept); always true.
bool GetCpuInfo(CpuInfo& info);
// Processor clock in Hz; 0 when the system does not tell.
uint64_t GetCpuFrequency();
// Installed memory in bytes; 0 when unavailable.
uint64_t GetPhysicalMemory();

// The main bundle's path (bounded copy). False for a null buffer, size < 1 or
// when it cannot be found.
bool GetApplicationBundlePath(char* buffer, int32_t size);
// The folder that contains the application bundle, ending with '/'.
bool GetApplicationDirectory(char* buffer, int32_t size);
// The per-user shared user data folder (created when missing). False for a
// null buffer, a size below 1024 or a failure.
bool GetSharedUserDataDirectory(char* buffer, uint32_t size);
// The per-user folder for temporary data (created when missing); same rules.
bool GetChewableItemsDirectory(char* buffer, uint32_t size);
// The computer name, or "<unknown>"; bounded copy. False for a null buffer or
// size 0.
bool GetMachineName(char* buffer, uint32_t size);

// Creates a new, empty folder "<chewable>/Varnholt/<prefix>_XXXXXXXX" (prefix
// "Temp" when null; eight upper-case hexadecimal digits of an unpredictable
// number). An existing folder is never reused; up to three names are tried.
// Copies the path into the buffer unless it is null or size is 0. A path that
// does not fit the buffer fails (the folder is removed again).
bool CreateTemporaryDirectory(const char* prefix, char* buffer, uint32_t size);

// The process's arguments, program path first, without arguments that start
// with "-psn_".
class CommandLine {
public:
    // From the running process (/proc/self/cmdline).
    CommandLine();
    // From a given argument vector (same filtering).
    CommandLine(int argc, const char* const* argv);
    // A copy owns its own texts; its pointers never lead into the original.
    CommandLine(const CommandLine& other);
    CommandLine& operator=(const CommandLine& other);
    CommandLine(CommandLine&&) noexcept = default;
    CommandLine& operator=(CommandLine&&) noexcept = default;

    uint32_t Count() const { return static_cast<uint32_t>(m_arguments.size()); }
    const char* const* Arguments() const { return m_arguments.data(); }
    // The argument at index, or null past the end.
    const char* operator[](uint32_t index) const { return index < Count() ? m_arguments[index] : nullptr; }

private:
    void Add(const char* text, std::size_t length);
    void Finish();

    std::vector<const char*> m_arguments;  // point into m_texts
    std::vector<char> m_texts;
    std::vector<std::size_t> m_offsets;
};

// Keeps the shape of the original service's scoped pool; nothing to do here.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    [[maybe_unused]] void* m_pool = nullptr;
};

// True when a running process's bundle (its "<X>.app" folder, else its
// executable) is the path or a folder that contains it; false for null.
bool IsApplicationRunning(const char* path);

using ExitCallback = void (*)(void* userData);

// Runs a function on the main thread. The front end sets one; without it the
// exit callbacks of launched applications run on the thread that reaped them.
using MainThreadPoster = void (*)(void (*function)(void*), void* data);
void SetMainThreadPoster(MainThreadPoster poster);
// The poster the front end set; null when none is set.
MainThreadPoster GetMainThreadPoster();

// Launches an application (a "<Name>.app" bundle or an executable) with the
// arguments, one per line (empty lines skipped), directly, without a shell.
// The child runs in its own session and survives this program; it is always
// reaped. When it quits, the exit callback (if any) is posted to the main
// thread with the user data. True when the launch succeeded.
bool LaunchApplication(const char* applicationPath, const char* arguments, ExitCallback onExit, void* userData);
bool LaunchApplication(const char* applicationPath, ExitCallback onExit, void* userData);

// Opens an http, https, ftp or mailto URL with the desktop's handler
// (xdg-open, without a shell). Any other scheme, a link naming no host (no
// address for mailto), or a text with spaces or control characters, is
// refused. True when the handler was started.
bool OpenURL(const char* text);

// Does nothing; a shutdown hook for the message channel.
bool ShutdownStub();

// Start-up lookup of the application-launch service. On Linux the launcher is
// built in, so this only records that it is available.
bool LookUpLaunchService();
bool IsLaunchServiceAvailable();

}  // namespace Varnholt::System
