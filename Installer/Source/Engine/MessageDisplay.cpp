#include "Engine/MessageDisplay.h"

#include <mutex>

#include "Engine/StartupState.h"
#include "LineIO.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"

namespace
{

const char* const k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One block at a time, whichever thread shows a list.
std::mutex g_messageLogLock;

const char* Text(const char* text) { return text ? text : ""; }

// Opens the log for appending; creates it only when nothing is at the path,
// so an existing log that cannot be appended to is never truncated.
bool OpenMessageLog(LineWriter& writer, const char* path)
{
    if (!writer.OpenAppend(path).IsFatal())
        return true;
    return !writer.Create(path, InstallerFile::k_createExclusive).IsFatal();
}

// The dialog mode passes over a lone empty CANCEL without a choice to make:
// the user has already stopped the run and there is nothing to read.
bool IsSilentCancel(const std::vector<InstallerStatus>& statuses, const char* secondButton)
{
    return statuses.size() == 1 && statuses[0].GetLevel() == CANCEL && statuses[0].GetMessage().empty() &&
           Text(secondButton)[0] == '\0';
}

} // namespace

namespace Engine
{

std::string CtimeText(std::time_t moment)
{
    std::tm local{};
    if (!::localtime_r(&moment, &local) || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
        local.tm_mon > 11)
        return std::string();
    return FormatString("%.3s %.3s%3d %.2d:%.2d:%.2d %d", k_weekdays[local.tm_wday], k_months[local.tm_mon],
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
}

void AppendMessageLog(const char* path, const std::vector<InstallerStatus>& statuses, const char* firstButton,
                      const char* secondButton, std::int32_t defaultAnswer)
{
    std::lock_guard<std::mutex> hold(g_messageLogLock);
    LineWriter writer;
    if (!OpenMessageLog(writer, Text(path)))
        return;
    // A line that fails is dropped; the ones after it are still tried.
    writer.WriteLine("");
    writer.WriteLine(FormatString("====  Message Log %s  ====", CtimeText(std::time(nullptr)).c_str()));
    for (const InstallerStatus& status : statuses)
        writer.WriteLine(FormatString("%s: %s", status.GetLevelName(), status.GetText()));
    writer.WriteLine(FormatString("CLICKED: %s", defaultAnswer == 1 ? Text(firstButton) : Text(secondButton)));
    writer.Close();
}

std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                          const char* firstButton, const char* secondButton, std::int32_t defaultAnswer)
{
    const std::string logPath = InstallerOption(InstallerOptions::errors);
    if (!logPath.empty())
    {
        AppendMessageLog(logPath.c_str(), statuses, firstButton, secondButton, defaultAnswer);
        return defaultAnswer;
    }
    if (IsSilentCancel(statuses, secondButton))
        return 1;
    return ShowErrorSheet(statuses, title, firstButton, secondButton, defaultAnswer);
}

} // namespace Engine
