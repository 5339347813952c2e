/*
 * Exercises the module registry in Varnholt::Using: use counts, recorded dependencies and the
 * order in which shutdown routines run. The tests register modules under "Test::" names and pass
 * instantiations of Record as routines, which append to g_shutdowns for the expectations to
 * compare. Only that list is cleared between tests; the registry lives as long as the process, so
 * a new test needs module names of its own. Cases that end the process run in a child through
 * EXPECT_EXIT or EXPECT_DEATH and are judged by what they print to stderr.
 */
#include "System/Module/Module.h"

#include "Platform/Bundle.h"
#include "platform/Support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Varnholt;
using Using::FindModule;
using Using::ModuleRecord;

namespace {

// Shutdown routines that have run since SetUp, in call order. Record appends here, so the vector's
// order is the shutdown order.
std::vector<std::string> g_shutdowns;

// A shutdown routine takes no argument, so the template number is what tells one from another:
// Record<4> appends "routine4".
template <int N> void Record()
{
    static const std::string name = "routine" + std::to_string(N);
    g_shutdowns.push_back(name);
}

// Walks the module's dependency list from its head and returns the names in list order, so callers
// compare order as well as content. FindModule creates a record for a name it does not know, so
// looking up the candidates can itself add modules.
std::vector<std::string> DependencyNames(const char* module)
{
    // Maps the nodes' indices back to names through the known modules.
    static const char* const known[] = {"Varnholt::Karvo",           "Varnholt::File",   "Varnholt::Log",
                                        "Varnholt::Memory",          "Varnholt::Thread", "Varnholt::ThreadLocalStorage",
                                        "Varnholt::Using::GlobalUse"};
    std::vector<std::string> names;
    for (Using::DependencyNode* node = FindModule(module)->dependencies; node; node = node->next) {
        // A dependency outside the known table stays in the result as "?", which makes the
        // comparison fail visibly instead of dropping the node.
        std::string name = "?";
        for (const char* candidate : known)
            if (FindModule(candidate)->index == node->module)
                name = candidate;
        names.push_back(name);
    }
    return names;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { g_shutdowns.clear(); }
};

TEST_F(ModuleTest, FindModuleCreatesOnceAndCopiesTheName)
{
    // A writable array, because the test overwrites it later to show that the record does not
    // point at the caller's text.
    char name[] = "Test::Created";
    ModuleRecord* record = FindModule(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->useCount, 0);
    // A module nobody has registered already has a routine;
    // ModuleCreatedByUseReleasesItsDependenciesAtLastUnuse relies on it.
    EXPECT_NE(record->shutdown, nullptr);
    EXPECT_EQ(record->dependencyCount, 0);
    EXPECT_EQ(record->dependencies, nullptr);
    EXPECT_STREQ(record->name, "Test::Created");
    // The replacement has the same 13 characters, so it fits the array with its terminator.
    std::strcpy(name, "Test::Xxxxxxx");
    EXPECT_STREQ(record->name, "Test::Created");
    EXPECT_EQ(FindModule("Test::Created"), record);
    EXPECT_NE(FindModule("Test::Other"), record);
}

TEST_F(ModuleTest, LastUnuseRunsTheRoutineOnce)
{
    Using::ModuleHolder holder;
    Using::RegisterModule(holder, "Test::Twice", Record<1>);
    EXPECT_STREQ(holder.name, "Test::Twice");
    Using::Use("Test::Twice");
    // Registration counts as the first use, so one more Use gives 2 and it takes two Unuse calls
    // to reach 0.
    EXPECT_EQ(FindModule("Test::Twice")->useCount, 2);
    Using::Unuse("Test::Twice");
    EXPECT_TRUE(g_shutdowns.empty());
    EXPECT_FALSE(Using::IsShutDown("Test::Twice"));
    Using::Unuse("Test::Twice");
    EXPECT_EQ(g_shutdowns, std::vector<std::string>{"routine1"});
    EXPECT_TRUE(Using::IsShutDown("Test::Twice"));
    // The routine pointer is null once the routine has run, and the later drop from 1 to 0 adds
    // nothing to g_shutdowns.
    EXPECT_EQ(FindModule("Test::Twice")->shutdown, nullptr);
    // Used again: counted, but never shut down a second time.
    Using::Use("Test::Twice");
    EXPECT_EQ(FindModule("Test::Twice")->useCount, 1);
    Using::Unuse("Test::Twice");
    EXPECT_EQ(g_shutdowns.size(), 1u);
}

TEST_F(ModuleTest, DependencyKeepsTheUsedModuleRunning)
{
    Using::ModuleHolder a, b;
    Using::RegisterModule(a, "Test::A", Record<2>);
    Using::RegisterModule(b, "Test::B", Record<3>);
    Using::AddDependency("Test::A", "Test::B");
    // The first argument depends on the second: Test::B has 1 use from its registration and 1 from
    // Test::A.
    EXPECT_EQ(FindModule("Test::B")->useCount, 2);
    Using::Unuse("Test::B");  // B's own use goes first
    EXPECT_TRUE(g_shutdowns.empty());
    Using::Unuse("Test::A");  // A, then B in the same sweep
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"routine2", "routine3"}));
    // The shutdown also empties the dependency list, since the uses it stood for have been given
    // back.
    EXPECT_EQ(FindModule("Test::A")->dependencyCount, 0);
    EXPECT_EQ(FindModule("Test::A")->dependencies, nullptr);
}

