/*
 * Marks the start, the passes and the end of an install run. The log header is built in Preflight
 * from a clock reading, the first installer condition found set and the install folder. The pass
 * counter lives in g_installerState, so its value depends on the order in which the operations
 * run. The log file is registered during the conflict check, and the success text comes back from
 * Postflight.
 */
#include "FileOperations/InstallStructure.h"

#include <atomic>
#include <cstring>

#include "Conditions.h"
#include "ConflictManager.h"
#include "ConflictResolution.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace
{

std::atomic<InstallLogClock> s_clock{nullptr};

std::time_t Now()
{
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the clock in between.
    const InstallLogClock clock = s_clock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

// The kind of installer the run was started as, by the first condition set.
const char* InstallerKindText()
{
    struct Kind
    {
        const char* condition;
        const char* text;
    };
    // Order decides: with the first two conditions both set, the text is " - 2.x.x Migration
    // Installer". Each text brings its own separator, so the empty result leaves the product name
    // unchanged.
    static const Kind kinds[] = {
        {"MigrationInstallNV", " - 2.x.x Migration Installer"},
        {"24xMigrationInstallNV", " - 2.4.x Migration Installer"},
        {"FullInstallNV", " - Full Installer"},
    };
    for (const Kind& kind : kinds)
        if (Conditions::IsSet(kind.condition))
            return kind.text;
    return "";
}

} // namespace

// Returns the clock that was set before, null for the system's, so a caller can put it back.
InstallLogClock SetInstallLogClock(InstallLogClock clock)
{
    return s_clock.exchange(clock);
}

// A time that cannot be converted gives an empty string, and the header is then logged without a
// date.
std::string FormatInstallLogDate(std::time_t when)
{
    std::tm local{};
    char text[256] = {0};
    if (localtime_r(&when, &local) == nullptr || asctime_r(&local, text) == nullptr)
        return std::string();
    // asctime_r's form ends with a line feed; the header carries none.
    char* lineFeed = std::strrchr(text, '\n');
    if (lineFeed != nullptr)
        *lineFeed = '\0';
    return text;
}

// --- BeginInstall --------------------------------------------------------

InstallerStatus BeginInstall::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateWithoutAttributes<BeginInstall>(operation, attributes, "BeginInstall");
}

InstallerStatus BeginInstall::Preflight()
{
    const std::string date = FormatInstallLogDate(Now());
    const std::string product = InstallerProductData.Substitute("{DisplayProductName}") + InstallerKindText();
    const std::string installPath = ToSlashPath(g_installerState.GetString(k_installPath));
    InstallLog::AddLine(
        FormatLocalized("{Installing%sTo%sOn%s}", product.c_str(), installPath.c_str(), date.c_str()).c_str());
    return InstallerStatus();
}

// --- OpenPass ------------------------------------------------------------

InstallerStatus OpenPass::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateWithoutAttributes<OpenPass>(operation, attributes, "OpenPass");
}

// Relies on the index being 0 when a phase starts: after a phase with two OpenPass operations, an
// index left at 2 would make the next phase begin at pass 3.
InstallerStatus OpenPass::NextPass()
{
    g_installerState.SetPassIndex(g_installerState.GetPassIndex() + 1);
    return InstallerStatus();
}

// --- FinishInstall -------------------------------------------------------

InstallerStatus FinishInstall::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<FinishInstall>(operation);
}

InstallerStatus FinishInstall::ConflictCheck()
{
    InstallerStatus result;
    const std::string logPath = GetInstallLogPath();
    // Without a log path there is nothing to register, and the default status is returned.
    if (logPath.empty())
        return result;
    // The log is written after the install; an install log that cannot be
    // placed must not stop the install, so it is optional.
    result.Combine(g_conflictManager.AddFileOrWarn(1, logPath, UninstallInfo(UninstallInfo::k_normal),
                                                   ConflictResolution(ConflictResolution::k_replace), true));
    return result;
}

InstallerStatus FinishInstall::Postflight()
{
    return InstallerStatus(MESSAGE, FormatLocalized("{InstallSuccessful}"));
}
