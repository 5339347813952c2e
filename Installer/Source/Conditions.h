// Conditions: the names the installer file list branches on, and the part of
// the file-list parser that evaluates its `if` elements.
//
// A condition is a plain name that is set or not: a fact about the machine
// ("MacOS", "EnoughRAM"), a choice given on the command line for one run
// ("--conditions=A,B") or a state of the install ("InstallComplete"). Names
// are compared exactly, case included. The persistent set lives as long as
// the process; the run set is replaced at the start of every run. A name is
// set when it is in either.
//
// A download thread of the engine sets conditions while the main thread tests
// them, so the sets are kept under one mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "InstallerStatus.h"

class Conditions
{
  public:
    static bool IsSet(const char* name);
    // Adds the name to the persistent set when flag is true, else removes it.
    static void Set(const char* name, bool flag);
    // The same on the run set.
    static void SetRunCondition(const char* name, bool flag);
    static void ClearRunConditions();
    // Sets "MacOS" (kept on this platform so existing file lists take this
    // program's branch), "IsAdmin" from the front end, "EnoughRAM" and
    // "EnoughCPU" from the machine and the product data, then calls the
    // generator's UpdateSpecificConditions hook.
    static void AddSystemConditions();
};

struct MachineConditions
{
    bool enoughRAM = false;
    bool enoughCPU = false;
};

// The machine conditions from the figures (memory in bytes, the processor
// clock in Hz; 0 when the system cannot tell) and the product data's texts of
// {MacOS_SuggestedRAM} and {SuggestedRAM} (MiB; the second counts when the
// first reads as 0) and {Intel_SuggestedMHz}, each read as a decimal prefix.
// An unknown figure counts as enough.
MachineConditions EvaluateMachineConditions(std::uint64_t memoryBytes, std::uint64_t clockHz,
                                            const char* macSuggestedRAM, const char* suggestedRAM,
                                            const char* suggestedMHz);

// The condition stack of the file-list parser: one bit per open `if` level,
// bit 0 the innermost; a 1 bit skips that branch. Elements are skipped while
// any bit is set. The handlers take the element's attribute list and run
// whatever the skip state is, so pushes and pops stay paired.
class ComparisonParser
{
  public:
    // The deepest nesting before a skipping level would leave the word.
    static constexpr std::uint32_t k_skipBit = 0x80000000u;

    InstallerStatus StartIf(const char** attributes);
    // Pops only a level its own start tag pushed.
    InstallerStatus EndIf(const char** attributes);
    InstallerStatus StartThen(const char** attributes);
    InstallerStatus EndThen(const char** attributes);
    InstallerStatus StartElse(const char** attributes);
    InstallerStatus EndElse(const char** attributes);

    bool IsConditionSkipping() const { return m_comparisonStack != 0; }
    std::uint32_t GetComparisonStack() const { return m_comparisonStack; }

  private:
    // The value of the `if` under evaluation, changed by each attribute in
    // document order.
    InstallerStatus Or(const char* name);
    InstallerStatus OrNot(const char* name);
    InstallerStatus And(const char* name);
    InstallerStatus AndNot(const char* name);

    std::uint32_t m_comparisonStack = 0;
    // One entry per open `if`: whether its start tag pushed a level.
    std::vector<bool> m_pushed;
    bool m_value = false;
};
