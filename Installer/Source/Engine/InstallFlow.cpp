// The install flow: the part of a run that needs the user, on the main
// thread. Each step that shows a sheet ends there; the sheet's callback runs
// the next step. The only ends are the start of the install thread and
// Finish.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/EngineTexts.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerReplacer.h"
#include "Engine/InterfaceData.h"
#include "Engine/MessageDisplay.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "FileListParser.h"
#include "FileUtilities.h"
#include "InstallerFile.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "Patcher/PatcherProduct.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"

namespace Engine
{

namespace
{

const char k_failureSound[] = "Audio\\InstallFailed.wav";

void PlayFailureSound() { InstallerPlaySound(FindDataFile(k_failureSound).c_str()); }

// The sheets answer through plain functions; the run belongs to the one
// engine.
void AgreementCallback(std::int32_t button) { GetInstallerEngine().AgreementDone(button); }
void PathSheetCallback(const char* path, const char* appended) { GetInstallerEngine().PathChosen(path, appended); }
// The thread entry takes no argument: what the install thread needs must already be in the engine
// and the global state when PathChosen starts it.
void InstallThreadEntry(void*) { GetInstallerEngine().InstallThread(); }

std::string ProductText(const char* reference) { return InstallerProductData.Substitute(reference); }

// Sets each field of the text as a run condition, stopping at the first
// empty one: "a,b,,c" sets a and b.
void SetRunConditions(const char* text)
{
    const std::string conditions = text != nullptr ? text : "";
    std::size_t start = 0;
    while (start < conditions.size()) {
        // A trailing comma is harmless: for "a," the first field is "a", start becomes 2, which
        // equals the size, and the loop ends. The same step past the end stops the loop after a
        // last field without a comma.
        std::size_t end = conditions.find(',', start);
        if (end == std::string::npos)
            end = conditions.size();
        if (end == start)
            break;
        Conditions::SetRunCondition(conditions.substr(start, end - start).c_str(), true);
        start = end + 1;
    }
}

// The generated list in the temporary data folder (its language folder,
// then the plain one), else the data file beside the application. The
// generator writes the list it has just made into the temporary data folder,
// so a stale or planted list beside the game never runs in its place.
std::string FindFileList()
{
    // An empty answer is no error: it tells LoadFileList to read the list from the interface
    // archive instead. The candidates are tried in order, so a list for the current language hides
    // the plain one in the same folder.
    const char name[] = "InstallerFileList.xml";
    const std::string temporary = GetTemporaryDataFolder();
    if (!temporary.empty()) {
        const std::string folder = ToSlashPath(temporary);
        const std::string candidates[] = {folder + InstallerGetLanguage() + "/" + name, folder + name};
        for (const std::string& candidate : candidates) {
            if (Varnholt::File::IsPlainFile(candidate.c_str()))
                return candidate;
        }
    }
    const std::string found = FindDataFile(name);
    return Varnholt::File::IsPlainFile(found.c_str()) ? found : std::string();
}

// Ends the run as well as reporting, so a caller must return at once and start no further step.
void ReportLoadFailure(const InstallerStatus& status)
{
    PlayFailureSound();
    ShowStatusMessage(status, LocalizedFormat("{InstallerCouldntInitialize}").c_str(), LocalizedFormat("{OK}").c_str(), nullptr,
                      1);
    GetInstallerEngine().Finish();
}

void ReportLoadFailures(const std::vector<InstallerStatus>& statuses)
{
    // A validation or calculation step that answers false must have added at least one status, or
    // there would be nothing to show the user.
    VARNHOLT_ASSERT(!statuses.empty());
    PlayFailureSound();
    Engine::ShowMessages(statuses, LocalizedFormat("{InstallerCouldntInitialize}").c_str(), LocalizedFormat("{OK}").c_str(), "", 1);
    GetInstallerEngine().Finish();
}

// Warnings under "{ConflictWarning}": true when the user chose Install.
bool ConfirmWarnings(const std::vector<InstallerStatus>& statuses)
{
    // The last argument is the default answer, which stands in for the button when the message log
    // takes the list. As it is 1, such a run goes on past warnings as if Install had been pressed.
    return Engine::ShowMessages(statuses, LocalizedFormat("{ConflictWarning}").c_str(), LocalizedFormat("{Install}").c_str(),
                        LocalizedFormat("{Cancel}").c_str(), 1) == 1;
}

bool IsAbsoluteInternalPath(const std::string& path) { return !path.empty() && (path[0] == '\\' || path[0] == '/'); }

// The stored install path of "BaseInstallRegistryKey", or "": a value that is
// not an absolute path is no install path.
std::string StoredInstallPath()
{
    // The stored text is adjusted before it is tested, so the absolute-path rule applies to the
    // converted form. The closing backslash matters because file names are appended directly:
    // "\Games\Foo" becomes "\Games\Foo\".
    const std::string keyAndValue = ProductText("{BaseInstallRegistryKey}");
    std::string path = ReadStoredPathFromKeySpec(keyAndValue.c_str(), 4);
    AdjustStoredPath(path);
    if (!IsAbsoluteInternalPath(path))
        return std::string();
    if (path.back() != '\\')
        path += '\\';
    return path;
}

// "patch.html" of the installer data written into the temporary data folder
// with an exclusive create; the page, or "" when any step fails.
std::string WritePatchNotes()
{
    KRVArchive archive;
    if (OpenUIDataArchive(archive, k_installerData, 0).IsFatal())
        return std::string();
    Varnholt::Memory::ByteBuffer bytes;
    std::string page;
    const std::string temporary = GetTemporaryDataFolder();
    if (!temporary.empty() && !KRVFile::ReadWhole("patch.html", archive.GetArchive(), bytes).IsFatal()) {
        const std::string path = ToSlashPath(temporary) + "patch.html";
        InstallerFile file;
        InstallerStatus status = file.Create(path.c_str(), InstallerFile::k_createExclusive);
        if (!status.IsFatal())
            status = file.Overwrite(0, bytes.Length(), bytes.Data());
        // Close is checked as well as the write, since a file system may report a failed write
        // only then. The page name is set after both succeed, so a partly written page is not
        // offered.
        const InstallerStatus closed = file.Close();
        if (!status.IsFatal() && !closed.IsFatal())
            page = path;
    }
    archive.Close();
    return page;
}

// An empty answer means no notes page. The nopatchnotes option is tested before anything is
// unpacked; then Notes.html is preferred, and patch.html is written only when that page could not
// be unpacked or found.
std::string PrepareNotesPage()
{
    if (!InstallerOption(InstallerOptions::nopatchnotes).empty())
        return std::string();
    std::string page;
    if (!Unpack("InstallCD\\Notes\\", 1, k_installerData, 0).IsFatal()) {
        page = FindDataFile("Notes.html");
        if (!Varnholt::File::IsPlainFile(page.c_str()))
            page.clear();
    }
    if (page.empty())
        page = WritePatchNotes();
    return page;
}

} // namespace

InstallerStatus UnpackInstallCDFolder(const char* name, std::int32_t kind, std::uint32_t flags)
{
    InstallerStatus status;
    std::string folder = FormatString("InstallCD\\%s\\", name);
    if (InstallerProductDefs.Contains("ProductCode") && InstallerProductDefs.Contains("LocCode")) {
        const std::string localised =
            FormatString("%s%s\\", InstallerProductDefs.Substitute("InstallCD\\{ProductCode}\\{LocCode}\\").c_str(),
                         name);
        status = Unpack(localised.c_str(), 1, kind, flags);
        if (!status.IsFatal())
            folder = FormatString("%s%s\\", InstallerProductDefs.Substitute("InstallCD\\{ProductCode}\\Global\\").c_str(),
                                  name);
    }
    if (!status.IsFatal())
        status.Combine(Unpack(folder.c_str(), 1, kind, flags));
    return status;
}

// Clears what an earlier run left in the shared state before the first step of the new one. It
// must not be called while the install thread is busy, because that thread would see its state
// reset under it. The old conditions go before the new ones are set, so none carry over between
// runs.
void InstallerEngine::Begin(const char* conditions)
{
    VARNHOLT_ASSERT(!IsInstallThreadBusy());
    // A replacement that arrives from now on waits for the next start.
    InstallerReplacer::NoteRunBegun();
    Conditions::ClearRunConditions();
    g_progressBar.Reset();
    g_conflictManager.Reset();
    g_installerState.Reset();
    GetInstallLog().Clear();
    Clear();
    ClearCancelRequest();
    SetInstallComplete(false);
    SetNotesPage(std::string());
    SetRunConditions(conditions);
    ShowEula();
}

void InstallerEngine::ShowEula()
{
    const InstallerStatus status = UnpackInstallCDFolder("EULA", k_mainInterfaceData, 0);
    if (status.IsFatal()) {
        PlayFailureSound();
        ShowStatusMessage(status, LocalizedFormat("{InstallFailed}").c_str(), LocalizedFormat("{OK}").c_str(), nullptr, 1);
        Finish();
        return;
    }
    // This result is dropped on purpose of the flow: unlike the agreement data above, a failure
    // here does not stop the run.
    UnpackInstallCDFolder("Unpack", k_preloadInterfaceData, 0);
    StartUnpackWorker();

    const std::string agreement = FindDataFile("EULA.html");
    // The agreement is shown only when no install path was given beforehand and the page exists.
    // Otherwise the flow goes on as if button 1 had been pressed, so LoadFileList is reached by
    // one route in both cases.
    if (InstallerGetInstallPath().empty() && Varnholt::File::IsPlainFile(agreement.c_str())) {
        ShowRtfSheet(agreement.c_str(), LocalizedFormat("{EndUserLicenseAgreement}").c_str(), LocalizedFormat("{Agree}").c_str(),
                     LocalizedFormat("{Disagree}").c_str(), AgreementCallback, true);
        return;
    }
    AgreementDone(1);
}

// Button 1 is Agree; any other value ends the run before the file list is read.
void InstallerEngine::AgreementDone(std::int32_t button)
{
    if (button == 1)
        LoadFileList();
    else
        Finish();
}

// The path is settled at the first call and kept for the life of the process, so a later change of
// the symbol has no effect. The returned reference stays valid for the same reason, and call_once
// lets several threads ask at once.
const std::string& InstallerEngine::FileListPath()
{
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        const std::string* value = Symbols.Find("InstallerFileListPath");
        path = value != nullptr ? *value : "InstallCD\\InstallerFileList\\InstallerFileList.xml";
    });
    return path;
}

