#include "FileOperations/NoEffectOperations.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Conditions.h"
#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

namespace
{

// One "%x" conversion at p as the C library reads it (white space, a sign,
// a "0x" prefix, digits), except that a value beyond 32 bits gives
// 0xFFFFFFFF. False, with nothing read, when no digit follows; p is moved
// past what was read.
bool ReadHex(const char*& p, std::uint32_t* value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long read = std::strtoull(p, &end, 16);
    if (end == p)
        return false;
    *value = errno == ERANGE || read > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(read);
    p = end;
    return true;
}

} // namespace

void ParseHexPair(const char* text, std::uint32_t* first, std::uint32_t* second)
{
    const char* p = text != nullptr ? text : "";
    if (!ReadHex(p, first) || *p != ',')
        return;
    ++p;
    ReadHex(p, second);
}

// ---------------------------------------------------------------------------
// InstallDirectX

namespace
{

const AttributeParser<InstallDirectX>& DirectXAttributes()
{
    static const AttributeParser<InstallDirectX> table{
        {"minimum_version", &InstallDirectX::SetMinimumVersion},
        {"version_string", &InstallDirectX::SetVersionString},
        {"using_cd_title", &InstallDirectX::SetUsingCdTitle},
        {"cd_file", &InstallDirectX::SetCdFile},
        {"cd_name", &InstallDirectX::SetCdName},
    };
    return table;
}

} // namespace

InstallerStatus InstallDirectX::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, DirectXAttributes());
}

InstallerStatus InstallDirectX::SetMinimumVersion(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) {
        ParseHexPair(text.c_str(), &m_minimumVersionHigh, &m_minimumVersionLow);
    });
}

InstallerStatus InstallDirectX::SetVersionString(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_versionString);
}

InstallerStatus InstallDirectX::SetUsingCdTitle(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_usingCdTitle);
}

InstallerStatus InstallDirectX::SetCdFile(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_cdFile);
}

InstallerStatus InstallDirectX::SetCdName(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_cdName);
}

InstallerStatus InstallDirectX::Validate()
{
    if (m_minimumVersionHigh == 0)
        return InstallerStatus(ERROR, FormatLocalized("No minimum version specified. {ContactTechSupport} "
                                                      "(InstallDirectX::Validate)"));
    // Streamed installer data carries no DirectX folder to look for.
    if (IsStreamingActive())
        return InstallerStatus();
    if (FindDirectXFolder())
        return RunPlatformStep();
    return AskToGoOnWithout();
}

// The folder beside the installer's bootstrap executable (letter case
// resolved by the file stack), else the disc named by cd_file and cd_name,
// looked for first and then asked for. The disc's path is not used further.
bool InstallDirectX::FindDirectXFolder() const
{
    const std::string folder = FormatString("%sDirectX\\", InstallerGetBootstrapPath().c_str());
    if (Varnholt::File::IsDirectory(ToSlashPath(folder).c_str()))
        return true;
    if (m_cdFile.empty() || m_cdName.empty())
        return false;
    if (!InstallerFindDisc(m_usingCdTitle.c_str(), m_cdFile.c_str()).empty())
        return true;
    return !RequestDisc(m_usingCdTitle.c_str(), m_cdFile.c_str(), m_cdName.c_str()).empty();
}

InstallerStatus InstallDirectX::RunPlatformStep()
{
    bool restartNeeded = false;
    const InstallerStatus status = InstallerInstallDirectX(m_minimumVersionHigh, m_minimumVersionLow,
                                                           m_versionString.c_str(), &restartNeeded);
    if (restartNeeded)
    {
        Conditions::Set("PromptForRestart", true);
        Conditions::Set("RestartRequired", true);
    }
    return status;
}

