/*
 * Answers whether a named condition holds and turns the answers into the skip state of nested `if`
 * elements. The static functions of Conditions all go through one shared pair of locked sets.
 * AddSystemConditions fills the persistent set from machine and product figures, so it has to run
 * before an `if` that tests those names is evaluated. StartIf folds an element's attributes into
 * one truth value and pushes it as a bit, the else handlers flip that bit, and EndIf removes it.
 */
#include "Conditions.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "AttributeParser.h"
#include "Patcher/PatcherProduct.h"
#include "Seams/UIBridge.h"
#include "SymbolTable.h"
#include "System/Module/Module.h"
#include "System/Services/Services.h"

namespace
{

// The two sets, made before main. The lock is held only for the set
// operation itself.
class ConditionSets
{
  public:
    ConditionSets() : m_memoryUse("Varnholt::Memory") {}

    bool IsSet(const char* name)
    {
        // A null name is treated as the empty name. The key is built before locking, so its
        // allocation does not hold up another thread.
        const std::string key(name != nullptr ? name : "");
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_persistent.count(key) != 0 || m_run.count(key) != 0;
    }
    void Change(bool run, const char* name, bool flag)
    {
        std::string key(name != nullptr ? name : "");
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unordered_set<std::string>& set = run ? m_run : m_persistent;
        // Setting a name twice or removing an absent one changes nothing; there is no count, so
        // one removal undoes any number of insertions.
        if (flag)
            set.insert(std::move(key));
        else
            set.erase(key);
    }
    void ClearRun()
    {
        // Declared outside the locked block, so the old names are freed after the mutex is
        // released; under the lock only the swap takes place.
        std::unordered_set<std::string> old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            old.swap(m_run);
        }
    }

  private:
    // Declared first, so it is constructed before the two sets and destroyed after them.
    Varnholt::Using::ScopedUse m_memoryUse;
    std::mutex m_mutex;
    std::unordered_set<std::string> m_persistent;
    std::unordered_set<std::string> m_run;
};

ConditionSets& Sets()
{
    static ConditionSets sets;
    return sets;
}

// Product-data figures are decimal prefixes; a negative one is compared as
// the unsigned number it converts to, which no machine reaches.
std::uint64_t ReadFigure(const char* text)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(ParseAttributeNumber(text)));
}

} // namespace

bool Conditions::IsSet(const char* name)
{
    return Sets().IsSet(name);
}

// Clearing a name here does not make IsSet false while the run set still holds the same name.
void Conditions::Set(const char* name, bool flag)
{
    Sets().Change(false, name, flag);
}

void Conditions::SetRunCondition(const char* name, bool flag)
{
    Sets().Change(true, name, flag);
}

void Conditions::ClearRunConditions()
{
    Sets().ClearRun();
}

MachineConditions EvaluateMachineConditions(std::uint64_t memoryBytes, std::uint64_t clockHz,
                                            const char* macSuggestedRAM, const char* suggestedRAM,
                                            const char* suggestedMHz)
{
    MachineConditions result;
    std::uint64_t ram = ReadFigure(macSuggestedRAM);
    // A missing, non-numeric or zero first text gives way to the second. If both read as 0, every
    // memory size is enough. The byte count is rounded down to whole MiB: 8589934591 bytes count
    // as 8191 and fail a figure of 8192.
    if (ram == 0)
        ram = ReadFigure(suggestedRAM);
    // Many virtual machines and containers tell neither figure; a machine
    // of unknown size must not be reported as too small.
    result.enoughRAM = memoryBytes == 0 || (memoryBytes >> 20) >= ram;
    // The 20 MHz allowance takes a 2.98 GHz part for a 3 GHz one.
    result.enoughCPU = clockHz == 0 || (clockHz + 20000000u) / 1000000u >= ReadFigure(suggestedMHz);
    return result;
}

void Conditions::AddSystemConditions()
{
    Set("MacOS", true);
    Set("IsAdmin", InstallerIsAdmin());
    // The substituted strings are temporaries that live until the end of this full statement,
    // which keeps their c_str pointers valid during the call.
    const MachineConditions machine = EvaluateMachineConditions(
        Varnholt::System::GetPhysicalMemory(), Varnholt::System::GetCpuFrequency(),
        InstallerProductData.Substitute("{MacOS_SuggestedRAM}").c_str(),
        InstallerProductData.Substitute("{SuggestedRAM}").c_str(),
        InstallerProductData.Substitute("{Intel_SuggestedMHz}").c_str());
    Set("EnoughRAM", machine.enoughRAM);
    Set("EnoughCPU", machine.enoughCPU);
    // Runs last, so the hook finds the names above already decided and can test or change them.
    Patcher::UpdateSpecificConditions();
}

// --- ComparisonParser ----------------------------------------------------

