#include "Patcher/GeneratorState.h"

namespace Patcher
{

namespace
{

GeneratorState& State()
{
    // Built on first use, so that it exists before any static initialiser of
    // another unit could call the generator.
    static GeneratorState state;
    return state;
}

} // namespace

std::int32_t LocaleList::Count() const
{
    std::int32_t count = 0;
    while (count < k_slotCount && slots[count][0] != '\0') ++count;
    return count;
}

GeneratorState& Generator() { return State(); }

void ResetGeneratorStateForTesting() { State() = GeneratorState(); }

} // namespace Patcher
