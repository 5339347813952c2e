#include "Engine/Startup.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Conditions.h"
#include "Engine/EngineTexts.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerReplacer.h"
#include "Engine/StartupState.h"
#include "FileUtilities.h"
#include "InstallerStatus.h"
#include "KRVWrappers.h"
#include "Packages/Karvo/QFile.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "Streaming/StreamingServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/Services/Services.h"

namespace Engine
{

namespace
{

// Messages before the localisation is loaded use fixed English texts.
constexpr const char* k_startupTitle = "Varnholt Updater was unable to start up.";
constexpr const char* k_startupButton = "&OK";

constexpr std::int32_t k_archivePriority = 1000;
// Lets the header search go on in 512-byte steps, as for an archive appended
// to an executable; 0x1000 is the library's flag every candidate carries.
constexpr std::uint32_t k_appendedArchiveFlags = 0x1020;
constexpr std::uint32_t k_candidateFlags = 0x1000;

struct Candidate
{
    const char* path;
    std::uint32_t flags;
};

constexpr Candidate k_candidates[] = {
    {"{BootstrapEXE}", k_appendedArchiveFlags},
    {"{Bundle}standalone.KRV", k_candidateFlags},
    {"{BootstrapPath}zyr-patch.KRV", k_candidateFlags},
    {"{BootstrapPath}zyr-final.KRV", k_candidateFlags},
};

// Locales whose expansion data start-up repairs, in this order.
constexpr const char* k_expansionLocales[] = {"ruRU", "esMX"};

// The front end's download line, handed over by the program before start-up.
std::atomic<StreamingProgressCallback> g_streamingProgressText{nullptr};

bool Fail(const InstallerStatus& status)
{
    ShowStatusMessage(status, k_startupTitle, k_startupButton, nullptr, 1);
    return false;
}

std::string Localized(const char* key) { return LocalizedFormat("%s", key); }

// Shows a status of a localised step under "{UnableToStartUp}" when it is
// above MESSAGE; false when it stops start-up.
bool ReportLoad(const InstallerStatus& status)
{
    if (status.GetLevel() > MESSAGE)
        ShowStatusMessage(status, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
    return !status.IsFatal();
}

bool IsSet(std::int32_t option) { return !InstallerOption(option).empty(); }

// Steps 1 to 3: a fixed working directory and base path, the deprecated
// archive names, the command line.
bool PrepareProcess(const Varnholt::System::CommandLine& arguments)
{
    InstallerClearPatchList();
    Varnholt::File::SetWorkingDirectory("/");
    QFileSetBasePath("/");
    ::Symbols.DefineSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    ::Symbols.DefineSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    // A bad command line changes nothing: a dropped option could run an
    // install the user did not ask for.
    const InstallerStatus parsed = ParseCommandLine(arguments, GetStartDirectory());
    if (parsed.IsFatal())
        return Fail(parsed);
    return true;
}

// Steps 4 and 5.
bool FindBootstrapExecutable()
{
    char folder[1024] = {};
    if (Varnholt::System::GetApplicationDirectory(folder, sizeof folder))
        InstallerSetApplicationDirectory(folder);

    std::string executable = InstallerOption(InstallerOptions::path);
    if (executable.empty())
    {
        char bundle[1024] = {};
        if (Varnholt::System::GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    if (executable.empty() || Varnholt::File::Exists(executable.c_str()) == Varnholt::File::missing)
        return Fail(InstallerStatus(
            ERROR, FormatString("The file \"%s\" given with --path does not exist.", executable.c_str())));
    InstallerSetBootstrapExecutable(executable.c_str());
    return true;
}

// Step 6: streaming of the installer's own files, when it ships a manifest.
InstallerStatus StartInstallerStreaming()
{
    const std::string folder = InstallerGetBootstrapPath();
    char previous[1024] = {};
    const bool havePrevious = Varnholt::File::GetWorkingDirectory(previous, sizeof previous);
    InstallerStatus status(SUCCESS);
    if (Varnholt::File::SetWorkingDirectory(folder.c_str()) && Varnholt::File::IsPlainFile("Installer.mfil"))
    {
        if (!InitializeStreaming("Installer.mfil", nullptr, nullptr, folder.c_str(), false))
            status = InstallerStatus(ERROR, "Unable to initialize streaming. Please check your Internet connection. "
                                            "If this problem persists, please contact Varnholt Technical Support.");
        else if (StreamingProgressCallback callback = g_streamingProgressText.load())
            SetStreamingProgressCallback(callback);
    }
    Varnholt::File::SetWorkingDirectory(havePrevious ? previous : "/");
    return status;
}

// Steps 6 to 8.
bool StartBackgroundServices()
{
    InstallerStatus status(SUCCESS);
    status.Combine(StartInstallerStreaming());
    if (!InitializePrereadCache(k_prereadBlockSize, k_prereadTotalBytes))
        status.Combine(InstallerStatus(ERROR, "Unable to initialize read ahead caching. Please check your Internet "
                                              "connection. If this problem persists, please contact Varnholt "
                                              "Technical Support."));
    if (status.GetLevel() >= ERROR)
        return Fail(status);
    return true;
}

// Step 10 without a patch list: the first candidate that opens and holds the
// localisation.
bool OpenCandidate(const InstallerTomeSymbolTable& table, KRVArchive& archive, std::string& path)
{
    for (const Candidate& candidate : k_candidates)
    {
        const std::string substituted = table.Substitute(candidate.path);
        if (substituted.find('?') != std::string::npos)
            continue;
        const InstallerStatus opened = archive.Open(substituted.c_str(), nullptr, 0, k_archivePriority, candidate.flags);
        if (opened.GetLevel() > WARNING)
        {
            archive.Close();
            continue;
        }
        if (!FindDataFileInArchive(archive.GetArchive(), "Localization.xml").empty())
        {
            path = substituted;
            return true;
        }
        archive.Close();
    }
    return false;
}

// Steps 9 and 10.
bool OpenInternalArchive(KRVArchive& archive, std::string& path)
{
    InstallerTomeSymbolTable table;
    const std::string executable = InstallerGetBootstrapExecutable();
    table.SetSymbol("BootstrapEXE", FormatString("%s/Contents/MacOSClassic/InstallerLauncher", executable.c_str()).c_str());
    table.SetSymbol("Bundle", FormatString("%s/Contents/Resources/", executable.c_str()).c_str());
    table.SetSymbol("BootstrapPath", InstallerGetBootstrapPath().c_str());

    const std::vector<std::string> patchList = InstallerGetPatchList();
    if (IsSet(InstallerOptions::patchlist) && !patchList.empty())
    {
        // A named patch is the one the user meant: no candidate stands in.
        path = table.Substitute("{BootstrapPath}") + patchList.front();
        if (archive.Open(path.c_str(), k_archivePriority, 0).GetLevel() > WARNING)
            archive.Close();
    }
    else if (!OpenCandidate(table, archive, path))
    {
        path.clear();
    }
    if (!archive.IsOpen())
        return Fail(InstallerStatus(ERROR, "There is no patch file to apply."));
    return true;
}

// Loads a table from the file an option names, else from the archive.
InstallerStatus LoadTable(SymbolTable& table, const char* element, bool clearFirst, std::int32_t option,
                          QFileArchive archive, const char* member, bool optional)
{
    SymbolTableParser parser(table, element, clearFirst);
    if (option != 0 && IsSet(option))
        return parser.LoadFromFile(InstallerOption(option).c_str());
    return parser.LoadFromArchiveSearchPath(archive, member, optional);
}

// Steps 11 and 12.
bool LoadLocalizationAndProductData(QFileArchive archive)
{
    const InstallerStatus localization = LoadTable(InstallerLocalization, "localization", true,
                                                   InstallerOptions::externallocalizationxml, archive,
                                                   "Localization.xml", false);
    if (localization.GetLevel() > MESSAGE)
    {
        ShowStatusMessage(InstallerStatus(ERROR, "The file \"Localization.xml\" could not be loaded."), k_startupTitle,
                          k_startupButton, nullptr, 1);
        if (localization.IsFatal())
            return false;
    }

    const InstallerStatus productData = LoadTable(InstallerProductData, "product_data", true,
                                                  InstallerOptions::externalproductdataxml, archive,
                                                  "ProductData.xml", false);
    if (productData.GetLevel() > MESSAGE)
    {
        const std::vector<InstallerStatus> report = {
            InstallerStatus(MESSAGE, LocalizedFormat("{ErrorReading%s}", "ProductData.xml")), productData};
        ShowMessages(report, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
        if (productData.IsFatal())
            return false;
    }
    return true;
}

// Step 13. The temporary data folder is first made here; without it every
// extraction and the generator would write bare names below "/".
bool CheckInterfaceSpace()
{
    const std::string temporary = ::GetTemporaryDataFolder();
    if (temporary.empty())
    {
        const std::vector<InstallerStatus> report = {
            InstallerStatus(ERROR, LocalizedFormat("{CouldntCreateFolder%s}", "<temporary data>"))};
        ShowMessages(report, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
        return false;
    }
    const std::string* required = InstallerProductData.Find("UIRequiredSpace");
    if (required == nullptr)
        return true;
    const std::uint64_t needed = std::uint32_t(std::strtoul(required->c_str(), nullptr, 0));
    const std::uint64_t free = Varnholt::File::GetFreeSpace(temporary.c_str());
    if (free > needed)
        return true;
    const std::string product = InstallerProductData.Substitute("{ProductName}");
    const std::vector<InstallerStatus> report = {
        InstallerStatus(ERROR, LocalizedFormat("{DiskIsTooFullFor%s}", product.c_str()))};
    ShowMessages(report, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
    return false;
}

// Steps 14 and 15.
bool ConnectAndCheckInstances()
{
    const bool tools = IsSet(InstallerOptions::toolsPatching) &&
                       std::atoi(InstallerOption(InstallerOptions::toolsPatching).c_str()) != 0;
    if (IsSet(InstallerOptions::hiddenProcessing) &&
        std::atoi(InstallerOption(InstallerOptions::hiddenProcessing).c_str()) != 0)
    {
        // The parse checked the port; without one the default stands.
        if (!GetInstallerEngine().EnableHiddenProcessing(true, InstallerGetHiddenPort(), tools))
        {
            InstallerPlaySound(FindDataFile("Audio\\InstallFailed.wav").c_str());
            return false;
        }
    }
    // The other instance has been woken; it takes over.
    if (InstallerIsAlreadyRunning())
        return false;
    // Step 16: a newer cached copy takes over here, else its download starts
    // in the background.
    return InstallerReplacer::RunStartupStep();
}

// Step 17. Only the locale's own folder goes, never through a link: the
// core's tree removal deletes links as links.
void RepairExpansionLocales(InstallerStatus& status)
{
    const std::string folder = InstallerGetBootstrapPath();
    for (const char* locale : k_expansionLocales)
    {
        if (!NeedsExpansionLocaleData(folder, locale))
            continue;
        const std::string damaged = FormatString("%sData\\%s", folder.c_str(), locale);
        Varnholt::File::RemoveDirectoryTree(damaged.c_str());
        status.Combine(InstallerStatus(WARNING, LocalizedFormat(FormatString("{%sExpansionCorrupted}", locale).c_str())));
        ShowStatusMessage(status, "Expansion Data Corrupted", Localized("{OK}").c_str(), nullptr, 1);
    }
}

bool IsAbsolute(const std::string& path) { return !path.empty() && (path[0] == '\\' || path[0] == '/'); }

// Steps 18 to 22.
void RecordDefinitions(const std::string& internalArchive)
{
    InstallerInitializeGameStreaming((InstallerGetBootstrapPath() + "Zyr.mfil").c_str());
    ::Symbols.DefineSymbol("InternalArchive", internalArchive.c_str());
    if (const std::string* locale = InstallerProductData.Find("ProductLocaleCode"))
        ::Symbols.DefineSymbol("ProductLocaleCode", locale->c_str());
    if (const std::string* key = InstallerProductData.Find("OriginalInstallPathRegistryKey"))
    {
        constexpr std::uint32_t k_localMachine = 4;
        std::string stored = ReadStoredPathFromKeySpec(key->c_str(), k_localMachine);
        AdjustStoredPath(stored);
        // A relative text would be taken against "/" by every later step.
        if (IsAbsolute(stored))
            ::Symbols.DefineSymbol("OriginalInstallPath", stored.c_str());
    }
    InstallerSetAutostartInstall(InstallerProductData.Contains("AutostartInstall"));
    Conditions::AddSystemConditions();
}

// Steps 23 to 25.
bool LoadPageTables(QFileArchive archive)
{
    if (!ReportLoad(LoadTable(PageLocalization, "localization", true, 0, archive, "PageLocalization.xml", true)))
        return false;
    if (!ReportLoad(LoadTable(PageLocalization, "product_data", false, InstallerOptions::externalproductdataxml,
                              archive, "ProductData.xml", false)))
        return false;
    Conditions::Set(InstallerProductData.Substitute("{ProductLocaleCode}").c_str(), true);
    return ReportLoad(LoadTable(PageVisuals, "metrics", true, 0, archive, "PageVisuals.xml", true));
}

// Step 27: the preset path takes the internal form the generator gives the
// game folder it finds, so the install path has one form everywhere.
void PresetDestination()
{
    const std::string destination = InstallerOption(InstallerOptions::destination);
    if (destination.empty())
        return;
    ::InstallerSetInstallPath(EnsureTrailingChar(ToBackslashPath(destination), '\\').c_str());
}

// Steps 9 to 26, while the internal archive is open.
bool LoadAndGenerate()
{
    KRVArchive archive;
    std::string internalArchive;
    if (!OpenInternalArchive(archive, internalArchive))
        return false;
    if (!LoadLocalizationAndProductData(archive.GetArchive()) || !CheckInterfaceSpace() ||
        !ConnectAndCheckInstances())
        return false;

    InstallerStatus status(SUCCESS);
    RepairExpansionLocales(status);
    RecordDefinitions(internalArchive);
    if (!LoadPageTables(archive.GetArchive()))
        return false;
    return ReportLoad(Patcher::GeneratePatchFileList());
}

} // namespace

void InstallerSetStreamingProgressText(StreamingProgressCallback callback) { g_streamingProgressText.store(callback); }

bool InstallerStartup() { return InstallerStartup(Varnholt::System::CommandLine()); }

bool InstallerStartup(const Varnholt::System::CommandLine& arguments)
{
    if (!PrepareProcess(arguments) || !FindBootstrapExecutable() || !StartBackgroundServices())
        return false;
    if (!LoadAndGenerate())
        return false;
    PresetDestination();
    return true;
}

} // namespace Engine