TEST_F(ModuleTest, ChainShutsDownInDependencyOrderWhateverTheSlots)
{
    // Names whose index slots lie in any order: the dependencies still decide.
    Using::ModuleHolder holders[4];
    // Registered from the far end of the chain, so neither registration order nor its reverse by
    // accident hides a wrong rule: routine 1N belongs to ChainN, and the expected order 10 to 13
    // follows the dependencies.
    const char* names[] = {"Test::Chain3", "Test::Chain2", "Test::Chain1", "Test::Chain0"};
    Using::ShutdownRoutine routines[] = {Record<13>, Record<12>, Record<11>, Record<10>};
    for (int i = 0; i < 4; ++i)
        Using::RegisterModule(holders[i], names[i], routines[i]);
    // Chain0 -> Chain1 -> Chain2 -> Chain3 ("->" = depends on)
    Using::AddDependency("Test::Chain0", "Test::Chain1");
    Using::AddDependency("Test::Chain1", "Test::Chain2");
    Using::AddDependency("Test::Chain2", "Test::Chain3");
    // Takes back the registration uses of Chain3, Chain2 and Chain1. Each drops from 2 to 1,
    // because the module before it in the chain still holds it, so no routine runs yet.
    for (int i = 0; i < 3; ++i)
        Using::Unuse(names[i]);
    EXPECT_TRUE(g_shutdowns.empty());
    // Chain0 has no user left and goes to 0. Its shutdown releases Chain1, which releases Chain2
    // and then Chain3, all within this one call.
    Using::Unuse("Test::Chain0");
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"routine10", "routine11", "routine12", "routine13"}));
}

TEST_F(ModuleTest, SameDependencyTwiceCountsOnce)
{
    // Neither module is registered before; AddDependency creates both records.
    Using::AddDependency("Test::User", "Test::Used");
    Using::AddDependency("Test::User", "Test::Used");
    EXPECT_EQ(FindModule("Test::User")->dependencyCount, 1);
    // A repeated dependency must not add a second use, since the single list node would give back
    // only one and the used module would never reach 0.
    EXPECT_EQ(FindModule("Test::Used")->useCount, 1);
    ASSERT_NE(FindModule("Test::User")->dependencies, nullptr);
    EXPECT_EQ(FindModule("Test::User")->dependencies->next, nullptr);
}

TEST_F(ModuleTest, ModuleCreatedByUseReleasesItsDependenciesAtLastUnuse)
{
    Using::ModuleHolder used;
    Using::RegisterModule(used, "Test::Released", Record<4>);
    // Use creates this module without RegisterModule. Test::Released then goes from 1 to 2 by the
    // dependency, to 1 by its own Unuse, and to 0 when Test::Plain shuts down.
    Using::Use("Test::Plain");
    Using::AddDependency("Test::Plain", "Test::Released");
    Using::Unuse("Test::Released");
    EXPECT_TRUE(g_shutdowns.empty());
    Using::Unuse("Test::Plain");  // its do-nothing routine gives back the dependency
    EXPECT_EQ(g_shutdowns, std::vector<std::string>{"routine4"});
    EXPECT_TRUE(Using::IsShutDown("Test::Plain"));
}

// Notes the use count at the moment of its destruction. The value is static because it is read
// after the object is gone.
struct Probe {
    ~Probe() { useCountAtDestruction = FindModule(Using::kGlobalUseModule)->useCount; }
    static int16_t useCountAtDestruction;
};
int16_t Probe::useCountAtDestruction = 0;