// Loads the list, checks it and goes on to the choice of path. The answer is the loading status
// alone: when validation fails or the user declines the warnings, it can still be non-fatal
// although Finish has already run. A caller must not take it as a sign that the flow continues.
InstallerStatus InstallerEngine::LoadFileList()
{
    InstallerStatus status;
    const std::string file = FindFileList();
    if (!file.empty()) {
        status = LoadFileListFromFile(file.c_str(), *this);
    } else {
        KRVArchive archive;
        const InstallerStatus opened = OpenUIDataArchive(archive, k_mainInterfaceData, 0);
        if (opened.IsFatal()) {
            ReportLoadFailure(opened);
            return opened;
        }
        status = LoadFileListFromArchive(archive.GetArchive(), FileListPath().c_str(), *this);
        archive.Close();
    }
    if (status.IsFatal()) {
        ReportLoadFailure(status);
        return status;
    }

    std::vector<InstallerStatus> statuses;
    // Calculation runs only on a list that passed validation. Both steps add to the same vector,
    // so warnings from either reach the user in one message.
    if (!RunValidate(statuses) || !RunCalculate(statuses)) {
        ReportLoadFailures(statuses);
        return status;
    }
    // A warning from loading joins the others here, after the checks have passed, so the user
    // answers a single question.
    if (status.GetLevel() == WARNING)
        statuses.push_back(status);
    if (!statuses.empty() && !ConfirmWarnings(statuses)) {
        PlayFailureSound();
        Finish();
        return status;
    }
    ChooseInstallPath();
    return status;
}