// The user decides: Install goes on without the folder (Execute reports it
// later), Cancel ends the install before it starts. Unattended runs take
// the default, Install.
InstallerStatus InstallDirectX::AskToGoOnWithout()
{
    const std::vector<InstallerStatus> question{
        InstallerStatus(WARNING, FormatLocalized("{Folder%sNotFound}", "DirectX"))};
    const std::int32_t answer =
        ShowMessages(question, FormatLocalized("{ConflictWarning}").c_str(), FormatLocalized("{Install}").c_str(),
                     FormatLocalized("{Cancel}").c_str(), 1);
    if (answer != 1)
        return InstallerStatus(CANCEL, std::string());
    m_status = InstallerStatus(MESSAGE, FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
    return InstallerStatus();
}

// ---------------------------------------------------------------------------
// Games explorer

namespace
{

// The product data's single-pass substitution, refused like the parser's
// own expansion when the result would pass its limit for one value.
InstallerStatus ExpandThroughProductData(const char* value, std::string& expanded)
{
    const std::string text = value != nullptr ? value : "";
    std::size_t length = 0, from = 0, open = 0, close = 0;
    while (FindSymbolReference(text, from, open, close))
    {
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string* found = InstallerProductData.Find(name.c_str());
        length += (open - from) + (found != nullptr ? found->size() : close - open + 1);
        from = close + 1;
        if (length > FileListParser::k_maximumExpandedValue)
            break;
    }
    length += text.size() - std::min(from, text.size());
    if (length > FileListParser::k_maximumExpandedValue)
        return InstallerStatus(ERROR, FormatLocalized("An attribute value of the installer file list expands "
                                                      "beyond its limit. {ContactTechSupport} "
                                                      "(FileListParser::ExpandAttribute)"));
    // Counted with the parse's other expansions: many tasks naming one large
    // product-data value must not exhaust memory either.
    const InstallerStatus charged = FileListParser::ChargeExpansion(length);
    if (charged.IsFatal())
        return charged;
    expanded = InstallerProductData.Substitute(text);
    return InstallerStatus();
}

template <typename Task>
const AttributeParser<Task>& TaskAttributes();

template <>
const AttributeParser<GamesExplorerPlayTask>& TaskAttributes()
{
    static const AttributeParser<GamesExplorerPlayTask> table{
        {"name", &GamesExplorerPlayTask::SetName},
        {"file", &GamesExplorerPlayTask::SetFile},
        {"args", &GamesExplorerPlayTask::SetArgs},
        {"working_dir", &GamesExplorerPlayTask::SetWorkingDir},
        {"all_users", &GamesExplorerPlayTask::SetAllUsers},
    };
    return table;
}

template <>
const AttributeParser<GamesExplorerSupportTask>& TaskAttributes()
{
    static const AttributeParser<GamesExplorerSupportTask> table{
        {"name", &GamesExplorerSupportTask::SetName},
        {"file", &GamesExplorerSupportTask::SetFile},
        {"all_users", &GamesExplorerSupportTask::SetAllUsers},
    };
    return table;
}

const AttributeParser<RegisterInGamesExplorer>& RegisterAttributes()
{
    static const AttributeParser<RegisterInGamesExplorer> table{
        {"guid", &RegisterInGamesExplorer::SetGuid},
        {"executable", &RegisterInGamesExplorer::SetExecutable},
    };
    return table;
}

// Every task keeps its own copy of the id registered before it: counted
// like an expansion, so that many tasks after one long id cannot exhaust
// memory.
template <typename Task>
InstallerStatus CreateTask(FileOperationPointer& operation, const char** attributes)
{
    const InstallerStatus charged = FileListParser::ChargeExpansion(g_installerState.GetGamesExplorerId().size());
    if (charged.IsFatal())
        return charged;
    return CreateAndParse(operation, attributes, TaskAttributes<Task>());
}

} // namespace

GamesExplorerTask::GamesExplorerTask() : m_gameId(g_installerState.GetGamesExplorerId()) {}

InstallerStatus GamesExplorerTask::SetName(const char* value)
{
    return ExpandThroughProductData(value, m_name);
}

InstallerStatus GamesExplorerTask::SetFile(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_file);
}

InstallerStatus GamesExplorerTask::SetAllUsers(const char* value)
{
    return StoreExpandedFlag(value, m_allUsers);
}

InstallerStatus GamesExplorerPlayTask::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateTask<GamesExplorerPlayTask>(operation, attributes);
}

InstallerStatus GamesExplorerPlayTask::SetArgs(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_args);
}

InstallerStatus GamesExplorerPlayTask::SetWorkingDir(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_workingDir);
}

InstallerStatus GamesExplorerSupportTask::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateTask<GamesExplorerSupportTask>(operation, attributes);
}

InstallerStatus RegisterInGamesExplorer::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, RegisterAttributes());
}

InstallerStatus RegisterInGamesExplorer::SetGuid(const char* value)
{
    return StoreExpanded(value, [](const std::string& guid) { g_installerState.SetGamesExplorerId(guid); });
}

InstallerStatus RegisterInGamesExplorer::SetExecutable(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_executable);
}
