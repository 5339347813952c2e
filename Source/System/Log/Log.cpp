/*
 * Appends formatted text to log files that are opened on demand, kept open between writes and
 * closed again once they grow old or idle. A write starts the system if needed, takes one mutex,
 * formats its text, finds or opens a slot for the log name and writes through that slot's FILE. A
 * background thread takes the same mutex at intervals to close aged files, and a later write to
 * the same name reopens them. The state value moves from not started to running to shut down, and
 * it is tested again after the mutex is taken because a shutdown frees the kind and slot tables
 * under that mutex. Helpers that touch those tables rely on their caller having succeeded in Start
 * and on Unlock following.
 */
#include "System/Log/Log.h"

#include "System/File/FileStack.h"
#include "System/Module/Module.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace Varnholt::Log {

namespace {

constexpr uint32_t kSlotCount = 16;
// Together with the reserve below, a path is refused once it reaches 1024 - 20 = 1004 characters.
constexpr uint32_t kPathSize = 1024;
// The placeholder expansion keeps this much room at the end of the path.
constexpr uint32_t kPathReserve = 20;
constexpr uint32_t kDefaultKindCount = 5;
constexpr uint32_t kHeaderSize = 4096;
// Most log texts fit; a longer one gets a block of its own.
constexpr uint32_t kLineSize = 4096;
// In milliseconds. Ages are only tested at this interval, so a file can stay open up to about this
// much longer than its limit.
constexpr uint32_t kMaintenanceInterval = 5000;

using HeaderProducer = char* (*)(uint32_t kind);

// One log kind. Empty fields (null, 0, "") take the value of kind 0.
struct KindRecord {
    // An fopen mode without the close-on-exec letter, which OpenLog appends. A first letter of 'a'
    // also makes OpenLog check whether the file was already there.
    const char* mode = nullptr;
    // A producer returns a block from malloc, or null for no header; WriteHeader frees it.
    HeaderProducer startHeader = nullptr;
    HeaderProducer datedHeader = nullptr;
    uint8_t disabled = 0;
    uint8_t noTimestamp = 0;
    // Both limits are in milliseconds, one counted from the opening and the other from the last
    // write. As 0 means "take kind 0's value", it cannot be used to ask for an immediate close.
    uint32_t maxOpenTime = 0;
    uint32_t maxIdleTime = 0;
    std::string folder;  // ends with '/'
};

// A slot outlives its open file: closing clears only the file pointer, so the name, the times and
// the header flag are still there when the log is reopened.
struct Slot {
    std::string name;  // empty: holds no name
    std::string path;
    FILE* file = nullptr;
    uint32_t kind = 0;
    uint32_t openedAt = 0;
    uint32_t lastWrittenAt = 0;
    uint8_t startHeaderWritten = 0;
};

constexpr int32_t kNotStarted = 0;
constexpr int32_t kRunning = 1;
constexpr int32_t kShutDown = -1;

std::atomic<int32_t> g_state{kNotStarted};
Thread::CallOnceGuard g_startOnce;
// Set once at the start and used for the start header and the file name placeholders, so a name
// with a stamp leads to the same file each time it is reopened during a run.
Time::Timestamp g_startTime = 0;
Thread::Mutex g_mutex;
// Keeps a restart after Testing::Reset from initialising the mutex a second time.
bool g_mutexInitialised = false;
Thread::ThreadRecord* g_maintenanceThread = nullptr;
// Wakes the maintenance thread at a shutdown, so that the shutdown does not
// wait out the thread's pause. Created once and kept for the process.
Thread::REvent g_wake;
bool g_wakeCreated = false;
// Guarded by g_mutex.
std::vector<KindRecord>* g_kinds = nullptr;
Slot* g_slots = nullptr;

std::atomic<uint32_t (*)()> g_clock{nullptr};

uint32_t Milliseconds()
{
    // Read once, so the pointer tested is the pointer called even if the clock is replaced
    // meanwhile.
    uint32_t (*clock)() = g_clock.load();
    return clock ? clock() : Time::GetMilliseconds();
}

// Builds the header text in a malloc block that the caller must free, or returns null when there
// is no memory. The start form shows the time the system started, the dated form only the current
// day.
char* MakeHeader(bool start)
{
    char machine[256];
    System::GetMachineName(machine, sizeof machine);
    Time::DateTime when;
    Time::ToDateTime(start ? g_startTime : Time::Now(), when);
    char* block = static_cast<char*>(std::malloc(kHeaderSize));
    if (!block)
        return nullptr;
    if (start) {
        // Dividing the nanoseconds by 100000 leaves tenths of a millisecond in four digits:
        // 123456789 becomes 1234.
        String::Printf(block, kHeaderSize,
                       "\n#-----------------------------------------------------------\n"
                       "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
                       "# system: %s\n"
                       "#-----------------------------------------------------------\n",
                       when.year, when.month, when.day, when.hour, when.minute, when.second, when.nanosecond / 100000,
                       machine);
    } else {
        String::Printf(block, kHeaderSize,
                       "\n#-----------------------------------------------------------\n"
                       "# %04d-%02d-%02d\n"
                       "# system: %s\n"
                       "#-----------------------------------------------------------\n",
                       when.year, when.month, when.day, machine);
    }
    return block;
}

char* StartHeader(uint32_t)
{
    return MakeHeader(true);
}
char* DatedHeader(uint32_t)
{
    return MakeHeader(false);
}

void FillDefaultKinds(std::vector<KindRecord>& kinds)
{
    // Resized before the reference to kind 0 is taken, since a later growth of the vector could
    // move the records and leave that reference dangling.
    kinds.resize(kDefaultKindCount);
    KindRecord& base = kinds[0];
    base.mode = "a";
    base.startHeader = StartHeader;
    base.datedHeader = DatedHeader;
    base.maxOpenTime = 30000;
    base.maxIdleTime = 15000;
    char folder[kPathSize];
    // If the directory cannot be had, the folder stays empty and BuildPath then refuses relative
    // log names, while rooted names still work.
    if (System::GetApplicationDirectory(folder, sizeof folder)) {
        char forward[kPathSize];
        Path::ToForwardSlashes(folder, forward, sizeof forward);
        base.folder = forward;
        if (!base.folder.empty() && base.folder.back() != '/')
            base.folder += '/';
    }
    // With a limit of 1 ms, files of kinds 1 and 2 are closed by practically the next maintenance
    // pass, even if they are being written to steadily.
    kinds[1].maxOpenTime = 1;
    kinds[1].maxIdleTime = 15000;
    kinds[2].maxOpenTime = 1;
    kinds[2].maxIdleTime = 15000;
    kinds[3].disabled = 1;
    kinds[3].maxOpenTime = 30000;
    kinds[3].maxIdleTime = 15000;
}

uint32_t MaintenanceThread(void*);

// Runs under the call-once guard. The start time, mutex and event are made ready before the state
// turns to running, because from then on other threads may use them.
void StartOnce(void*)
{
    // Registers the log's shutdown in the core's start-up order.
    Core::Startup();
    g_startTime = Time::Now();
    if (!g_mutexInitialised) {
        Thread::InitMutex(&g_mutex);
        g_mutexInitialised = true;
    }
    if (!g_wakeCreated)
        g_wakeCreated = Thread::CreateEvent(&g_wake);
    int32_t expected = kNotStarted;
    if (!g_state.compare_exchange_strong(expected, kRunning))
        return;
    Thread::ThreadRecord* record = nullptr;
    // The first interval counts from the start, not from whenever the new
    // thread first runs.
    void* startClock = reinterpret_cast<void*>(static_cast<uintptr_t>(Milliseconds()));
    // If the thread cannot be created, logging still works, but files are then closed only when a
    // slot is needed, on request or at shutdown.
    if (Thread::Create(MaintenanceThread, startClock, &record, "", Thread::kLogThreadStackSize))
        g_maintenanceThread = record;
}

// Starts the log system when needed. True with the log mutex held.
bool Start(uint32_t kind)
{
    // Tested before the call-once, so a log that has been shut down is not started again by a late
    // write.
    if (g_state.load() == kShutDown)
        return false;
    // Two first writers must not both start the system.
    Thread::CallOnce(&g_startOnce, StartOnce, nullptr);
    if (g_state.load() != kRunning)
        return false;
    Thread::LockMutex(&g_mutex);
    // A shutdown may have come between the first test and the lock. Without this second test the
    // tables it has just freed would be allocated again.
    if (g_state.load() != kRunning) {
        Thread::UnlockMutex(&g_mutex);
        return false;
    }
    if (!g_kinds) {
        g_kinds = new std::vector<KindRecord>();
        FillDefaultKinds(*g_kinds);
        g_slots = new Slot[kSlotCount];
    }
    // Unknown kinds get an empty record, which takes its settings from kind 0. Growing can move
    // the records, so references from Kind must not be kept across a call to Start.
    if (kind >= g_kinds->size())
        g_kinds->resize(static_cast<size_t>(kind) + 1);
    return true;
}

void Unlock()
{
    Thread::UnlockMutex(&g_mutex);
}

// Needs the mutex held and the tables allocated. An index beyond the table gives kind 0.
const KindRecord& Kind(uint32_t kind)
{
    return (*g_kinds)[kind < g_kinds->size() ? kind : 0];
}

// The two switches are combined with "or", unlike the other settings: setting one on kind 0
// applies it to every kind, and a single kind cannot turn it back off.
bool IsDisabled(uint32_t kind)
{
    return Kind(kind).disabled || Kind(0).disabled;
}
bool HasNoTimestamp(uint32_t kind)
{
    return Kind(kind).noTimestamp || Kind(0).noTimestamp;
}
const char* ModeOf(uint32_t kind)
{
    return Kind(kind).mode ? Kind(kind).mode : Kind(0).mode;
}
HeaderProducer StartHeaderOf(uint32_t kind)
{
    return Kind(kind).startHeader ? Kind(kind).startHeader : Kind(0).startHeader;
}
HeaderProducer DatedHeaderOf(uint32_t kind)
{
    return Kind(kind).datedHeader ? Kind(kind).datedHeader : Kind(0).datedHeader;
}
uint32_t MaxOpenOf(uint32_t kind)
{
    return Kind(kind).maxOpenTime ? Kind(kind).maxOpenTime : Kind(0).maxOpenTime;
}
uint32_t MaxIdleOf(uint32_t kind)
{
    return Kind(kind).maxIdleTime ? Kind(kind).maxIdleTime : Kind(0).maxIdleTime;
}
const std::string& FolderOf(uint32_t kind)
{
    return Kind(kind).folder.empty() ? Kind(0).folder : Kind(kind).folder;
}

// Leaves the name and header flag in place, so the next write to this log finds the same slot.
// Does nothing for a slot that is already closed.
void CloseSlot(Slot& slot)
{
    if (slot.file) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

// Picks a slot in order of cost: the one already holding the name, then a nameless one, then the
// closed one unwritten for longest, and last the open one unwritten for longest, which is closed
// first. A returned slot with an open file therefore already belongs to this name.
Slot& FindSlot(const char* name, uint32_t now)
{
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (g_slots[i].name == name)
            return g_slots[i];
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (g_slots[i].name.empty())
            return g_slots[i];
    Slot* oldest = nullptr;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = g_slots[i];
        // Ages are unsigned differences, which stay right when the millisecond counter wraps: with
        // a last write at 4294967290 and now at 10, the age is 16. Comparing the times directly
        // would take the older slot for the newer.
        if (!slot.file && (!oldest || now - slot.lastWrittenAt > now - oldest->lastWrittenAt))
            oldest = &slot;
    }
    if (oldest)
        return *oldest;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = g_slots[i];
        if (!oldest || now - slot.lastWrittenAt > now - oldest->lastWrittenAt)
            oldest = &slot;
    }
    CloseSlot(*oldest);
    return *oldest;
}

