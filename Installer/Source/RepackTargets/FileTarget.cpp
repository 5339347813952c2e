/*
 * Writes repack outputs as plain files and supplies the folder helpers that the fork target uses
 * as well. An output is registered with the conflict manager under its final path, while its bytes
 * go to the working path the manager gives for the current pass. Open empties the working file and
 * resets the write position, Write appends, and Close or Abort ends the output. Open must
 * therefore come before the first Write of an output. Preflight and Postflight deal with the final
 * path instead: one waits for a running application, the other touches a bundle folder.
 */
#include "RepackTargets/FileTarget.h"

#include <sys/time.h>

#include <cctype>

#include "ConflictManager.h"
#include "FileOperations/Converter.h"
#include "FileUtilities.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "System/Services/Services.h"

namespace
{

// A launcher updates itself through a file list while it runs; it must not
// wait for itself.
constexpr const char* k_launcherBundle = "zyrhold launcher.app";
// The wait message blinks: on for half a second, off for half a second,
// each half five polls of the repack clock.
constexpr int k_pollsPerHalfSecond = 5;

std::string LowerAscii(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Matches the bundle name anywhere in the path, so files nested deep inside it count too. The
// constant must stay in lower case, because the path is lowered before the search.
bool IsInsideLauncher(const std::string& to)
{
    return LowerAscii(to).find(k_launcherBundle) != std::string::npos;
}

void SleepHalfSecond()
{
    for (int i = 0; i < k_pollsPerHalfSecond; ++i)
        GetRepackClock().SleepPoll();
}

void SetProgressMessage(const std::string& text)
{
    ProgressSheetSetMessage(text.c_str(), "", 0);
}

// The text after the last separator of either kind.
std::string FileNameOf(const std::string& path)
{
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

} // namespace

namespace FolderTarget
{

InstallerStatus RegisterOutput(const RepackTarget& target, const std::string& to, const char* tail)
{
    std::string path;
    const InstallerStatus joined = TargetPathOf(to, tail, &path);
    if (joined.IsFatal())
        return joined;
    // A target without uninstall information registers with a default-constructed one, so the null
    // pointer is never dereferenced.
    const UninstallInfo uninstall = target.GetUninstall() != nullptr ? *target.GetUninstall() : UninstallInfo();
    return g_conflictManager.AddFileOrWarn(g_installerState.GetPassIndex(), path, uninstall, target.GetConflict(),
                                           false);
}

// Sets *working only when the status is not fatal; callers must check that before they open the
// file.
InstallerStatus WorkingPathOf(const std::string& to, const char* tail, std::string* working)
{
    std::string path;
    const InstallerStatus joined = TargetPathOf(to, tail, &path);
    if (joined.IsFatal())
        return joined;
    *working = g_conflictManager.GetWorkingPath(g_installerState.GetPassIndex(), path);
    return joined;
}

// The size is rounded up to a multiple of 4096: 5000 bytes count as 8192, 4096 as 4096 and 0 as 0.
InstallerStatus CloseOutput(InstallerFile& file, std::uint64_t size)
{
    // Space on disk is taken in whole blocks.
    g_installerState.AddBytesWritten((size + 4095) / 4096 * 4096);
    return file.Close();
}

// The close is tried even when the resize fails, so the file is not left open, and the result
// combines both statuses.
InstallerStatus AbortOutput(InstallerFile& file)
{
    InstallerStatus status = file.Resize(0);
    status.Combine(file.Close());
    return status;
}

InstallerStatus Withdraw(const std::string& to, const std::string& input0)
{
    std::string path;
    const InstallerStatus joined = TargetPathOf(to, "(RepackTarget::WithdrawOutput)", &path);
    if (joined.IsFatal())
        return joined;
    std::string dependent;
    // Input 0 is optional here. When it is empty or its path cannot be formed, the dependent path
    // stays empty and the output is still withdrawn.
    if (!input0.empty() && DiskInputPathOf(input0, "(RepackTarget::WithdrawOutput)", &dependent).IsFatal())
        dependent.clear();
    return g_conflictManager.WithdrawOutput(g_installerState.GetPassIndex(), path, dependent);
}

} // namespace FolderTarget

RepackTarget* CreateFileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
{
    return new FileTarget(conflict, uninstall);
}

InstallerStatus FileTarget::ConflictCheck(const std::string& to)
{
    return FolderTarget::RegisterOutput(*this, to, "(FileTarget::ConflictCheck)");
}

// Tests the final path, since that is the file an application may be running from. An object type
// of 0 before pass 0 is taken to mean that the file was not there when the run began.
InstallerStatus FileTarget::Preflight(const std::string& to)
{
    std::string path;
    const InstallerStatus joined = TargetPathOf(to, "(FileTarget::Preflight)", &path);
    if (joined.IsFatal())
        return joined;
    // A file that is new cannot be held open by the game.
    if (g_conflictManager.GetObjectTypeBeforePass(0, path) == 0 || IsInsideLauncher(to))
        return InstallerStatus();
    const std::string shown = ToSlashPath(path);
    if (!Varnholt::System::IsApplicationRunning(shown.c_str()))
        return InstallerStatus();
    // One round lasts about a second, and cancelling is looked at once per round, after both
    // halves of the blink. A cancel ends the wait with CANCEL and leaves the application running.
    do {
        SetProgressMessage(FormatLocalized("{WaitingForFileClose}"));
        SleepHalfSecond();
        SetProgressMessage(std::string());
        SleepHalfSecond();
        if (InstallerEngine::IsCancelRequested())
            return InstallerStatus(CANCEL, FormatLocalized("{FilesMustBeClosed}"));
    } while (Varnholt::System::IsApplicationRunning(shown.c_str()));
    // The last blink left the message blank, so a new text has to be set before work goes on.
    SetProgressMessage(FormatLocalized("{PreparingToInstall}"));
    return InstallerStatus();
}

InstallerStatus FileTarget::Open(const std::string& to, const std::string&, std::uint32_t, const std::string& options)
{
    std::string working;
    InstallerStatus status = FolderTarget::WorkingPathOf(to, "(FileTarget::Open)", &working);
    if (status.IsFatal())
        return status;
    status = m_file.Open(working.c_str());
    if (status.IsFatal())
        return status;
    // The same output written twice in one pass keeps only the second.
    status.Combine(m_file.Resize(0));
    // Keys other than "type_and_creator", and values that do not parse, are skipped without an
    // error.
    ForEachOptionPair(options, [&](const std::string& key, const std::string& value) {
        std::uint32_t type = 0;
        std::uint32_t creator = 0;
        if (key == "type_and_creator" && ParseTypeAndCreator(value, &type, &creator))
            status.Combine(m_file.SetTypeAndCreator(type, creator));
    });
    // The same target object can take several outputs, so the position must go back to 0 for each
    // one.
    m_bytesWritten = 0;
    return status;
}

InstallerStatus FileTarget::Write(const void* data, std::uint32_t size)
{
    // Overwrite takes an explicit offset, and the running total makes consecutive calls append:
    // writes of 65536 and 100 bytes land at 0 and 65536.
    const InstallerStatus status = m_file.Overwrite(m_bytesWritten, size, data);
    m_bytesWritten += size;
    return status;
}

InstallerStatus FileTarget::Close()
{
    return FolderTarget::CloseOutput(m_file, m_bytesWritten);
}

InstallerStatus FileTarget::Abort()
{
    return FolderTarget::AbortOutput(m_file);
}

InstallerStatus FileTarget::Postflight(const std::string& to)
{
    if (LowerAscii(FileNameOf(to)) != "info.plist")
        return InstallerStatus();
    std::string path;
    if (TargetPathOf(to, "(FileTarget::Postflight)", &path).IsFatal())
        return InstallerStatus();
    // For ".../Zyr.app/Contents/Info.plist" the first step yields the Contents folder and the
    // second the Zyr.app folder. Trailing separators are stripped in between so that the second
    // step removes "Contents" itself. The folder names are not checked, so any Info.plist has the
    // folder two levels up touched.
    const std::string contents = StripTrailingSeparators(GetFolderPart(path));
    const std::string bundle = ToSlashPath(GetFolderPart(contents));
    // The desktop notices a changed application by its bundle's time; a
    // bundle that cannot be touched is only noticed later.
    if (!bundle.empty())
        (void)utimes(bundle.c_str(), nullptr);
    return InstallerStatus();
}

InstallerStatus FileTarget::ReleaseTarget()
{
    // Requires an object made with new, as CreateFileTarget does. The caller must not use the
    // target afterwards.
    delete this;
    return InstallerStatus();
}

InstallerStatus FileTarget::WithdrawOutput(const std::string& to, const std::string& input0)
{
    // The working file is closed first, so that it is not held open while the conflict manager
    // withdraws the output.
    m_file.Close();
    return FolderTarget::Withdraw(to, input0);
}
