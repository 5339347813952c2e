#include "Engine/Shutdown.h"

#include <string>

#include "Engine/EngineTexts.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerReplacer.h"
#include "Engine/StartupState.h"
#include "InstallerStatus.h"
#include "Seams/EngineServices.h"
#include "Seams/Registry.h"
#include "Seams/UIBridge.h"
#include "Streaming/StreamingServices.h"
#include "Streaming/Tracker/Tracker.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"

namespace Engine
{

namespace
{

constexpr std::uint32_t k_maximumPath = 1024;

// Step 3: a game-streaming run stops the downloads and forgets its
// operations. The downloads of the installer's own streamed files stop too:
// left running, their threads would go on writing ".part" files while the
// process's globals are destroyed at exit.
void StopGameStreaming()
{
    if (IsStreamingActive())
        StopStreamingDownloads();
    if (!InstallerIsGameStreaming())
        return;
    Tracker::Disable();
    GetInstallerEngine().Reset();
}

// Step 4.
void LaunchPostLaunchProgram()
{
    const std::string program = InstallerGetPostLaunchProgram();
    if (program.empty())
        return;
    if (Varnholt::System::LaunchApplication(program.c_str(), nullptr, nullptr))
        return;
    ShowStatusMessage(InstallerStatus(ERROR, LocalizedFormat("{CouldntOpenFile%s}", program.c_str())),
                      LocalizedFormat("%s", "{UnableToLoadData}").c_str(), LocalizedFormat("%s", "{OK}").c_str(),
                      nullptr, 1);
}

// Step 6. No walk without a folder: an empty path would walk the working
// directory "/".
void RegisterTemporaryData()
{
    const std::string folder = ::GetTemporaryDataFolder();
    if (folder.empty() || !Varnholt::File::IsDirectory(folder.c_str()))
        return;
    Varnholt::File::Enumerate(folder.c_str(), nullptr, RegisterForDeletionCallback, true);
    InstallerDeleteAtExit(folder.c_str());
}

} // namespace

bool RegisterForDeletionCallback(Varnholt::File::DirectoryEntry* entry)
{
    char path[k_maximumPath + 1] = {};
    if (Varnholt::Path::Combine(path, sizeof path, entry->directory, entry->name) == nullptr)
        return true;
    if (entry->isDirectory != 0)
        Varnholt::File::Enumerate(path, nullptr, RegisterForDeletionCallback, true);
    InstallerDeleteAtExit(path);
    return true;
}

void InstallerShutdown()
{
    // A replacement download must not outlive the globals it uses.
    InstallerReplacer::StopDownloadThread();
    // The worker that unpacks the interface data uses the engine; it must
    // end before the process's globals are destroyed.
    GetInstallerEngine().WaitForUnpackWorker();
    ShutdownPrereadCache();
    Varnholt::Error::SetReporting(false);
    StopGameStreaming();
    LaunchPostLaunchProgram();
    GetRegistry().Flush();
    RegisterTemporaryData();
}

} // namespace Engine