// Appends the file part with its placeholders expanded. False when the result
// would not leave the reserved room (a log path is never cut).
bool ExpandFileName(std::string& path, const char* file)
{
    Time::DateTime start;
    Time::ToDateTime(g_startTime, start);
    char stamp[64];
    for (const char* p = file; *p; ++p) {
        if (*p != '%') {
            path += *p;
        } else {
            char next = p[1];
            if (next == '\0')
                break;  // a trailing '%' is dropped
            ++p;
            // For a start on 5 March 2024 at 07:08:09, %T gives "240305-070809" and %Y gives
            // "240305". %% gives one percent sign, and any other letter is dropped together with
            // its percent sign.
            if (next == 'T') {
                String::Printf(stamp, sizeof stamp, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                               start.day, start.hour, start.minute, start.second);
                path += stamp;
            } else if (next == 'Y') {
                String::Printf(stamp, sizeof stamp, "%02d%02d%02d", start.year % 100, start.month, start.day);
                path += stamp;
            } else if (next == '%') {
                path += '%';
            }
        }
        if (path.size() >= kPathSize - kPathReserve)
            return false;
    }
    return true;
}

// Turns a log name into a full path and creates its folders. Only the part after the last slash
// has placeholders expanded: "net\a_%Y.log" creates "net/" under the kind's folder, and a percent
// sign in a folder name is kept as it is. False for an empty or too long name, a missing base
// folder or a folder that cannot be created.
bool BuildPath(uint32_t kind, const char* name, std::string& result)
{
    size_t length = std::strlen(name);
    if (length == 0 || length >= kPathSize)
        return false;
    std::string copy(name, length);
    for (char& c : copy)
        if (c == '\\')
            c = '/';
    size_t slash = copy.find_last_of('/');
    std::string folderPart = slash == std::string::npos ? std::string() : copy.substr(0, slash);
    std::string filePart = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (File::IsRooted(copy.c_str())) {
        // For a file directly in the root, such as "/a.log", the folder part is empty and this
        // gives "/".
        result = folderPart + "/";
    } else {
        const std::string& base = FolderOf(kind);
        if (base.empty())
            return false;
        result = base;
        if (!folderPart.empty())
            result += folderPart + "/";
    }
    // Checked before the folders are created, so a path already too long leaves no directories
    // behind.
    if (result.size() >= kPathSize - kPathReserve)
        return false;
    if (!File::CreateDirectory(result.c_str(), true))
        return false;
    if (!ExpandFileName(result, filePart.c_str()))
        return false;
    char forward[kPathSize];
    Path::ToForwardSlashes(result.c_str(), forward, sizeof forward);
    result = forward;
    return true;
}