InstallerStatus ComparisonParser::Or(const char* name)
{
    // A name that was never set simply counts as false; a misspelled condition raises no error.
    m_value = m_value || Conditions::IsSet(name);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::OrNot(const char* name)
{
    m_value = m_value || !Conditions::IsSet(name);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::And(const char* name)
{
    // Applies to everything accumulated so far. As the value starts false, an `if` whose first
    // attribute is an "and" form stays false until an "or" form makes it true.
    m_value = m_value && Conditions::IsSet(name);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::AndNot(const char* name)
{
    m_value = m_value && !Conditions::IsSet(name);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartIf(const char** attributes)
{
    using Table = AttributeParser<ComparisonParser>;
    // XML forbids repeating an attribute name within one element, so the numbered forms let an
    // `if` test several conditions. The digit has no effect on the order of evaluation.
    static const Table table = {
        {"true_condition", &ComparisonParser::Or},
        {"or_true_condition", &ComparisonParser::Or},
        {"or_true_condition1", &ComparisonParser::Or},
        {"or_true_condition2", &ComparisonParser::Or},
        {"or_true_condition3", &ComparisonParser::Or},
        {"or_true_condition4", &ComparisonParser::Or},
        {"or_true_condition5", &ComparisonParser::Or},
        {"or_true_condition6", &ComparisonParser::Or},
        {"or_true_condition7", &ComparisonParser::Or},
        {"or_true_condition8", &ComparisonParser::Or},
        {"or_true_condition9", &ComparisonParser::Or},
        {"false_condition", &ComparisonParser::OrNot},
        {"or_false_condition", &ComparisonParser::OrNot},
        {"or_false_condition1", &ComparisonParser::OrNot},
        {"or_false_condition2", &ComparisonParser::OrNot},
        {"or_false_condition3", &ComparisonParser::OrNot},
        {"or_false_condition4", &ComparisonParser::OrNot},
        {"or_false_condition5", &ComparisonParser::OrNot},
        {"or_false_condition6", &ComparisonParser::OrNot},
        {"or_false_condition7", &ComparisonParser::OrNot},
        {"or_false_condition8", &ComparisonParser::OrNot},
        {"or_false_condition9", &ComparisonParser::OrNot},
        {"and_true_condition", &ComparisonParser::And},
        {"and_true_condition1", &ComparisonParser::And},
        {"and_true_condition2", &ComparisonParser::And},
        {"and_true_condition3", &ComparisonParser::And},
        {"and_true_condition4", &ComparisonParser::And},
        {"and_true_condition5", &ComparisonParser::And},
        {"and_true_condition6", &ComparisonParser::And},
        {"and_true_condition7", &ComparisonParser::And},
        {"and_true_condition8", &ComparisonParser::And},
        {"and_true_condition9", &ComparisonParser::And},
        {"and_false_condition", &ComparisonParser::AndNot},
        {"and_false_condition1", &ComparisonParser::AndNot},
        {"and_false_condition2", &ComparisonParser::AndNot},
        {"and_false_condition3", &ComparisonParser::AndNot},
        {"and_false_condition4", &ComparisonParser::AndNot},
        {"and_false_condition5", &ComparisonParser::AndNot},
        {"and_false_condition6", &ComparisonParser::AndNot},
        {"and_false_condition7", &ComparisonParser::AndNot},
        {"and_false_condition8", &ComparisonParser::AndNot},
        {"and_false_condition9", &ComparisonParser::AndNot},
    };
    // Left to right without precedence, from false.
    m_value = false;
    // Attribute order matters: true A, or_true B, and_true C gives (A or B) and C, while true A,
    // and_true C, or_true B gives (A and C) or B.
    InstallerStatus status = table.ParseAll(*this, attributes);
    bool pushed = false;
    if (status.GetLevel() < ERROR)
    {
        // Only a 1 in the top bit blocks the push. A 0 shifted out there is harmless, because the
        // right shift in EndIf brings a 0 back.
        if ((m_comparisonStack & k_skipBit) != 0)
        {
            // The skipping level would leave the word and its branch would
            // be read; the whole file list is refused instead.
            status.Combine(InstallerStatus(
                ERROR, FormatLocalized("Conditions are nested too deeply in the installer file list. "
                                       "{ContactTechSupport} (ComparisonParser::StartIf)")));
        }
        else
        {
            // A true `if` inside a skipped one turns binary 1 into 10, still non-zero, so the
            // outer level keeps its contents skipped.
            m_comparisonStack = (m_comparisonStack << 1) | (m_value ? 0u : 1u);
            pushed = true;
        }
    }
    // Recorded for a refused `if` as well, so that its end tag does not pop the level of an
    // enclosing one.
    m_pushed.push_back(pushed);
    return status;
}

InstallerStatus ComparisonParser::EndIf(const char**)
{
    // An end tag without an open `if` is an XML error the reader reports;
    // the check keeps the stack sound in any case.
    if (m_pushed.empty())
        return InstallerStatus();
    const bool pushed = m_pushed.back();
    m_pushed.pop_back();
    if (pushed)
        m_comparisonStack >>= 1;
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartThen(const char**)
{
    // Nothing to change: the bit StartIf pushed already says whether the then branch is read.
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndThen(const char**)
{
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartElse(const char**)
{
    // Flips only the innermost level. A true `if` goes from 0 to 1 and its else is skipped; under
    // a skipped parent, 11 becomes 10 and stays skipping.
    m_comparisonStack ^= 1u;
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndElse(const char**)
{
    // Flips the bit back to what StartIf chose, so the level leaves the else branch as it entered
    // it.
    m_comparisonStack ^= 1u;
    return InstallerStatus();
}
