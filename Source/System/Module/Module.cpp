/*
 * Keeps a static table of use-counted modules and runs their shutdown routines once nothing uses
 * them. Public calls first make sure the core has started, then work through the Raw functions,
 * which the start-up itself uses directly. Names lead through a hash index to records; a
 * dependency raises the count of the module depended on. Each registration also pushes a name on
 * an exit stack and installs one exit handler, which pops a name, gives back its use and sweeps
 * the table until a pass finds nothing more to shut down.
 */
#include "System/Module/Module.h"

#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Log/Log.h"
#include "System/Services/Services.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Varnholt::Using {

namespace {

constexpr uint32_t kMaxModules = 32;
constexpr uint32_t kNamePoolSize = 1024;
// Twice kMaxModules, so at least half of the slots stay free and a probe for a new name finds one.
constexpr uint32_t kIndexSlots = 64;
constexpr uint32_t kMaxDependencyNodes = 128;

struct IndexSlot {
    uint32_t hash;  // 0: free
    uint16_t module;
};

// All static, no heap: the registry must work during static initialisation
// and at exit, before and after the allocator's users.
ModuleRecord g_modules[kMaxModules];
// Indexed like g_modules. An entry is never cleared, so a module counts as shut down for the rest
// of the process.
bool g_wasShutDown[kMaxModules];
uint32_t g_moduleCount = 0;
char g_namePool[kNamePoolSize];
uint32_t g_namePoolUsed = 0;
IndexSlot g_index[kIndexSlots];
DependencyNode g_nodes[kMaxDependencyNodes];
uint32_t g_nodesUsed = 0;

// Modules whose registration use is given back at exit, newest last. The
// names are the registry's own copies, so a holder need not outlive main.
const char* g_exitNames[kMaxModules];
uint32_t g_exitHolderCount = 0;

bool g_sweeping = false;
bool g_sweepAgain = false;

void DoNothing() {}

uint32_t HashName(const char* name)
{
    // FNV-1a over the bytes, but started from the FNV prime.
    uint32_t h = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    // 0 marks a free slot in the index, so a name that hashes to 0 is stored under 1.
    return h == 0 ? 1 : h;
}

// Finds a record or creates it, by linear probing. A hash of 130 starts at slot 2 (130 % 64) and
// moves to slot 3 if another hash holds it; slot 63 wraps to 0. Entries are never removed, so a
// free slot proves that the name is new.
ModuleRecord* FindRaw(const char* name)
{
    VARNHOLT_ASSERT(name != nullptr);
    uint32_t hash = HashName(name);
    uint32_t slot = hash % kIndexSlots;
    for (uint32_t probes = 0; probes < kIndexSlots; ++probes) {
        IndexSlot& entry = g_index[slot];
        if (entry.hash == hash)
            return &g_modules[entry.module];
        if (entry.hash == 0) {
            size_t length = std::strlen(name);
            VARNHOLT_ASSERT_MSG(g_moduleCount < kMaxModules, "module table full");
            // Names lie packed with their terminators: "Varnholt::Log" takes 14 bytes. Both limits
            // are tested before any table changes.
            VARNHOLT_ASSERT_MSG(g_namePoolUsed + length + 1 <= kNamePoolSize, "module name pool full");
            uint16_t index = static_cast<uint16_t>(g_moduleCount++);
            char* copy = g_namePool + g_namePoolUsed;
            std::memcpy(copy, name, length + 1);
            g_namePoolUsed += static_cast<uint32_t>(length + 1);
            ModuleRecord& record = g_modules[index];
            record.name = copy;
            record.index = index;
            record.useCount = 0;
            // Not null, because the sweep reads a null routine as "already shut down" and skips
            // the record.
            record.shutdown = DoNothing;
            record.dependencyCount = 0;
            record.dependencies = nullptr;
            entry.hash = hash;
            entry.module = index;
            return &record;
        }
        slot = (slot + 1) % kIndexSlots;
    }
    // Not reached: the index has twice the room of the module table.
    VARNHOLT_ASSERT_MSG(false, "module index full");
    return nullptr;
}

// Repeats whole passes because slots follow the hashes, not the dependencies: a dependency
// released late in a pass may sit in a slot already visited. A record that was created but holds
// no use is shut down here as well.
void SweepRaw()
{
    if (g_sweeping) {
        // A shutdown routine gave back a use; the running sweep goes on.
        g_sweepAgain = true;
        return;
    }
    g_sweeping = true;
    bool shutSomething = true;
    while (shutSomething || g_sweepAgain) {
        shutSomething = false;
        g_sweepAgain = false;
        for (uint32_t slot = 0; slot < kIndexSlots; ++slot) {
            if (g_index[slot].hash == 0)
                continue;
            ModuleRecord& record = g_modules[g_index[slot].module];
            if (!record.shutdown || record.useCount >= 1)
                continue;
            ShutdownRoutine routine = record.shutdown;
            // The module's uses of its dependencies are still held while the routine runs, so
            // those modules remain up. They are given back only after it returns.
            routine();
            record.shutdown = nullptr;
            g_wasShutDown[record.index] = true;
            for (DependencyNode* node = record.dependencies; node; node = node->next)
                --g_modules[node->module].useCount;
            record.dependencyCount = 0;
            record.dependencies = nullptr;
            shutSomething = true;
        }
    }
    g_sweeping = false;
}

// The caller must hold the use it gives back. The count drops before the sweep, so the module
// itself can go down in this call.
void UnuseRaw(const char* name)
{
    --FindRaw(name)->useCount;
    SweepRaw();
}

void AddDependencyRaw(const char* module, const char* usedModule)
{
    ModuleRecord* user = FindRaw(module);
    ModuleRecord* used = FindRaw(usedModule);
    // Points at the link to fill: the list head when the list is empty, otherwise the last node's
    // next. Appending there keeps the order of addition.
    DependencyNode** tail = &user->dependencies;
    for (DependencyNode* node = user->dependencies; node; node = node->next) {
        // A repeated dependency leaves before the count is raised, since shutting the user down
        // gives back just one use per node.
        if (node->module == used->index)
            return;
        tail = &node->next;
    }
    VARNHOLT_ASSERT_MSG(g_nodesUsed < kMaxDependencyNodes, "module dependency nodes exhausted");
    // Nodes are not returned to the pool after a shutdown, so the limit covers all dependencies
    // ever recorded.
    DependencyNode* node = &g_nodes[g_nodesUsed++];
    node->module = used->index;
    node->next = nullptr;
    *tail = node;
    ++user->dependencyCount;
    ++used->useCount;
}

void RunExitHandler()
{
    if (g_exitHolderCount == 0)
        return;
    // One handler was installed per registration, so each run pops exactly one name, the newest
    // first.
    UnuseRaw(g_exitNames[--g_exitHolderCount]);
}

void RegisterRaw(ModuleHolder& holder, const char* name, ShutdownRoutine routine)
{
    holder.name = name;
    ModuleRecord* record = FindRaw(name);
    ++record->useCount;
    // A module shut down once is never shut down again.
    if (!g_wasShutDown[record->index])
        record->shutdown = routine ? routine : DoNothing;
    VARNHOLT_ASSERT_MSG(g_exitHolderCount < kMaxModules, "too many module registrations");
    // Registrations are counted here, not modules: registering the same name twice takes two
    // entries and adds two uses.
    g_exitNames[g_exitHolderCount++] = record->name;
    std::atexit(RunExitHandler);
}

// ---------------------------------------------------------------------------
// The core's start-up.

constexpr const char* kKarvo = "Varnholt::Karvo";
constexpr const char* kFile = "Varnholt::File";
constexpr const char* kLog = "Varnholt::Log";
constexpr const char* kMemory = "Varnholt::Memory";
constexpr const char* kThread = "Varnholt::Thread";
constexpr const char* kThreadLocalStorage = "Varnholt::ThreadLocalStorage";

ModuleHolder g_fileHolder;
ModuleHolder g_logHolder;
ModuleHolder g_memoryHolder;
ModuleHolder g_threadHolder;
ModuleHolder g_threadLocalStorageHolder;
ModuleHolder g_globalUseHolder;
ModuleHolder g_karvoHolder;

void ShutdownFileStack()
{
    File::Shutdown();
}
void ShutdownThreads()
{
    Thread::Shutdown();
}
void RunThreadLocalDestructors()
{
    ThreadLocalStorage::RunDestructors();
}

// Constant-initialised, so a static initialiser in another file can start the core before this
// file's own initialisers have run.
std::once_flag g_startupOnce;

// Only Raw functions may be called here; the public ones would enter call_once again on the same
// flag from within its own call. If no further uses are taken, exit gives back GlobalUse,
// thread-local storage, Thread, Memory, Log and File in that order. Thread then outlasts its own
// turn, because Log still holds it, and goes down in the sweep that shuts Log down.
void StartupOnce()
{
    RegisterRaw(g_fileHolder, kFile, ShutdownFileStack);
    AddDependencyRaw(kFile, kMemory);
    System::SeedRandom();
    RegisterRaw(g_logHolder, kLog, Log::Shutdown);
    AddDependencyRaw(kLog, kFile);
    // Its shutdown joins the maintenance thread, so threads must still work.
    AddDependencyRaw(kLog, kThread);
    // The record already exists, created by File's dependency above. After start-up it has five
    // uses: this one and those of File, Thread, thread-local storage and GlobalUse.
    RegisterRaw(g_memoryHolder, kMemory, nullptr);
    System::LookUpLaunchService();
    RegisterRaw(g_threadHolder, kThread, ShutdownThreads);
    AddDependencyRaw(kThread, kMemory);
    // Creates the record with a count of 0 before it is registered below. No sweep runs in
    // between, so it is not shut down early.
    AddDependencyRaw(kThreadLocalStorage, kThread);
    AddDependencyRaw(kThreadLocalStorage, kMemory);
    RegisterRaw(g_threadLocalStorageHolder, kThreadLocalStorage, RunThreadLocalDestructors);
    RegisterRaw(g_globalUseHolder, kGlobalUseModule, nullptr);
    AddDependencyRaw(kGlobalUseModule, kFile);
    AddDependencyRaw(kGlobalUseModule, kMemory);
}

// The one static initialiser of the core's start-up. Everything else starts
// it on first use, so the order never depends on the order of files.
struct StartupRunner {
    StartupRunner() { Core::Startup(); }
} g_startupRunner;

}  // namespace