void WriteHeader(FILE* file, HeaderProducer producer, uint32_t kind)
{
    if (!producer)
        return;
    char* text = producer(kind);
    if (!text)
        return;
    std::fputs(text, file);
    std::free(text);
}

// Returns the slot with its file open, or null when the path or the file cannot be had. Must be
// called with the mutex held, and the result is valid only until it is released, since another
// write may take the slot over.
Slot* OpenLog(const char* name, uint32_t kind)
{
    uint32_t now = Milliseconds();
    Slot& slot = FindSlot(name, now);
    if (slot.file)
        return &slot;
    std::string path;
    // Done before the slot is changed, so a name that gives no path does not displace the log
    // remembered there.
    if (!BuildPath(kind, name, path))
        return nullptr;
    slot.name = name;
    slot.path = path;
    slot.openedAt = now;
    slot.lastWrittenAt = now;
    slot.kind = kind;
    const char* mode = ModeOf(kind);
    bool existed = false;
    // Must come before fopen, which creates a missing file in append mode and would make every
    // file look as if it had existed. For other modes the flag stays false.
    if (mode[0] == 'a')
        existed = ::access(path.c_str(), R_OK) == 0;
    std::string hostMode = std::string(mode) + "e";  // close-on-exec: children must not inherit logs
    slot.file = std::fopen(path.c_str(), hostMode.c_str());
    if (!slot.file)
        return nullptr;
    // The slot's first successful opening writes the start header even into an existing file. A
    // later one writes the dated header only if the file was not found beforehand, for instance
    // because it was moved away while closed.
    if (!slot.startHeaderWritten) {
        WriteHeader(slot.file, StartHeaderOf(kind), kind);
        slot.startHeaderWritten = 1;
    } else if (!existed) {
        WriteHeader(slot.file, DatedHeaderOf(kind), kind);
    }
    return &slot;
}

