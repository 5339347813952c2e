/*
 * Turns the patch's command file, one keyword and its value a line, into patch settings or a
 * refusal to patch. ReadPatchCommands fetches the bytes and passes them to ApplyPatchCommands,
 * which looks up each keyword and has ApplyStatement record the value or test the installed game
 * against it. Results go to two places: the caller's PatchSettings, reset for each reading, and
 * the shared Generator() state, which is not reset here. Lines take effect in file order, and the
 * first status above WARNING ends the reading. Otherwise FinishReading does what can only be
 * decided once all lines are known.
 */
#include "Patcher/PatchCommands.h"

#include "InstallerFile.h"
#include "KRVWrappers.h"
#include "KeywordTable.h"
#include "LineIO.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatcherProduct.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "Platform/AliasRecord.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace Patcher
{

using Version::VersionNumber;

namespace
{

// The keywords of the command file and their numbers.
enum Statement : std::int32_t
{
    // The numbers only tie the keyword table to the switch in ApplyStatement, so a new keyword
    // needs an enumerator, a pair in the table and a case. Zero stays free: it is what
    // ApplyPatchCommands starts from before a lookup.
    k_patchIndex = 1,
    k_fileVersionLessThan = 2,
    k_fileVersionEqualTo = 3,
    k_fileVersionNotEqualTo = 4,
    k_productVersionLessThan = 5,
    k_productVersionEqualTo = 6,
    k_productVersionNotEqualTo = 7,
    k_setLauncher = 8,
    k_language = 9,
    k_test = 10,
    k_componentPatch = 11,
    k_universal = 12,
    k_targetVersion = 13,
    k_patchVersion = 14,
    k_closedBetaHack = 15,
    k_ignoreBackupKrv = 16,
    k_fixFonts = 17,
    k_component = 18,
    k_componentVersionLessThan = 19,
    k_componentVersionEqualTo = 20,
    k_componentVersionNotEqualTo = 21,
    k_toolsPatch = 22,
    k_repairlist = 23,
    k_productCode = 24,
    k_baseBuild = 25,
    k_zyrPatchIndex = 26,
    k_installBuild = 27,
};

const KeywordTable& StatementKeywords()
{
    // Built on the first call and shared by later ones. Keywords and numbers alternate, and the
    // null pointer closes the list; a pair added after it would not belong to the table.
    static const KeywordTable table(
        "PatchIndex", k_patchIndex, "FileVersionLessThan", k_fileVersionLessThan, "FileVersionEqualTo",
        k_fileVersionEqualTo, "FileVersionNotEqualTo", k_fileVersionNotEqualTo, "ProductVersionLessThan",
        k_productVersionLessThan, "ProductVersionEqualTo", k_productVersionEqualTo, "ProductVersionNotEqualTo",
        k_productVersionNotEqualTo, "SetLauncher", k_setLauncher, "Language", k_language, "Test", k_test,
        "ComponentPatch", k_componentPatch, "Universal", k_universal, "TargetVersion", k_targetVersion,
        "PatchVersion", k_patchVersion, "ClosedBetaHack", k_closedBetaHack, "IgnoreBackupKrv", k_ignoreBackupKrv,
        "FixFonts", k_fixFonts, "Component", k_component, "ComponentVersionLessThan", k_componentVersionLessThan,
        "ComponentVersionEqualTo", k_componentVersionEqualTo, "ComponentVersionNotEqualTo",
        k_componentVersionNotEqualTo, "ToolsPatch", k_toolsPatch, "Repairlist", k_repairlist, "ProductCode",
        k_productCode, "BaseBuild", k_baseBuild, "ZyrPatchIndex", k_zyrPatchIndex, "installBuild", k_installBuild,
        static_cast<const char*>(nullptr));
    return table;
}

// The longest launcher path, in bytes; a longer one is refused, never cut.
constexpr std::size_t k_maximumLauncherPath = 255;
// The longest product code.
constexpr std::size_t k_maximumProductCode = 4;
// The length of a locale code.
constexpr std::size_t k_localeCodeLength = 4;

// Compares the characters directly, so a UTF-8 byte above 0x7F, negative where char is signed, is
// simply not blank; isspace would need a cast first.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What every statement of one reading works on.
struct Reading
{
    // Both references must outlive the reading. Since settings is a reference, statements can
    // write through it even though they take the Reading as const. The line number counts from 1
    // for the messages.
    const std::string& installPath;
    PatchSettings& settings;
    std::uint32_t line;
};

InstallerStatus ReadCommandFile(Varnholt::Memory::ByteBuffer& buffer)
{
    // An external command file replaces the archive's member completely: if it cannot be read, its
    // status is returned and the member is not tried. The same size limit holds for both.
    const std::string external = InstallerOption(InstallerOptions::externalpatchcmd);
    if (!external.empty())
        return InstallerFile::ReadWhole(external.c_str(), buffer, k_listFileSizeLimit);
    return KRVFile::ReadWhole(PatchCommandFileName, buffer, k_listFileSizeLimit);
}

void ResetSettings(PatchSettings& settings)
{
    settings = PatchSettings();
    // The default name comes from the product's own texts; a Test statement later empties it.
    settings.shortcutName = InstallerProductData.Substitute("{StartMenuShortcutName}");
}

InstallerStatus ApplyPatchIndex(const std::string& value, PatchSettings& settings)
{
    // A streamed game has no patch archives of its own to number.
    if (InstallerIsGameStreaming())
        return InstallerStatus(SUCCESS);
    std::int32_t index = 0;
    if (!ReadDecimalNumber(value, index))
        return InstallerStatus(
            ERROR, LocalizedFormat("Invalid PatchIndex \"%s\". {ContactTechSupport}", value.c_str()));
    // The file counts from 2 and the settings from one lower: "PatchIndex 2" is stored as 1 and
    // "PatchIndex 5" as 4. A value of 1 is refused here because it would become 0, the index that
    // Universal sets.
    if (index < 2 || index > MaximumPatchIndex)
        return InstallerStatus(ERROR, LocalizedFormat("Invalid PatchIndex \"%d\". {ContactTechSupport}", index));
    settings.patchIndex = index - 1;
    return InstallerStatus(SUCCESS);
}

InstallerStatus ApplyVersionRequirement(const Reading& reading, const std::string& value, VersionReader reader,
                                        VersionCheck check)
{
    VersionParameters parameters;
    InstallerStatus status = ParseVersionParameters(value, parameters);
    if (status.IsFatal())
        return status;
    // The name may be written with the install path in front, so the prefix is taken off before
    // the check. The check precedes CompareVersion, so a name leading out of the game folder is
    // refused before any version is compared.
    if (!IsContainedPatchPath(StripInstallPathPrefix(parameters.name)))
        return InvalidPatchPathStatus(reading.line, PatchCommandFileName);
    return CompareVersion(reading.installPath, parameters, reader, check);
}

// The launcher is the quoted text, or the first word.
InstallerStatus ApplySetLauncher(const Reading& reading, const std::string& value)
{
    std::string path;
    if (!value.empty() && value[0] == '"')
    {
        const std::size_t close = value.find('"', 1);
        // Without a closing quote the rest of the line is the path. Quotes are needed for a path
        // with blanks: "My Game\Run.exe" in quotes is taken whole, while unquoted it would end
        // after My.
        path = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
    }
    else
    {
        std::size_t end = 0;
        while (end < value.size() && !IsBlank(value[end]))
            ++end;
        path = value.substr(0, end);
    }
    const std::string launcher = StripInstallPathPrefix(path);
    // The length is measured on the path as written, before the prefix is removed. An empty
    // launcher is refused too, by IsContainedPatchPath.
    if (path.size() > k_maximumLauncherPath || !IsContainedPatchPath(launcher))
        return InvalidPatchPathStatus(reading.line, PatchCommandFileName);
    reading.settings.launcher = launcher;
    return InstallerStatus(SUCCESS);
}

// The value must start with a locale code. Nothing is kept: the languages
// patched are those installed.
InstallerStatus ApplyLanguage(const std::string& value)
{
    std::size_t pos = 0;
    while (pos < value.size() && IsBlank(value[pos]))
        ++pos;
    // Counts up to four characters after the leading blanks and stops there, so "enUS" and "enUS
    // extra" pass while "enU" gives 3 and is refused. Which locale the code names is not looked
    // at.
    std::size_t length = 0;
    while (pos + length < value.size() && length < k_localeCodeLength && !IsBlank(value[pos + length]) &&
           value[pos + length] != '\0')
        ++length;
    if (length == k_localeCodeLength)
        return InstallerStatus(SUCCESS);
    return InstallerStatus(
        ERROR, LocalizedFormat("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)",
                               value.c_str()));
}

InstallerStatus ApplyProductCode(const Reading& reading, const std::string& value)
{
    if (value.size() > k_maximumProductCode)
        return InstallerStatus(ERROR, LocalizedFormat("{InvalidProductCode} {ContactTechSupport}"));
    std::string installed;
    // A code that cannot be read counts as empty, so a patch that asks for a certain product fails
    // with the mismatch message. The path and bundle name are joined as they are, without adding a
    // separator.
    if (!GetInstalledProductCode(reading.installPath + GameBundleName, installed))
        installed.clear();
    if (!EqualsIgnoringAsciiCase(value, installed))
        return InstallerStatus(ERROR, LocalizedFormat("{ProductCodesMismatch}"));
    return InstallerStatus(SUCCESS);
}

InstallerStatus ApplyStatement(const Reading& reading, std::int32_t statement, const std::string& value)
{
    PatchSettings& settings = reading.settings;
    GeneratorState& state = Generator();
    switch (statement)
    {
    case k_patchIndex:
    case k_zyrPatchIndex:
        return ApplyPatchIndex(value, settings);
    case k_fileVersionLessThan:
        return ApplyVersionRequirement(reading, value, ReadRequirementFileVersion, CheckVersionLessThan);
    case k_fileVersionEqualTo:
        return ApplyVersionRequirement(reading, value, ReadRequirementFileVersion, CheckVersionEqualTo);
    case k_fileVersionNotEqualTo:
        return ApplyVersionRequirement(reading, value, ReadRequirementFileVersion, CheckVersionNotEqualTo);
    case k_productVersionLessThan:
        return ApplyVersionRequirement(reading, value, ReadRequirementProductVersion, CheckVersionLessThan);
    case k_productVersionEqualTo:
        return ApplyVersionRequirement(reading, value, ReadRequirementProductVersion, CheckVersionEqualTo);
    case k_productVersionNotEqualTo:
        return ApplyVersionRequirement(reading, value, ReadRequirementProductVersion, CheckVersionNotEqualTo);
    case k_setLauncher:
        return ApplySetLauncher(reading, value);
    case k_language:
        return ApplyLanguage(value);
    case k_test:
        // Undoes the name that ResetSettings filled in.
        settings.shortcutName.clear();
        break;
    case k_componentPatch:
        state.componentPatch = true;
        break;
    case k_universal:
        settings.patchIndex = 0;
        settings.universal = true;
        break;
    case k_targetVersion:
        state.targetVersionText = value;
        break;
    case k_patchVersion:
        settings.patchVersion = value;
        break;
    case k_closedBetaHack:
    case k_toolsPatch:
        state.closedBetaHack = true;
        break;
    case k_ignoreBackupKrv:
        state.ignoreBackupKrv = true;
        break;
    case k_fixFonts:
        state.fixFonts = true;
        break;
    case k_component:
        settings.component = value;
        break;
    case k_componentVersionLessThan:
        // Compares against the component named so far, so the Component line must come before the
        // ComponentVersion lines that refer to it.
        return CompareVersion(reading.installPath, value, settings.component, CheckVersionLessThan);
    case k_componentVersionEqualTo:
        return CompareVersion(reading.installPath, value, settings.component, CheckVersionEqualTo);
    case k_componentVersionNotEqualTo:
        return CompareVersion(reading.installPath, value, settings.component, CheckVersionNotEqualTo);
    case k_repairlist:
        SetRepairListPath(value);
        break;
    case k_productCode:
        return ApplyProductCode(reading, value);
    case k_baseBuild:
        settings.baseBuild = value;
        break;
    case k_installBuild:
        settings.installBuild = value;
        break;
    default:
        break;
    }
    return InstallerStatus(SUCCESS);
}

// What follows the last line: the universal patch's from-version, the
// forced incremental index and the data-generation check.
InstallerStatus FinishReading(const std::string& installPath, PatchSettings& settings, InstallerStatus result)
{
    GeneratorState& state = Generator();
    if (settings.universal)
        state.fromVersionText = "Universal";
    // Raises the stored index to at least 2: "PatchIndex 2", stored as 1, becomes 2, and so does
    // the 0 of a universal patch, whose universal flag stays set.
    if (!InstallerOption(InstallerOptions::forceincremental).empty() && settings.patchIndex <= 1)
        settings.patchIndex = 2;
    // Tested after the last line because the statement that sets closedBetaHack may stand anywhere
    // in the file.
    if (InstallerIsGameStreaming() || state.closedBetaHack)
        return result;

    // A missing TargetVersion parses as the invalid version, whose first
    // part -1 fails the check; 0.0.0.0 switches it off.
    const std::int32_t generation = CountGameDataArchives(installPath);
    const VersionNumber target = VersionNumber::Parse(state.targetVersionText.c_str());
    if (target.At(0) != 0 && target.At(0) != generation)
        return ExpectedGenerationStatus(generation);
    return result;
}

} // namespace

InstallerStatus ReadPatchCommands(const std::string& installPath, PatchSettings& settings)
{
    // Done before the read, so that a command file that fails to load leaves default settings
    // instead of the caller's old values.
    ResetSettings(settings);
    Varnholt::Memory::ByteBuffer text;
    InstallerStatus result = ReadCommandFile(text);
    if (result.IsFatal())
        return result;
    result.Combine(ApplyPatchCommands(installPath, text.Data(), text.Length(), settings));
    return result;
}

InstallerStatus ApplyPatchCommands(const std::string& installPath, const void* text, std::uint32_t size,
                                   PatchSettings& settings)
{
    // Repeated here because this function can also be called directly with text already in memory.
    ResetSettings(settings);
    LineReader reader;
    reader.Begin(text, size);
    Reading reading{installPath, settings, 0};
    InstallerStatus result;
    while (!reader.IsAtEnd())
    {
        // Counted before anything is skipped, so blank and unknown lines keep the numbers in error
        // messages true to the file.
        ++reading.line;
        const std::string keyword = reader.ReadWord();
        // Read even if the keyword turns out to be unknown, so that the next round does not take
        // the rest of this line for a statement.
        const std::string value = reader.ReadLine();
        std::int32_t statement = 0;
        if (keyword.empty() || !StatementKeywords().Lookup(keyword.c_str(), statement))
            continue;
        result.Combine(ApplyStatement(reading, statement, value));
        // Warnings are gathered and reading goes on. After an error, the settings made by earlier
        // lines stay in place, so the caller must go by the status.
        if (result.GetLevel() > WARNING)
            return result;
    }
    return FinishReading(installPath, settings, result);
}

bool IsContainedPatchPath(std::string_view path)
{
    if (path.empty() || path.front() == '\\' || path.front() == '/')
        return false;
    // Refusing the colon rules out drive letters such as "C:x" as well as NTFS stream names such
    // as "a.txt:b".
    if (!IsPatchText(path) || path.find(':') != std::string_view::npos)
        return false;

    // Every component between separators must name something below.
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing separator is caught: for "a\" the second
    // round starts at 2, finds an empty component and refuses. For "Data\x.krv" the components are
    // "Data" and "x.krv", then start becomes 11, past the size of 10, and the loop ends.
    while (start <= path.size())
    {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool IsPatchText(std::string_view text)
{
    if (!Varnholt::Platform::IsValidUtf8(text.data(), text.size()))
        return false;
    // The bytes must be unsigned: as negative chars, those of non-ASCII letters would fall below
    // 0x20 and be refused. Braces are barred because they enclose the names that the installer's
    // texts replace, as in {ContactTechSupport}.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '{' || c == '}')
            return false;
    return true;
}

InstallerStatus InvalidPatchPathStatus(std::uint32_t line, const char* fileName)
{
    // The place ends the message and tells which reader refused the path; this overload supplies
    // the command file's.
    return InvalidPatchPathStatus(line, fileName, "(ReadPatchCommands)");
}

InstallerStatus InvalidPatchPathStatus(std::uint32_t line, const char* fileName, const char* place)
{
    return InstallerStatus(
        ERROR, LocalizedFormat("Invalid path on line %u of %s. {ContactTechSupport} %s", line, fileName, place));
}

// Kept in the generator state, so ResetSettings does not clear it.
void SetRepairListPath(const std::string& path) { Generator().repairListPath = path; }

} // namespace Patcher