ModuleRecord* FindModule(const char* name)
{
    Core::Startup();
    return FindRaw(name);
}

ModuleRecord* Use(const char* name)
{
    Core::Startup();
    ModuleRecord* record = FindRaw(name);
    // Using a module that was already shut down only raises the count; it does not start the
    // module again.
    ++record->useCount;
    return record;
}

void Unuse(const char* name)
{
    Core::Startup();
    UnuseRaw(name);
}

void AddDependency(const char* module, const char* usedModule)
{
    Core::Startup();
    AddDependencyRaw(module, usedModule);
}

void RegisterModule(ModuleHolder& holder, const char* name, ShutdownRoutine routine)
{
    Core::Startup();
    RegisterRaw(holder, name, routine);
}

bool IsShutDown(const char* name)
{
    Core::Startup();
    if (!name)
        return false;
    uint32_t hash = HashName(name);
    uint32_t slot = hash % kIndexSlots;
    // Probes like FindRaw but stops at a free slot without creating a record, so asking about an
    // unknown name changes nothing.
    for (uint32_t probes = 0; probes < kIndexSlots && g_index[slot].hash != 0; ++probes) {
        if (g_index[slot].hash == hash)
            return g_wasShutDown[g_index[slot].module];
        slot = (slot + 1) % kIndexSlots;
    }
    return false;
}

}  // namespace Varnholt::Using

namespace Varnholt::Core {

void Startup()
{
    std::call_once(Using::g_startupOnce, Using::StartupOnce);
}

void RegisterArchiveLibrary(Using::ShutdownRoutine shutdown)
{
    // Start-up must come first: the core's names then lie below this one on the exit stack, and
    // the archive library gives back its use before they do.
    Startup();
    Using::RegisterRaw(Using::g_karvoHolder, Using::kKarvo, shutdown);
    Using::AddDependencyRaw(Using::kKarvo, Using::kMemory);
    Using::AddDependencyRaw(Using::kKarvo, Using::kFile);
    Using::AddDependencyRaw(Using::kKarvo, Using::kThreadLocalStorage);
    // Start-up has already recorded this pair, so the call finds the node and leaves the count
    // alone.
    Using::AddDependencyRaw(Using::kThreadLocalStorage, Using::kMemory);
}

}  // namespace Varnholt::Core