void CloseIdle(bool force)
{
    uint32_t now = Milliseconds();
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = g_slots[i];
        if (!slot.file)
            continue;
        // With kind 0's limits, a file opened at 1000 is due once the clock passes 31000, however
        // recently it was written, or sooner after more than 15000 ms without a write. The
        // comparison is strict, so a file exactly at its limit stays open.
        if (force || now - slot.openedAt > MaxOpenOf(slot.kind) || now - slot.lastWrittenAt > MaxIdleOf(slot.kind))
            CloseSlot(slot);
    }
}

uint32_t MaintenanceThread(void* startClock)
{
    // The starting clock value travels inside the pointer argument itself, so there is no memory
    // to keep alive or free.
    uint32_t last = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(startClock));
    while (g_state.load() == kRunning) {
        if (g_wakeCreated)
            Thread::WaitEventTimeout(100, &g_wake);
        else
            Thread::Sleep(100);
        // The wait also ends when a shutdown signals the event, so the state is tested again
        // before any work.
        if (g_state.load() != kRunning)
            break;
        if (Milliseconds() - last > kMaintenanceInterval) {
            // Start is used for its lock and its state test; when it fails the mutex is not held,
            // so Unlock belongs inside the branch.
            if (Start(0)) {
                CloseIdle(false);
                Unlock();
            }
            last = Milliseconds();
        }
    }
    return 0;
}

