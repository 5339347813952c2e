// Feeds arbitrary bytes to the patch command reader as the text of
// "patch.cmd", against a generation-2 game folder built once per process
// under the temporary folder. Checks that every launcher it accepts stays
// inside the game folder and that a failure is always an ERROR.
#include "Support/TestSupport.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCommands.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The game folder in internal form, with a bundle of version 2.0.0.6120 and
// product code Zyr, and the data archive of generation 2.
std::string MakeGameFolder()
{
    // Kept for the whole run of the target, removed at its exit.
    static const Varnholt::Test::TempFolder s_folder;
    if (s_folder.Path().empty()) std::abort();
    const std::string game = s_folder.Path();
    ::mkdir((game + "/Zyrhold.app").c_str(), 0700);
    ::mkdir((game + "/Zyrhold.app/Contents").c_str(), 0700);
    ::mkdir((game + "/Data").c_str(), 0700);
    Write(game + "/Zyrhold.app/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>VarnholtFileVersion</key><string>2.0.0.6120</string>\n"
          "<key>CFBundleGetInfoString</key><string>Zyrhold (Zyr)</string>\n</dict>\n</plist>\n");
    Write(game + "/Data/common.KRV", "");
    return ToBackslashPath(game + "/");
}

const std::string& GameFolder()
{
    // The engine services stay the default ones: no option is set and the
    // game does not stream.
    static const std::string folder = [] {
        // A few texts with placeholders, so that localised formats are used.
        InstallerLocalization.SetSymbol("ContactTechSupport", "Contact support.");
        InstallerLocalization.SetSymbol("ErrorReading%s", "Cannot read \"%s\".");
        InstallerLocalization.SetSymbol("%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d",
                                        "%s %d.%d.%d.%d, not %d.%d.%d.%d");
        InstallerLocalization.SetSymbol("%sExpectedVersion%d.%d.%d.%d", "%s needs %d.%d.%d.%d");
        InstallerProductData.SetSymbol("StartMenuShortcutName", "Zyrhold");
        return MakeGameFolder();
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& installPath = GameFolder();
    if (size > 1u << 20) return 0;
    Patcher::ResetGeneratorStateForTesting();
    Patcher::PatchSettings settings;
    InstallerStatus status = Patcher::ApplyPatchCommands(installPath, data, std::uint32_t(size), settings);
    if (status.GetLevel() != SUCCESS && status.GetLevel() != ERROR) std::abort();
    if (!settings.launcher.empty() && !Patcher::IsContainedPatchPath(settings.launcher)) std::abort();
    if (settings.patchIndex < 0 || settings.patchIndex > Patcher::MaximumPatchIndex - 1) std::abort();
    return 0;
}
