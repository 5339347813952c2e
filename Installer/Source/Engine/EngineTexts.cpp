/*
 * Small services for the engine: bounded formatting, one-status messages, the folder rule read
 * from the product data, and the sound callback, beside hooks with nothing to do on this platform.
 * Single statuses are wrapped in a list and sent through ShowMessages, so they follow the same
 * display and logging path as longer lists.
 */
#include "Engine/EngineTexts.h"

#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "Seams/EngineServices.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"

namespace
{

// A product-data number: atoi of the substituted key, 0 when it is missing.
std::int32_t ProductDataNumber(const char* reference)
{
    return std::atoi(InstallerProductData.Substitute(reference).c_str());
}

} // namespace

void FormatString40(char* buffer, const char* format, ...)
{
    if (!buffer)
        return;
    buffer[0] = '\0';
    if (!format)
        return;
    va_list arguments;
    va_start(arguments, format);
    Varnholt::String::VPrintf(buffer, k_formatString40Size, format, arguments);
    va_end(arguments);
}

std::int32_t ShowStatusMessage(const InstallerStatus& status, const char* title, const char* firstButton,
                               const char* secondButton, std::int32_t defaultAnswer)
{
    const std::vector<InstallerStatus> list{status};
    return ShowMessages(list, title, firstButton, secondButton, defaultAnswer);
}

InstallerStatus MakeCancelStatus(const char* text) { return InstallerStatus(CANCEL, text ? text : ""); }

// The ban on the game folder is tested first and combines only with the new-folder rule. For
// example, cantUnder 1 with mustExist 1 and mustBeNew 0 gives k_cantInstallUnderGameFolder, and
// the existing-folder demand is dropped. With mustExist and mustBeNew both set and no ban, the
// existing-folder rule wins.
std::int32_t InstallerEngine::FolderRequirement()
{
    const std::int32_t cantUnder = ProductDataNumber("{CantInstallUnderZyrFolder}");
    const std::int32_t mustExist = ProductDataNumber("{MustInstallInExistingFolder}");
    const std::int32_t mustBeNew = ProductDataNumber("{MustInstallInNewFolder}");
    // The product data is outside input: a contradiction is reported for the
    // developers, and the rule below still gives an answer.
    if (mustExist && mustBeNew)
        VARNHOLT_INTERNAL_ERROR("!( mustExist && mustBeNew )",
                                "MustInstallInExistingFolder and MustInstallInNewFolder cannot "
                                "both be set.");
    if (cantUnder)
        return mustBeNew ? k_cantInstallUnderGameFolderMustBeNew : k_cantInstallUnderGameFolder;
    if (mustExist)
        return k_mustInstallInExistingFolder;
    if (mustBeNew)
        return k_mustInstallInNewFolder;
    return k_noFolderRule;
}

// Takes ownership of the name, which must come from new[]. It is freed last because FindDataFile
// still reads it; the path is a string of its own.
void PlaySoundCallback(void* dataFileName)
{
    const char* name = static_cast<const char*>(dataFileName);
    if (!name)
        return;
    const std::string path = FindDataFile(name);
    InstallerPlaySoundOnMainThread(path.c_str());
    delete[] name;
}

void InstallerPlaySoundOnMainThread(const char*) {}

InstallerStatus InstallerOnInstallComplete() { return InstallerStatus(SUCCESS); }

void InstallerTerminateHook() {}
void InstallerPromptForRestart(const char*) {}