TEST_F(ModuleTest, ScopedAndGlobalUsesHoldTheirModule)
{
    ModuleRecord* symbols = FindModule("Test::SymbolTable");
    {
        Using::ScopedUse first("Test::SymbolTable");
        // A copied ScopedUse takes a use of its own, so each of the two destructors has one to
        // give back.
        Using::ScopedUse copy(first);
        EXPECT_EQ(symbols->useCount, 2);
        EXPECT_STREQ(copy.ModuleName(), "Test::SymbolTable");
    }
    EXPECT_EQ(symbols->useCount, 0);

    // A baseline instead of a fixed number, because core start-up already holds uses of this
    // module.
    int16_t before = FindModule(Using::kGlobalUseModule)->useCount;
    {
        Using::GlobalUse<Probe> global;
        EXPECT_EQ(FindModule(Using::kGlobalUseModule)->useCount, before + 1);
    }
    // The object was destroyed while its use was still held.
    EXPECT_EQ(Probe::useCountAtDestruction, before + 1);
    EXPECT_EQ(FindModule(Using::kGlobalUseModule)->useCount, before);
}

TEST_F(ModuleTest, CoreStartUpRegistersTheCoreModules)
{
    struct Expected {
        const char* module;
        std::vector<std::string> dependencies;
    };
    // The dependency names must stand in list order. Varnholt::Memory appears in four rows, which
    // with its own registration makes the 5 uses checked at the end; Log reaches it only through
    // File and Thread and adds none.
    const Expected table[] = {
        {"Varnholt::File", {"Varnholt::Memory"}},
        {"Varnholt::Log", {"Varnholt::File", "Varnholt::Thread"}},
        {"Varnholt::Memory", {}},
        {"Varnholt::Thread", {"Varnholt::Memory"}},
        {"Varnholt::ThreadLocalStorage", {"Varnholt::Thread", "Varnholt::Memory"}},
        {"Varnholt::Using::GlobalUse", {"Varnholt::File", "Varnholt::Memory"}},
    };
    for (const Expected& e : table) {
        ModuleRecord* record = FindModule(e.module);
        EXPECT_GE(record->useCount, 1) << e.module;
        EXPECT_NE(record->shutdown, nullptr) << e.module;
        EXPECT_EQ(DependencyNames(e.module), e.dependencies) << e.module;
        EXPECT_EQ(record->dependencyCount, static_cast<int16_t>(e.dependencies.size())) << e.module;
    }
    // Memory is held by its own registration and by every module above it.
    EXPECT_EQ(FindModule("Varnholt::Memory")->useCount, 5);
}

// Runs as the archive library's shutdown routine in the child process and prints which core
// modules are still up at that moment. It writes to stderr, the stream EXPECT_EXIT matches.
void ReportOrder()
{
    std::fprintf(stderr, "archive down; file %s, tls %s, log %s\n", Using::IsShutDown("Varnholt::File") ? "down" : "up",
                 Using::IsShutDown("Varnholt::ThreadLocalStorage") ? "down" : "up",
                 Using::IsShutDown("Varnholt::Log") ? "down" : "up");
}

void ReportFileAfterArchive()
{
    std::fprintf(stderr, "last: file %s\n", Using::IsShutDown("Varnholt::File") ? "down" : "up");
}

TEST_F(ModuleTest, ExitShutsTheArchiveLibraryDownBeforeWhatItUses)
{
    // The registration happens in the child, so the parent's counts, such as the exact 5 for
    // Varnholt::Memory, stay as they were. std::exit is what sets off the shutdown under test.
    EXPECT_EXIT(
        {
            Core::RegisterArchiveLibrary(ReportOrder);
            EXPECT_EQ(DependencyNames("Varnholt::Karvo"),
                      (std::vector<std::string>{"Varnholt::Memory", "Varnholt::File", "Varnholt::ThreadLocalStorage"}));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "archive down; file up, tls up, log up");
    // Registered at exit-handler time after the core: a module holding a use
    // of the file stack goes first as well.
    EXPECT_EXIT(
        {
            static Using::ModuleHolder holder;
            Using::RegisterModule(holder, "Test::Exit", ReportFileAfterArchive);
            Using::AddDependency("Test::Exit", "Varnholt::File");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "last: file up");
}

TEST_F(ModuleTest, RunningOutOfModuleRoomIsAnAssertion)
{
    VarnholtTest::TempFolder folder;  // receives the assertion log
    // Errors/Assert.log is created beside the bundle path, so this sends it into the temporary
    // folder. The child inherits the override.
    Platform::SetMainBundlePathOverride((folder / "Test.app").c_str());
    // The names join the modules already in the table, so the limit is reached within these 64.
    // Only the child's table fills up.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 64; ++i)
                Using::FindModule(("Test::Overflow" + std::to_string(i)).c_str());
        },
        "module table full");
    Platform::SetMainBundlePathOverride(nullptr);
    // The child is gone, but the log it wrote is on disk and can be read here.
    EXPECT_THAT(VarnholtTest::ReadFile(folder / "Errors/Assert.log"), ::testing::HasSubstr("module table full"));
}

}  // namespace