// The caller must already have moved the state away from running, or the maintenance thread would
// not leave its loop and the join would not return.
void StopAndFree()
{
    // The state turns to running before the start has made the maintenance
    // thread; a shutdown in between waits for the start to finish, so that it
    // finds the thread and joins it.
    while (g_startOnce.done.load(std::memory_order_acquire) == 0)
        Thread::Sleep(1);
    if (g_maintenanceThread) {
        if (g_wakeCreated)
            Thread::SignalEvent(&g_wake);
        // Joined before the mutex is taken: the thread may be waiting for that mutex in Start, and
        // holding it here would block both.
        Thread::Join(g_maintenanceThread);
        Thread::Release(g_maintenanceThread);
        g_maintenanceThread = nullptr;
    }
    if (!g_mutexInitialised)
        return;
    // A Write that passed the state check completes before the files go.
    Thread::LockMutex(&g_mutex);
    if (g_slots) {
        for (uint32_t i = 0; i < kSlotCount; ++i)
            CloseSlot(g_slots[i]);
        delete[] g_slots;
        g_slots = nullptr;
    }
    delete g_kinds;
    g_kinds = nullptr;
    Thread::UnlockMutex(&g_mutex);
}

// Formats through the core's printf engine, like every other formatting
// entry point: log formats may come from data, and the engine refuses a
// conversion that would write through an argument. False when it refused or
// failed; the entry is then dropped whole, stamp included.
__attribute__((format(printf, 2, 0))) bool FormatText(std::string& text, const char* format, va_list arguments)
{
    char line[kLineSize];
    va_list copy;
    // The first pass uses up its argument list, so it works on a copy and leaves the original for
    // a possible second pass.
    va_copy(copy, arguments);
    const int length = String::VPrintf(line, sizeof line, format, copy);
    va_end(copy);
    if (length < 0)
        return false;
    // The length excludes the closing null, so 4095 characters still fit the 4096-byte buffer,
    // while 4096 need a block of 4097.
    if (static_cast<uint32_t>(length) < sizeof line) {
        text.assign(line, static_cast<size_t>(length));
        return true;
    }
    // Longer than the line buffer: format again into a block of its size.
    std::vector<char> block(static_cast<size_t>(length) + 1);
    const int again = String::VPrintf(block.data(), static_cast<uint32_t>(block.size()), format, arguments);
    if (again < 0)
        return false;
    // Limited to the block's text room, in case the second pass reports a greater length than the
    // first.
    text.assign(block.data(), std::min(static_cast<size_t>(again), block.size() - 1));
    return true;
}

}  // namespace

