/*
 * Answers questions about the host and starts other programs, mostly by calling the Platform layer
 * and copying its results into caller buffers. Hardware figures are cached in atomics, so they can
 * be asked for from several threads. Folder paths are handed out whole or not at all, while the
 * machine name may be cut. A launch with an exit callback carries a heap record from
 * LaunchApplication through OnChildExit to RunExitCallback, which frees it; the poster, when set,
 * decides where that last step runs. CommandLine stores its texts first and takes pointers into
 * them only at the end.
 */
#include "System/Services/Services.h"

#include "Platform/Bundle.h"
#include "Platform/Cpu.h"
#include "Platform/Folders.h"
#include "Platform/Process.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Varnholt::System {

namespace {

// Callers must offer at least this much, however short the folder's path turns out to be.
constexpr uint32_t kFolderBufferMinimum = 1024;

// Cached figures: whichever thread computes them gets the same values.
std::atomic<uint32_t> g_physicalCores{0};
// Zero is a possible set of feature bits, so a separate flag tells whether they have been
// computed.
std::atomic<bool> g_featuresKnown{false};
std::atomic<uint32_t> g_features{0};
std::atomic<bool> g_cpuInfoKnown{false};
std::atomic<uint32_t> g_logicalProcessors{0};

std::atomic<MainThreadPoster> g_poster{nullptr};
std::atomic<bool> g_launchServiceAvailable{false};

// Copies text into buffer when it fits with its terminator; otherwise writes
// "" and fails, since a cut path would name another file.
bool CopyWhole(const std::string& text, char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return false;
    // The terminator counts towards the size: seven characters need a buffer of 8.
    if (text.size() + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// The per-user folders: refused for buffers below 1024 characters before
// anything is created; "" and false when the folder cannot be had.
bool CopyOwnFolder(bool (*find)(std::string&), char* buffer, uint32_t size)
{
    if (!buffer || size < kFolderBufferMinimum)
        return false;
    std::string folder;
    if (!find(folder)) {
        buffer[0] = '\0';
        return false;
    }
    return CopyWhole(folder, buffer, size);
}

// Carries the callback and its argument from the launch to the child's exit. It lives on the heap
// because LaunchApplication has returned long before it may be needed.
struct LaunchRecord {
    ExitCallback callback;
    void* userData;
};

// Last owner of the record: it runs the callback once and then frees the record, so nothing may
// use the pointer afterwards.
void RunExitCallback(void* data)
{
    auto* record = static_cast<LaunchRecord*>(data);
    record->callback(record->userData);
    delete record;
}

void OnChildExit(void* data, int)
{
    auto* record = static_cast<LaunchRecord*>(data);
    if (!record)
        return;
    // The poster is loaded once into a local, so a change by another thread between the test and
    // the call cannot make it null. From here the record belongs to RunExitCallback, posted or
    // called directly.
    if (MainThreadPoster poster = g_poster.load())
        poster(RunExitCallback, record);
    else
        RunExitCallback(record);
}

// Accepts printable ASCII without the space. Bytes from 0x80 up are refused as well, so other
// characters must arrive percent-encoded. The parameter is unsigned because such bytes could
// otherwise compare as negative.
bool IsUrlCharacterAllowed(unsigned char c)
{
    return c > 0x20 && c < 0x7F;
}

}  // namespace

AutoreleasePool::AutoreleasePool() {}
AutoreleasePool::~AutoreleasePool() {}

uint32_t GetPhysicalCpuCount()
{
    uint32_t cores = g_physicalCores.load();
    if (cores != 0)
        return cores;
    cores = Platform::PhysicalCoreCount();
    if (cores == 0)
        cores = Platform::LogicalProcessorCount();
    // Zero is not stored, since it marks the figure as unknown; the next call then asks the
    // platform again.
    if (cores != 0)
        g_physicalCores.store(cores);
    return cores;
}

uint32_t GetCpuFeatures()
{
    if (!g_featuresKnown.load()) {
        // The bits must be stored before the flag. A thread that sees the flag set would otherwise
        // be able to read the initial 0.
        g_features.store(Platform::CpuFeatureBits());
        g_featuresKnown.store(true);
    }
    return g_features.load();
}

bool GetCpuInfo(CpuInfo& info)
{
    if (!g_cpuInfoKnown.load()) {
        g_logicalProcessors.store(Platform::LogicalProcessorCount());
        g_cpuInfoKnown.store(true);
    }
    info.valid = 1;
    info.features = GetCpuFeatures();
    info.physicalCores = GetPhysicalCpuCount();
    info.logicalProcessors = g_logicalProcessors.load();
    return true;
}

uint64_t GetCpuFrequency()
{
    return Platform::CpuFrequencyHz();
}

uint64_t GetPhysicalMemory()
{
    return Platform::PhysicalMemoryBytes();
}

bool GetApplicationBundlePath(char* buffer, int32_t size)
{
    if (!buffer || size < 1)
        return false;
    std::string bundle;
    if (!Platform::GetMainBundlePath(bundle)) {
        buffer[0] = '\0';
        return false;
    }
    return CopyWhole(bundle, buffer, static_cast<uint32_t>(size));
}

bool GetApplicationDirectory(char* buffer, int32_t size)
{
    if (!buffer || size < 1)
        return false;
    // The bundle path is held whole in this local buffer, so a path of 1024 characters or more
    // makes the call fail.
    char bundle[1024];
    if (!GetApplicationBundlePath(bundle, sizeof bundle)) {
        buffer[0] = '\0';
        return false;
    }
    char folder[1024];
    // Split keeps the last separator in the directory part: "/opt/X.app" gives "/opt/".
    Path::Split(bundle, folder, sizeof folder, nullptr, 0);
    return CopyWhole(folder, buffer, static_cast<uint32_t>(size));
}

bool GetSharedUserDataDirectory(char* buffer, uint32_t size)
{
    return CopyOwnFolder(Platform::GetSharedUserDataFolder, buffer, size);
}

bool GetChewableItemsDirectory(char* buffer, uint32_t size)
{
    return CopyOwnFolder(Platform::GetTemporaryRootFolder, buffer, size);
}

bool GetMachineName(char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return false;
    char name[256] = {};
    // One byte less than the array is offered, so the zero fill still terminates a name that takes
    // up the whole length. If this call fails or gives an empty name, uname is tried next.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        struct utsname system;
        name[0] = '\0';
        if (::uname(&system) == 0)
            String::Copy(name, system.nodename, sizeof name);
    }
    String::Copy(buffer, name[0] ? name : "<unknown>", size);
    return true;
}

bool CreateTemporaryDirectory(const char* prefix, char* buffer, uint32_t size)
{
    // Exactly the smallest size the folder functions accept; a shorter array here would make each
    // call fail.
    char chewable[1024];
    if (!GetChewableItemsDirectory(chewable, sizeof chewable))
        return false;
    // "Varnholt" is one of our own folders like the root above it: a link or
    // a folder of another user there is refused, never followed.
    std::string own;
    if (!Platform::EnsurePrivateDirectories(chewable, {"Varnholt"}, own))
        return false;
    std::string created;
    if (!Platform::CreateUniqueDirectory(own, prefix, 3, created))
        return false;
    // The caller could not learn the name of a folder whose path does not fit, so the folder is
    // removed. It was only just created and is empty, which is what rmdir requires.
    if (buffer && size > 0 && !CopyWhole(created, buffer, size)) {
        ::rmdir(created.c_str());
        return false;
    }
    return true;
}

// Arguments in /proc/self/cmdline are each ended by a zero byte. The chunks are joined before
// splitting, so an argument that crosses a chunk border stays in one piece. If the file cannot be
// opened, the list is empty.
CommandLine::CommandLine()
{
    AutoreleasePool pool;
    if (FILE* file = std::fopen("/proc/self/cmdline", "rbe")) {
        std::string raw;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            raw.append(chunk, n);
        std::fclose(file);
        size_t start = 0;
        while (start < raw.size()) {
            // For "a\0b\0" the texts start at 0 and 2, then start becomes 4, the size, and the
            // loop ends without adding an empty argument. Empty arguments between two zero bytes
            // are kept.
            size_t end = raw.find('\0', start);
            if (end == std::string::npos)
                end = raw.size();
            Add(raw.data() + start, end - start);
            start = end + 1;
        }
    }
    Finish();
}

CommandLine::CommandLine(int argc, const char* const* argv)
{
    for (int i = 0; argv && i < argc; ++i)
        if (argv[i])
            Add(argv[i], std::strlen(argv[i]));
    Finish();
}

// Texts and offsets are copied but the pointers are rebuilt, since the other object's pointers
// lead into its own storage.
CommandLine::CommandLine(const CommandLine& other) : m_texts(other.m_texts), m_offsets(other.m_offsets)
{
    Finish();
}

CommandLine& CommandLine::operator=(const CommandLine& other)
{
    if (this != &other) {
        m_texts = other.m_texts;
        m_offsets = other.m_offsets;
        Finish();
    }
    return *this;
}

// Records an offset rather than a pointer, because m_texts may move its storage as it grows.
// Adding "ab" and then "c" stores "ab\0c\0" with the offsets 0 and 3.
void CommandLine::Add(const char* text, std::size_t length)
{
    // The process serial number that a desktop launcher may add is no argument.
    if (length >= 5 && std::strncmp(text, "-psn_", 5) == 0)
        return;
    m_offsets.push_back(m_texts.size());
    m_texts.insert(m_texts.end(), text, text + length);
    m_texts.push_back('\0');
}

// Must run after the last change to m_texts; growing or replacing the texts later would leave the
// pointers dangling.
void CommandLine::Finish()
{
    // The texts are all stored before any pointer is taken into them.
    m_arguments.clear();
    for (std::size_t offset : m_offsets)
        m_arguments.push_back(m_texts.data() + offset);
}

bool IsApplicationRunning(const char* path)
{
    if (!path)
        return false;
    char forward[1024];
    Path::ToForwardSlashes(path, forward, sizeof forward);
    // A path this long was cut in the conversion above, and the cut text could match a different
    // application.
    if (String::Length(path) >= sizeof forward)
        return false;
    std::string wanted = forward;
    for (const std::string& executable : Platform::RunningExecutables()) {
        std::string bundle = Platform::EnclosingBundle(executable);
        // An executable outside a bundle stands for itself in the comparison.
        if (bundle.empty())
            bundle = executable;
        if (Platform::IsSameOrInside(wanted, bundle))
            return true;
    }
    return false;
}

void SetMainThreadPoster(MainThreadPoster poster)
{
    g_poster.store(poster);
}
MainThreadPoster GetMainThreadPoster()
{
    return g_poster.load();
}

// Resolves the program, splits the arguments and spawns the child without waiting for it. False
// means that no child was started and that onExit will not be called.
bool LaunchApplication(const char* applicationPath, const char* arguments, ExitCallback onExit, void* userData)
{
    AutoreleasePool pool;
    if (!applicationPath || !applicationPath[0])
        return false;
    std::string path = applicationPath;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    std::string program = Platform::BundleExecutable(path);
    if (program.empty())
        return false;

    // The program's own path goes first, as argv[0]. The text "a b\n\nc" then adds "a b" and "c":
    // only line breaks separate arguments, so spaces and quotes stay part of them.
    std::vector<std::string> argv{program};
    if (arguments) {
        const char* line = arguments;
        while (*line) {
            const char* end = std::strchr(line, '\n');
            size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
            if (length > 0)
                argv.emplace_back(line, length);
            line += length;
            if (*line == '\n')
                ++line;
        }
    }
    // After a successful spawn the record belongs to OnChildExit and must not be touched here
    // again.
    LaunchRecord* record = onExit ? new LaunchRecord{onExit, userData} : nullptr;
    if (!Platform::SpawnDetached(program, argv, false, onExit ? OnChildExit : nullptr, record)) {
        // Nothing was started, so nothing will ever call back.
        delete record;
        return false;
    }
    return true;
}

bool LaunchApplication(const char* applicationPath, ExitCallback onExit, void* userData)
{
    return LaunchApplication(applicationPath, nullptr, onExit, userData);
}

// The schemes a link may open, with what must follow them: a host after
// "//" for the network schemes, an address for mailto. Others (file, data,
// javascript, schemes that start programs) never reach the desktop handler.
struct UrlScheme {
    const char* prefix;
    // Must equal the number of characters in prefix, since it serves both as the comparison length
    // and as the index of the first character after the scheme.
    size_t length;
};
constexpr UrlScheme k_urlSchemes[] = {
    {"http://", 7},
    {"https://", 8},
    {"ftp://", 6},
    {"mailto:", 7},
};

bool OpenURL(const char* text)
{
    AutoreleasePool pool;
    if (!text)
        return false;
    size_t length = std::strlen(text);
    size_t schemeLength = 0;
    for (const UrlScheme& scheme : k_urlSchemes)
        if (length > scheme.length && ::strncasecmp(text, scheme.prefix, scheme.length) == 0)
            schemeLength = scheme.length;
    if (schemeLength == 0)
        return false;
    if (length > 8192)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!IsUrlCharacterAllowed(static_cast<unsigned char>(text[i])))
            return false;
    // Something must name a host, or the address to write to.
    if (text[schemeLength] == '/' || text[schemeLength] == '?' || text[schemeLength] == '#')
        return false;
    return Platform::SpawnDetached("xdg-open", {"xdg-open", text}, true, nullptr, nullptr);
}

bool ShutdownStub()
{
    return true;
}

bool LookUpLaunchService()
{
    // posix_spawn is always there.
    g_launchServiceAvailable.store(true);
    return true;
}

// False until LookUpLaunchService has run. LaunchApplication does not consult this flag.
bool IsLaunchServiceAvailable()
{
    return g_launchServiceAvailable.load();
}

}  // namespace Varnholt::System