// The sources are tried from the most explicit to the least: a preset path, the ForceInstallPath
// symbol, the path stored by an earlier install, and last the sheet. The first three call
// PathChosen directly, so the later checks are the same whoever chose the path.
void InstallerEngine::ChooseInstallPath()
{
    const std::string preset = InstallerGetInstallPath();
    if (!preset.empty()) {
        PathChosen(preset.c_str(), nullptr);
        return;
    }
    if (const std::string* forced = Symbols.Find("ForceInstallPath")) {
        // The copy keeps the text alive through PathChosen even if the symbol table changes
        // meanwhile.
        const std::string path = *forced;
        PathChosen(path.c_str(), nullptr);
        return;
    }
    if (InstallerProductData.Contains("BaseInstallRegistryKey")) {
        const std::string stored = StoredInstallPath();
        if (!stored.empty()) {
            PathChosen(stored.c_str(), nullptr);
            return;
        }
    }
    const bool desktopShortcut = std::atoi(ProductText("{CanCreateDesktopShortcut}").c_str()) != 0;
    ShowPathSheet(InstallerGetBaseInstallLocation().c_str(), ProductText("{DisplayProductName}").c_str(),
                  ProductText("{AppendToInstallLocation}").c_str(), GetTotalDiskSpace(), desktopShortcut,
                  FolderRequirement(), PathSheetCallback);
}

