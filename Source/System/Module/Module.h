// Module registry: orders the shutdown of the core's modules and the
// installer's shared objects at program exit.
//
// Every named module has a use count, a shutdown routine and the modules it
// depends on. A dependency holds one use of the module it depends on, so a
// module is never shut down while a module that depends on it still runs.
// After every Unuse a sweep shuts down each module whose count fell below 1;
// shutting one down gives back its own uses of its dependencies, which may
// then shut down in the same sweep.
//
// The registry has fixed static room (32 modules, 1024 characters of names,
// 64 index slots, 128 dependency nodes) and takes no lock: registrations run
// at start-up and the sweeps at exit, on the main thread.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

namespace Varnholt::Using {

using ShutdownRoutine = void (*)();

struct DependencyNode {
    uint16_t module;  // index of the module depended on
    DependencyNode* next;
};

struct ModuleRecord {
    const char* name;  // copy in the registry's name pool
    uint16_t index;    // position in the module table
    int16_t useCount;
    ShutdownRoutine shutdown;  // null once the module was shut down
    int16_t dependencyCount;
    DependencyNode* dependencies;  // in the order they were added
};

// The module of that name; created when the name is new (use count 0, a
// routine that does nothing, no dependencies). Names are identified by their
// 32-bit hash only.
ModuleRecord* FindModule(const char* name);

// FindModule, then one more use.
ModuleRecord* Use(const char* name);

// One use less, then the shutdown sweep.
void Unuse(const char* name);

// Records once that `module` depends on `usedModule` (both found or created):
// the dependency holds one use of `usedModule`. Recording it again changes
// nothing.
void AddDependency(const char* module, const char* usedModule);

// The static holder of a registered module. Its use is given back by an
// at-exit handler, in the reverse order of the registrations.
struct ModuleHolder {
    const char* name = nullptr;
};

// Registers a module: stores the name in the holder, adds one use, sets the
// shutdown routine (null means a routine that does nothing) and installs the
// at-exit handler that calls Unuse(name).
void RegisterModule(ModuleHolder& holder, const char* name, ShutdownRoutine routine);

// True when the module exists and its shutdown routine has run.
bool IsShutDown(const char* name);

// Holds one use of a named module while it lives. Installer classes derive
// from it to tie their objects into the shutdown order.
class ScopedUse {
public:
    explicit ScopedUse(const char* moduleName) : m_moduleName(moduleName) { Use(m_moduleName); }
    ScopedUse(const ScopedUse& other) : m_moduleName(other.m_moduleName) { Use(m_moduleName); }
    ScopedUse& operator=(const ScopedUse& other)
    {
        if (this != &other && other.m_moduleName != m_moduleName) {
            Use(other.m_moduleName);
            Unuse(m_moduleName);
            m_moduleName = other.m_moduleName;
        }
        return *this;
    }
    ~ScopedUse() { Unuse(m_moduleName); }

    const char* ModuleName() const { return m_moduleName; }

private:
    const char* m_moduleName;
};

// The module that wrapped globals hold; it depends on "Varnholt::File" and
// "Varnholt::Memory", so wrapped globals are gone before those shut down.
inline constexpr const char* kGlobalUseModule = "Varnholt::Using::GlobalUse";

// A global object that takes a use of "Varnholt::Using::GlobalUse" before it
// is constructed and gives it back after it is destroyed.
template <typename T> class GlobalUse : private ScopedUse {
public:
    template <typename... Args>
    explicit GlobalUse(Args&&... args) : ScopedUse(kGlobalUseModule), m_object(std::forward<Args>(args)...)
    {
    }
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;

    T& Get() { return m_object; }
    const T& Get() const { return m_object; }
    T* operator->() { return &m_object; }
    const T* operator->() const { return &m_object; }
    T& operator*() { return m_object; }

private:
    T m_object;
};

}  // namespace Varnholt::Using

namespace Varnholt::Core {

// The core's start-up, run once in a fixed order on the first use of the
// registry (and by the core's one static initialiser): registers
// "Varnholt::File", "Varnholt::Log", "Varnholt::Memory", "Varnholt::Thread",
// "Varnholt::ThreadLocalStorage" and "Varnholt::Using::GlobalUse" with their
// dependencies and shutdown routines, seeds the C library's generator and
// looks up the launch service. Safe to call more than once.
void Startup();

// Registers the archive library: "Varnholt::Karvo" with its shutdown routine,
// depending on "Varnholt::Memory", "Varnholt::File" and
// "Varnholt::ThreadLocalStorage" (which depends on "Varnholt::Memory"). The
// archive library calls it once when it starts; at exit it is shut down
// before the modules it reads through.
void RegisterArchiveLibrary(Using::ShutdownRoutine shutdown);

}  // namespace Varnholt::Core
