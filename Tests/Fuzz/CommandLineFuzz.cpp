// Parses arbitrary argument vectors: the input split at NUL bytes, after the
// program's own path. A command line of any shape must give option values or
// a parse failure, never a crash, a leak or a read past an argument.
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/StartupState.h"
#include "Seams/EngineServices.h"
#include "System/Services/Services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> texts{"/Applications/Installer.app/Contents/MacOS/installer"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) texts.push_back(current);
    std::vector<const char*> arguments;
    for (const std::string& text : texts) arguments.push_back(text.c_str());

    const Varnholt::System::CommandLine line(static_cast<int>(arguments.size()), arguments.data());
    const InstallerStatus status = Engine::ParseCommandLine(line, "/home/player/start");
    size_t total = status.GetMessage().size();
    for (int32_t index = 0; index <= InstallerOptions::toolsPatching + 1; ++index)
        total += Engine::InstallerOption(index).size();
    for (const std::string& entry : Engine::InstallerGetPatchList()) total += entry.size();
    total += Engine::InstallerGetHiddenPort();
    Engine::ResetStartupState();
    return total == static_cast<size_t>(-1) ? 1 : 0;
}