// Adds no line break, so the format has to bring its own. A null name or format, a log that is
// shut down, a disabled kind or a file that cannot be opened drops the entry silently.
void Write(uint32_t kind, const char* logName, const char* format, ...)
{
    if (!logName || !format)
        return;
    if (!Start(kind))
        return;
    if (!IsDisabled(kind)) {
        va_list arguments;
        va_start(arguments, format);
        std::string text;
        const bool formatted = FormatText(text, format, arguments);
        va_end(arguments);
        // The text is formatted before the log is opened, so a refused format neither creates a
        // file nor takes a slot from another log.
        Slot* slot = formatted ? OpenLog(logName, kind) : nullptr;
        if (slot) {
            FILE* file = slot->file;
            if (!HasNoTimestamp(kind)) {
                Time::DateTime now;
                Time::ToDateTime(Time::Now(), now);
                std::fprintf(file, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second, now.nanosecond / 100000);
            }
            // Written by length and not as a format, so percent signs in the finished text are not
            // interpreted again. The text may stay in the stdio buffer until that fills or the
            // slot is closed.
            std::fwrite(text.data(), 1, text.size(), file);
            slot->lastWrittenAt = Milliseconds();
        }
    }
    Unlock();
}

void CloseAll(uint32_t kind)
{
    if (!Start(kind))
        return;
    // A forced pass ignores the age limits, but the slots keep their names, so later writes reopen
    // the files without a second start header.
    CloseIdle(true);
    Unlock();
}

void CloseFiles(uint32_t kind)
{
    CloseAll(kind);
}

void Shutdown()
{
    // Only a running log is shut down: a shutdown before anything started
    // it (a module shut down unused, say) leaves later starts possible.
    int32_t expected = kRunning;
    // The exchange lets just one caller go on to free the tables. Afterwards Start refuses, so
    // later writes do nothing.
    if (!g_state.compare_exchange_strong(expected, kShutDown))
        return;
    // The mutex is kept: a Write that read the old state may still take it.
    StopAndFree();
}

namespace Testing {

// Null returns to the real clock. The maintenance thread takes its first reference time at the
// start, so a replacement clock should be set before the first log call for both to use the same
// scale.
void SetMillisecondClock(uint32_t (*clock)())
{
    g_clock.store(clock);
}

// Does the maintenance thread's work at once on the calling thread, without waiting for the
// interval.
void CloseIdleFiles()
{
    if (!Start(0))
        return;
    CloseIdle(false);
    Unlock();
}

void Reset()
{
    int32_t previous = g_state.exchange(kShutDown);
    if (previous == kRunning)
        StopAndFree();
    // The guard is rewound while the state still says shut down, so Start turns callers away in
    // the meantime. Without the rewind, StartOnce would not run again and the state would never
    // return to running.
    g_startOnce.done.store(0);
    g_startOnce.counter.store(0);
    g_state.store(kNotStarted);
}

// Gives -1 for a name no slot holds. A closed log is still found, as its slot keeps the name.
int32_t SlotIndexOf(const char* logName)
{
    if (!Start(0))
        return -1;
    int32_t found = -1;
    for (uint32_t i = 0; i < kSlotCount && found < 0; ++i)
        if (g_slots[i].name == logName)
            found = static_cast<int32_t>(i);
    Unlock();
    return found;
}

// Starts the log if needed, which opens no file by itself, so a fresh start counts 0.
uint32_t OpenFileCount()
{
    if (!Start(0))
        return 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (g_slots[i].file)
            ++count;
    Unlock();
    return count;
}

}  // namespace Testing

}  // namespace Varnholt::Log
