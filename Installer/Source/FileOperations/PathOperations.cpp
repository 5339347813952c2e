/*
 * Keeps three strings of InstallerState in step with the nesting of the file list: the base path,
 * the source root and the target root. A start tag stores its folder and the end tag clears it, so
 * the pair must run in list order within a phase for the enclosed operations to see the folder.
 * For source and target, SetLocation turns the keyword into a code while the list is parsed,
 * InternalExecute looks the folder up again in each phase it runs in, and StoreFolder of the
 * derived class picks the string to fill.
 */
#include "FileOperations/PathOperations.h"

#include "FileListParser.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"

namespace
{

// The nesting ERROR: a second folder of one kind cannot be stacked on the
// first, which stays.
InstallerStatus NestedElementStatus(const char* element, const char* tail)
{
    return InstallerStatus(ERROR, FormatLocalized("A <%s> element is opened inside another. "
                                                  "{ContactTechSupport} %s",
                                                  element, tail));
}

// Location folders end in one '\': InstallerState's paths and the bridge's
// folders come in either form, with or without the separator.
std::string AsFolder(const std::string& folder)
{
    // An empty folder must stay empty: a lone '\' in front of a relative name would make it start
    // at the root of the drive.
    if (folder.empty())
        return folder;
    // The slashes are converted first, so "C:/Games/" already ends in '\' when the ending is
    // checked and does not get a second separator.
    return EnsureTrailingChar(ToBackslashPath(folder), '\\');
}

} // namespace

// ---------------------------------------------------------------------------
// base

InstallerStatus OpenBasePath::Create(FileOperationPointer& operation, const char** attributes)
{
    static const AttributeParser<OpenBasePath> table{{"path", &OpenBasePath::SetPath}};
    return CreateAndParse<OpenBasePath>(operation, attributes, table);
}

InstallerStatus OpenBasePath::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus OpenBasePath::Execute()
{
    // The path is stored as expanded, without the separator that AsFolder gives the location
    // folders, so a base that names a folder has to bring its own.
    if (!g_installerState.SetString(k_basePath, m_path))
        return NestedElementStatus("base", "(OpenBasePath::Execute)");
    return InstallerStatus();
}

InstallerStatus CloseBasePath::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseBasePath>(operation);
}

InstallerStatus CloseBasePath::Execute()
{
    g_installerState.ClearString(k_basePath);
    return InstallerStatus();
}

// ---------------------------------------------------------------------------
// source and target

bool GetLocationFolder(std::int32_t location, std::string& folder)
{
    switch (location)
    {
    // The empty folder is a valid answer here, so callers must tell success by the return value
    // and not by whether the folder is empty.
    case k_locationRoot:
        folder.clear();
        return true;
    case k_locationUser:
        folder = AsFolder(g_installerState.GetString(k_installPath));
        return true;
    case k_locationUninstall:
        folder = AsFolder(g_installerState.GetString(k_uninstallLocation));
        return true;
    case k_locationDesktop:
        folder = AsFolder(InstallerGetDesktopFolder());
        return true;
    case k_locationStartMenu:
        folder = AsFolder(InstallerGetStartMenuFolder());
        return true;
    case k_locationStartMenuUser:
        folder = AsFolder(InstallerGetUserStartMenuFolder());
        return true;
    case k_locationMyDocumentsUser:
        folder = AsFolder(InstallerGetMyDocumentsFolder());
        return true;
    default:
        return false;
    }
}

InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value)
{
    static const KeywordTable locations("root", k_locationRoot, "user", k_locationUser, "uninstall",
                                        k_locationUninstall, "desktop", k_locationDesktop, "start_menu",
                                        k_locationStartMenu, "start_menu_user", k_locationStartMenuUser,
                                        "my_documents_user", k_locationMyDocumentsUser, nullptr);
    if (value == nullptr || !locations.Lookup(value, m_location))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized location \"%s\". "
                                                      "(OpenSourceOrTargetPath::SetLocation)",
                                                      value ? value : ""));
    return InstallerStatus();
}

InstallerStatus OpenSourceOrTargetPath::Validate()
{
    // Caught before InternalExecute, which would report the unset code as an unknown location
    // instead of a missing attribute.
    if (m_location == k_locationUnset)
        return InstallerStatus(ERROR, FormatLocalized("Location not specified. {ContactTechSupport} "
                                                      "(OpenSourceOrTargetPath::Validate)"));
    // The folder is needed in this phase too: enclosed operations such as CreateRegistryKey check
    // their paths against the target root in their own Validate.
    return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute()
{
    std::string folder;
    if (!GetLocationFolder(m_location, folder))
        return MakeErrorStatus("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    if (!StoreFolder(folder))
        return NestedElementStatus(ElementName(), "(OpenSourceOrTargetPath::InternalExecute)");
    return InstallerStatus();
}

namespace
{

template <typename T>
InstallerStatus CreateSourceOrTarget(FileOperationPointer& operation, const char** attributes)
{
    // Both names lead to one handler and one member, so when a tag carries both, the one parsed
    // later decides. Each T has its own table, built on first use.
    static const AttributeParser<T> table{
        {"location", &T::SetLocation},
        {"destination", &T::SetLocation},
    };
    return CreateAndParse<T>(operation, attributes, table);
}

} // namespace

InstallerStatus OpenSourcePath::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateSourceOrTarget<OpenSourcePath>(operation, attributes);
}

bool OpenSourcePath::StoreFolder(const std::string& folder)
{
    // Source and target fill separate strings, so one may be open inside the other; a clash arises
    // just within one kind.
    return g_installerState.SetString(k_sourceRoot, folder);
}

InstallerStatus OpenTargetPath::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateSourceOrTarget<OpenTargetPath>(operation, attributes);
}

bool OpenTargetPath::StoreFolder(const std::string& folder)
{
    return g_installerState.SetString(k_targetRoot, folder);
}

InstallerStatus CloseSourcePath::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseSourcePath>(operation);
}

void CloseSourcePath::ClearFolder() { g_installerState.ClearString(k_sourceRoot); }

InstallerStatus CloseTargetPath::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseTargetPath>(operation);
}

void CloseTargetPath::ClearFolder() { g_installerState.ClearString(k_targetRoot); }