namespace
{

bool AnyFatal(const std::vector<InstallerStatus>& statuses)
{
    for (const InstallerStatus& status : statuses) {
        if (status.IsFatal())
            return true;
    }
    return false;
}

void CollectAboveMessage(const InstallerStatus& status, std::vector<InstallerStatus>& statuses)
{
    // Levels up to MESSAGE are dropped, so checks without trouble leave the list empty and
    // PathChosen asks nothing.
    if (status.GetLevel() > MESSAGE)
        statuses.push_back(status);
}

} // namespace

// Turns the chosen path into a started install, or ends the run. A null path means the user backed
// out of the sheet. The path is stored before the checks because later steps, such as
// GetInstallLogPath, read it from the installer state.
void InstallerEngine::PathChosen(const char* path, const char*)
{
    if (path == nullptr) {
        Finish();
        return;
    }
    g_installerState.SetString(k_installPath, path);
    g_installerState.SetString(k_uninstallLocation, Patcher::GetInstallPath());

    std::vector<InstallerStatus> statuses;
    const std::string product = ProductText("{DisplayProductName}");
    CollectAboveMessage(CheckFreeSpace(path, product.c_str(), "{CertainDiskHas%sButNeeds%sToInstall%s}",
                                       GetTotalDiskSpace()),
                        statuses);
    CollectAboveMessage(InstallerCanInstallToPath(path), statuses);
    // The space and path checks both run, so the user learns of both failures at once. The later
    // stages build on them: too little space, for instance, skips the conflict check and the
    // creation of objects, and a fatal conflict skips the creation alone.
    if (!AnyFatal(statuses))
        RunConflictCheck(statuses);
    if (!AnyFatal(statuses))
        g_conflictManager.CreateAllObjects(statuses);

    // When anything is fatal, only the fatal statuses are shown; warnings would ask a question
    // that no longer has an answer.
    std::vector<InstallerStatus> failures;
    for (const InstallerStatus& status : statuses) {
        if (status.IsFatal())
            failures.push_back(status);
    }
    if (!failures.empty()) {
        PlayFailureSound();
        Engine::ShowMessages(failures, LocalizedFormat("{InstallFailed}").c_str(), LocalizedFormat("{OK}").c_str(), "", 1);
        Finish();
        return;
    }
    if (!statuses.empty() && !ConfirmWarnings(statuses)) {
        Finish();
        return;
    }

    SetNotesPage(PrepareNotesPage());
    // An empty log path means that no log is opened, and the install goes on without one.
    const std::string logPath = GetInstallLogPath();
    if (!logPath.empty())
        GetInstallLog().Open(logPath.c_str());
    // This comes last, because the notes page, the log and the installer state must be ready
    // before the other thread starts to use them.
    StartUIThread(InstallThreadEntry, nullptr);
}

void InstallerEngine::UnpackMainUIData()
{
    const std::string preload = ProductText("{MacOS_PreloadUIData}");
    const std::string main = ProductText("{MacOS_MainUIData}");
    // When both names are equal but for case, the preloaded data is already the main data. The
    // state test makes a repeated call return without unpacking again.
    if (Varnholt::String::CompareI(preload.c_str(), main.c_str()) == 0 ||
        GetInterfaceDataState() == k_mainInterfaceDataUnpacked)
        return;
    SetInterfaceDataState(k_unpackingMainInterfaceData);
    const InstallerStatus status = UnpackInstallCDFolder("Unpack", k_mainInterfaceData, 0);
    // Anything above MESSAGE is reported, with a general error in front of the actual cause. A
    // warning ends there, while a fatal status gets a second message and quits the application.
    if (status.GetLevel() <= MESSAGE) {
        SetInterfaceDataState(k_mainInterfaceDataUnpacked);
        return;
    }
    const std::vector<InstallerStatus> report = {
        InstallerStatus(ERROR, LocalizedFormat("{CouldntCreateFolder%s}", "<temporary data>")), status};
    Engine::ShowMessages(report, LocalizedFormat("{UnableToStartUp}").c_str(), LocalizedFormat("{OK}").c_str(), "", 1);
    if (status.IsFatal()) {
        PlayFailureSound();
        ShowStatusMessage(status, LocalizedFormat("{InstallFailed}").c_str(), LocalizedFormat("{OK}").c_str(), nullptr, 1);
        InstallerCancelAndQuit();
    }
}

} // namespace Engine
