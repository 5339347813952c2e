// Conditions: the machine arithmetic, the two sets, and AddSystemConditions.
#include <gtest/gtest.h>

#include <cstdint>

#include "Conditions.h"
#include "SymbolTable.h"

namespace {

// Each row gives memory in bytes and clock in Hz against product texts in MiB and MHz.
// EvaluateMachineConditions takes all its input as arguments, so the result doesn't depend on the
// machine that runs the test.
TEST(ConditionsMachine, FiguresAgainstProductData)
{
    constexpr uint64_t MiB = 1024ull * 1024;
    struct Case {
        const char* name;
        uint64_t memory;
        uint64_t clock;
        const char* macRAM;
        const char* ram;
        const char* mhz;
        bool enoughRAM;
        bool enoughCPU;
    };
    // The clock may fall a little short: for 3000 MHz, 2980 MHz passes and 2970 MHz fails. Memory
    // has no such margin, as one byte under 2048 MiB fails. A text of "-1" turns into a huge
    // unsigned number, so even 64 GiB is not enough.
    const Case cases[] = {
        {"both RAM texts undefined", 1 * MiB, 1000000000, "", "", "", true, true},
        {"mac RAM 0 falls back to SuggestedRAM", 1024 * MiB, 1000000000, "0", "2048", "", false, true},
        {"SuggestedRAM met", 2048 * MiB, 1000000000, "0", "2048", "", true, true},
        {"mac RAM wins when set", 1024 * MiB, 1000000000, "512", "4096", "", true, true},
        {"just below", 2048 * MiB - 1, 0, "2048", "", "", false, true},
        {"2.98 GHz for 3000 MHz", 0, 2980000000ull, "", "", "3000", true, true},
        {"2.97 GHz for 3000 MHz", 0, 2970000000ull, "", "", "3000", true, false},
        {"negative RAM text compared unsigned", 64 * 1024 * MiB, 0, "-1", "", "", false, true},
        {"negative MHz text compared unsigned", 0, 4000000000ull, "", "", "-5", true, false},
        {"non-numeric text reads as 0", 1, 1, "lots", "many", "fast", true, true},
        {"decimal prefix", 511 * MiB, 0, "512MB", "", "", false, true},
        {"unknown figures count as enough", 0, 0, "999999", "", "999999", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MachineConditions result = EvaluateMachineConditions(c.memory, c.clock, c.macRAM, c.ram, c.mhz);
        EXPECT_EQ(result.enoughRAM, c.enoughRAM);
        EXPECT_EQ(result.enoughCPU, c.enoughCPU);
    }
}

TEST(ConditionsSets, PersistentAndRunSets)
{
    Conditions::ClearRunConditions();
    Conditions::Set("TestPersistent", true);
    Conditions::SetRunCondition("TestRun", true);
    EXPECT_TRUE(Conditions::IsSet("TestPersistent"));
    EXPECT_TRUE(Conditions::IsSet("TestRun"));
    // Names match exactly: another case or a trailing space is a different name, and a null name
    // reads as not set.
    EXPECT_FALSE(Conditions::IsSet("testrun"));
    EXPECT_FALSE(Conditions::IsSet("TestRun "));
    EXPECT_FALSE(Conditions::IsSet(nullptr));

    Conditions::ClearRunConditions();
    EXPECT_FALSE(Conditions::IsSet("TestRun"));
    EXPECT_TRUE(Conditions::IsSet("TestPersistent"));

    // A run condition of the same name leaves the persistent one alone.
    Conditions::SetRunCondition("TestPersistent", true);
    // IsSet is true if either set holds the name, so taking it out of the run set still leaves the
    // persistent entry to be found.
    Conditions::SetRunCondition("TestPersistent", false);
    EXPECT_TRUE(Conditions::IsSet("TestPersistent"));
    Conditions::Set("TestPersistent", false);
    EXPECT_FALSE(Conditions::IsSet("TestPersistent"));
}

TEST(ConditionsSets, SystemConditions)
{
    // A need of 1 MiB makes EnoughRAM come out true on the machine running the test.
    InstallerProductData.SetSymbol("MacOS_SuggestedRAM", "1");
    Conditions::AddSystemConditions();
    EXPECT_TRUE(Conditions::IsSet("MacOS"));
    EXPECT_TRUE(Conditions::IsSet("IsAdmin"));
    EXPECT_TRUE(Conditions::IsSet("EnoughRAM"));
    EXPECT_FALSE(Conditions::IsSet("Linux"));
    // The symbol table and the conditions are shared by the whole process, so both are put back
    // for the tests that follow. EnoughCPU is cleared too, though its value is not checked here.
    InstallerProductData.ResetToDefaults();
    for (const char* name : {"MacOS", "IsAdmin", "EnoughRAM", "EnoughCPU"})
        Conditions::Set(name, false);
}

}  // namespace
