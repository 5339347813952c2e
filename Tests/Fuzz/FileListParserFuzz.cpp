// Feeds arbitrary bytes to the file-list parser as the installer file list,
// with fresh symbols, conditions and installer state for every input. A
// list that parses below ERROR is what the engine would go on with, so the
// validate and calculate phases then run over it, and what the runners
// promise is checked: non-fatal blocks come in pairs, and the durations are
// shares of the progress bar.
#include <cmath>
#include <cstdint>
#include <vector>

#include "Conditions.h"
#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "FileOperations/Nonfatal.h"
#include "FuzzDocumentUnit.h"
#include "InstallerState.h"
#include "SymbolTable.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The seams keep their defaults, whose dialogs never block: ShowMessages
// takes the default button, a disc request is cancelled and no disc is
// found, so an install_directx without its folder is answered at once.
void FreshState()
{
    Symbols.Clear();
    Symbols.DefineSymbol("Known", "value");
    g_installerState.Reset();
    Conditions::ClearRunConditions();
    Conditions::SetRunCondition("A", true);
    Conditions::SetRunCondition("Win32", true);
}

void CheckList(OperationList& list)
{
    std::int64_t depth = 0;
    for (std::size_t i = 0; i < list.GetCount(); ++i)
    {
        FileOperation* operation = list.GetOperation(i);
        if (dynamic_cast<BeginNonfatal*>(operation) != nullptr)
            ++depth;
        if (dynamic_cast<EndNonfatal*>(operation) != nullptr)
            Check(--depth >= 0);
    }
    Check(depth == 0);

    std::vector<InstallerStatus> statuses;
    if (!list.RunValidate(statuses) || !list.RunCalculate(statuses))
        return;
    double sum = 0.0;
    for (std::size_t i = 0; i < list.GetCount(); ++i)
    {
        const float share = list.GetOperation(i)->installDuration;
        Check(std::isfinite(share) && share >= 0.0f && share <= 1.0f);
        sum += share;
    }
    Check(list.GetCount() == 0 || std::fabs(sum - 1.0) < 1e-3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FreshState();
    Varnholt::IOUnit* unit = FuzzSupport::MakeDocumentUnit(data, size);
    OperationList list;
    const InstallerStatus status = LoadFileListFromUnit(unit, "InstallerFileList.xml", list);
    Varnholt::IOUnit::Release(unit);
    if (status.GetLevel() < ERROR)
        CheckList(list);
    list.Clear();
    g_installerState.Reset();
    return 0;
}
