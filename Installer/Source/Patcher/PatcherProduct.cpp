#include "Patcher/PatcherProduct.h"

#include "FileUtilities.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "Platform/AliasRecord.h"
#include "Platform/Bundle.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"

#include <cstring>
#include <limits>

namespace Patcher
{

using Version::VersionNumber;

namespace
{

// The prefix by which the command file names the game folder.
constexpr const char k_installPathPrefix[] = "$(InstallPath)\\";
constexpr std::size_t k_installPathPrefixLength = sizeof(k_installPathPrefix) - 1;

// The registry flags of the machine root, where the game's install stores
// its paths unless the product data says otherwise.
constexpr std::uint32_t k_machineRootFlags = 4;
// The trial's stored path lives in the current user's root.
constexpr std::uint32_t k_trialRootFlags = 1;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// ---------------------------------------------------------------------------
// The game folder

// The generated list is UTF-8 XML and cannot carry control bytes, so a
// folder name with either fault cannot be patched.
bool CanCarryPath(const std::string& path)
{
    for (unsigned char c : path)
        if (IsControlByte(c))
            return false;
    return Varnholt::Platform::IsValidUtf8(path.data(), path.size());
}

// The path for a message: bytes that would break the message's own text
// (control bytes, anything from 0x80 up in a name that is not UTF-8) are
// written as "\xNN".
std::string DescribeRawPath(const std::string& path)
{
    const bool utf8 = Varnholt::Platform::IsValidUtf8(path.data(), path.size());
    std::string shown;
    for (unsigned char c : path)
    {
        if (IsControlByte(c) || (!utf8 && c >= 0x80))
            shown += FormatString("\\x%02X", c);
        else
            shown += char(c);
    }
    return shown;
}

// The flags of the stored install path: the product data's flags text as a
// decimal number, or the machine root when the text is empty. False for a
// number out of range.
bool InstallRegistryFlags(std::uint32_t& flags)
{
    const std::string text = InstallerProductData.Substitute("{BaseInstallRegistryFlags}");
    if (text.empty())
    {
        flags = k_machineRootFlags;
        return true;
    }
    std::int32_t value = 0;
    if (!ReadDecimalNumber(text, value))
        return false;
    flags = std::uint32_t(value);
    return true;
}

// Where the game's own install stored its folder; "" when nothing is
// stored or the stored path names nothing.
std::string ReadStoredGameFolder()
{
    if (InstallerIsGameStreaming())
        return ReadStoredPath(TrialProductName, "InstallPath", k_trialRootFlags);
    std::uint32_t flags = 0;
    if (!InstallRegistryFlags(flags))
        return std::string();
    const std::string keyAndValue = InstallerProductData.Substitute("{BaseInstallRegistryKey}");
    return ReadStoredPathFromKeySpec(keyAndValue.c_str(), flags);
}

std::string ReadUninstallFolder()
{
    const std::string keyAndValue = InstallerProductData.Substitute("{BaseUninstallRegistryKey}");
    std::string path = ReadStoredPathFromKeySpec(keyAndValue.c_str(), k_machineRootFlags);
    if (!path.empty())
        path = GetFolderPart(path);
    return path;
}

// ---------------------------------------------------------------------------
// Version parameters

void SkipBlanks(const std::string& text, std::size_t& pos)
{
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field is the whole number: decimal digits, or "0x" and hexadecimal
// digits, within 32 bits. Blanks before it are allowed, as the C library's
// conversion skips them.
bool ParseVersionField(const std::string& field, std::uint32_t& value)
{
    std::size_t pos = 0;
    SkipBlanks(field, pos);
    std::uint32_t base = 10;
    if (field.size() - pos > 2 && field[pos] == '0' && (field[pos + 1] == 'x' || field[pos + 1] == 'X'))
    {
        base = 16;
        pos += 2;
    }
    if (pos == field.size())
        return false;
    std::uint64_t number = 0;
    for (; pos < field.size(); ++pos)
    {
        const int digit = HexDigitValue(field[pos]);
        if (digit < 0 || std::uint32_t(digit) >= base)
            return false;
        number = number * base + std::uint32_t(digit);
        if (number > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    value = std::uint32_t(number);
    return true;
}

// One of the first three fields of a version: up to the next '.', which is
// taken too.
bool ReadDottedField(const std::string& text, std::size_t& pos, std::uint32_t& value)
{
    const std::size_t end = text.find('.', pos);
    if (end == std::string::npos || end == pos || end - pos > k_maximumVersionField)
        return false;
    if (!ParseVersionField(text.substr(pos, end - pos), value))
        return false;
    pos = end + 1;
    return true;
}

// The last field of a version: the next word.
bool ReadLastField(const std::string& text, std::size_t& pos, std::uint32_t& value)
{
    SkipBlanks(text, pos);
    const std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]))
        ++pos;
    if (pos == start || pos - start > k_maximumVersionField)
        return false;
    return ParseVersionField(text.substr(start, pos - start), value);
}

bool ReadVersionFields(const std::string& text, std::size_t& pos, std::uint32_t fields[4])
{
    SkipBlanks(text, pos);
    return ReadDottedField(text, pos, fields[0]) && ReadDottedField(text, pos, fields[1]) &&
           ReadDottedField(text, pos, fields[2]) && ReadLastField(text, pos, fields[3]);
}

bool ReadRequirementName(const std::string& text, std::size_t& pos, std::string& name)
{
    if (!text.empty() && text[0] == '"')
    {
        const std::size_t close = text.find('"', 1);
        if (close == std::string::npos || close - 1 > k_maximumRequirementName)
            return false;
        name = text.substr(1, close - 1);
        pos = close + 1;
        return true;
    }
    SkipBlanks(text, pos);
    const std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]))
        ++pos;
    if (pos == start || pos - start > k_maximumRequirementName)
        return false;
    name = text.substr(start, pos - start);
    return true;
}

InstallerStatus UnrecognizedParameters(const std::string& text)
{
    return InstallerStatus(ERROR, LocalizedFormat("Unrecognized version parameters: \"%s\". {ContactTechSupport}",
                                                  text.c_str()));
}

InstallerStatus ErrorReading(const std::string& path)
{
    return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                  ToSlashPath(path).c_str()));
}

VersionNumber ToVersion(const std::uint32_t fields[4])
{
    return VersionNumber(std::int32_t(fields[0]), std::int32_t(fields[1]), std::int32_t(fields[2]),
                         std::int32_t(fields[3]));
}

// The file name of an internal or '/' path.
std::string FileNameOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// The localised meaning of an extension as plain text: the table's text of
// its symbol, else of "UnknownExtension", else the missing-symbol form.
std::string MeaningOfExtension(const std::string& extension)
{
    const std::string symbol = "MeaningOfExtension" + ToUpperCase(extension);
    if (const std::string* meaning = InstallerLocalization.Find(symbol.c_str()))
        return *meaning;
    if (const std::string* unknown = InstallerLocalization.Find("UnknownExtension"))
        return *unknown;
    return InstallerLocalization.UnmappedSymbolSubstitution("UnknownExtension");
}

} // namespace

// ---------------------------------------------------------------------------
// The game folder

InstallerStatus FindGameFolder(std::string& installPath, std::string& uninstallFolder)
{
    std::string found = InstallerGetBootstrapPath();
    const std::string bundle = found + GameBundleName;
    // An empty bootstrap folder would make the bundle's name relative to
    // the working directory.
    if (found.empty() || Varnholt::File::Exists(bundle.c_str()) == Varnholt::File::missing)
        found = ReadStoredGameFolder();

    if (found.empty())
        return InstallerStatus(ERROR, LocalizedFormat("{File%sNotFound} {ContactTechSupport}", GameBundleName));
    if (!CanCarryPath(found))
        return InstallerStatus(
            ERROR, FormatLocalized("The game folder \"%s\" cannot be patched: its name is not UTF-8 or holds a "
                                   "control character. {ContactTechSupport} (FindGameFolder)",
                                   DescribeRawPath(ToSlashPath(found)).c_str()));

    installPath = EnsureTrailingChar(ToBackslashPath(found), '\\');
    InstallerSetInstallPath(installPath.c_str());
    uninstallFolder = ReadUninstallFolder();

    const std::string manifest = installPath + GameStreamingManifestName;
    if (Varnholt::File::Exists(manifest.c_str()) != Varnholt::File::missing)
        InstallerInitializeGameStreaming(manifest.c_str());
    return InstallerStatus(SUCCESS);
}

std::string GetInstallPath() { return Generator().uninstallFolder; }

void UpdateSpecificConditions() {}

// ---------------------------------------------------------------------------
// Product codes

bool GetInstalledProductCode(const std::string& path, std::string& code)
{
    if (Varnholt::File::Exists(path.c_str()) == Varnholt::File::missing)
        return false;
    return ProductCodeFromKnownExecutable(path, code) || ProductCodeFromBundleInfo(path, code);
}

bool ProductCodeFromKnownExecutable(const std::string& path, std::string& code)
{
    code.clear();
    const std::size_t slash = path.rfind('/');
    const std::string name = (slash != std::string::npos && slash + 1 < path.size()) ? path.substr(slash + 1) : path;
    if (name.empty())
        return false;

    // Read once, on the first row of the name: most rows share it.
    VersionNumber version = Version::k_invalidVersion;
    for (const KnownExecutable& row : KnownExecutableTable)
    {
        if (!EqualsIgnoringAsciiCase(row.name, name))
            continue;
        if (!version.IsValid())
            VersionNumber::ReadFromFile(path.c_str(), &version);
        if (ApplyVersionPattern(row.pattern, version).IsEqual(version))
        {
            code = row.productCode;
            return true;
        }
    }
    return false;
}

bool ProductCodeFromBundleInfo(const std::string& path, std::string& code)
{
    code.clear();
    Varnholt::Platform::PlistStrings info;
    if (!Version::ReadBundleInfoDictionary(ToSlashPath(path).c_str(), info))
        return false;
    const auto infoString = info.find("CFBundleGetInfoString");
    if (infoString == info.end())
        return false;
    const std::string& text = infoString->second;
    const std::size_t open = text.find('(');
    if (open == std::string::npos)
        return false;
    const std::size_t close = text.find(')', open + 1);
    if (close == std::string::npos)
        return false;
    const std::string inside = text.substr(open + 1, close - open - 1);
    for (char c : inside)
        if (c >= '0' && c <= '9')
            return false;
    code = inside;
    return !code.empty();
}

// ---------------------------------------------------------------------------
// Version requirements

InstallerStatus ParseVersionParameters(const std::string& text, VersionParameters& parameters)
{
    std::size_t pos = 0;
    VersionParameters read;
    if (!ReadRequirementName(text, pos, read.name) || !ReadVersionFields(text, pos, read.expected) ||
        !ReadVersionFields(text, pos, read.mask))
        return UnrecognizedParameters(text);
    parameters = read;
    return InstallerStatus(SUCCESS);
}

std::string StripInstallPathPrefix(const std::string& name)
{
    if (name.compare(0, k_installPathPrefixLength, k_installPathPrefix) == 0)
        return name.substr(k_installPathPrefixLength);
    return name;
}

bool ReadRequirementFileVersion(const char* path, VersionNumber& version)
{
    return Version::ReadFileVersion(path, &version);
}

bool ReadRequirementProductVersion(const char* path, VersionNumber& version)
{
    return Version::ReadProductVersion(path, version);
}

InstallerStatus CompareVersion(const std::string& installPath, const VersionParameters& parameters,
                               VersionReader reader, VersionCheck check)
{
    const std::string name = StripInstallPathPrefix(parameters.name);
    const std::string path = EnsureTrailingChar(installPath, '\\') + name;
    VersionNumber read;
    if (!reader(path.c_str(), read))
        return ErrorReading(path);

    // Only the installed version is masked: the expected one is written as
    // the patch wants it.
    std::uint32_t masked[4];
    for (std::int32_t i = 0; i < 4; ++i)
        masked[i] = std::uint32_t(read.At(i)) & parameters.mask[i];
    const VersionNumber installed = ToVersion(masked);
    Generator().fromVersionText = FormatString("%d.%d.%d.%d", installed.At(0), installed.At(1), installed.At(2),
                                               installed.At(3));
    return check(name, installed, ToVersion(parameters.expected));
}

InstallerStatus CompareVersion(const std::string& installPath, const std::string& parameters,
                               VersionReader reader, VersionCheck check)
{
    VersionParameters parsed;
    InstallerStatus status = ParseVersionParameters(parameters, parsed);
    if (status.IsFatal())
        return status;
    return CompareVersion(installPath, parsed, reader, check);
}

InstallerStatus CompareVersion(const std::string& installPath, const std::string& parameters,
                               const std::string& /*component*/, VersionCheck /*check*/)
{
    std::size_t pos = 0;
    std::uint32_t first[4];
    std::uint32_t second[4];
    if (!ReadVersionFields(parameters, pos, first) || !ReadVersionFields(parameters, pos, second))
        return UnrecognizedParameters(parameters);
    return ErrorReading(installPath);
}

InstallerStatus CheckVersionLessThan(const std::string& name, const VersionNumber& installed,
                                     const VersionNumber& expected)
{
    if (installed.Compare(expected) < 0)
        return InstallerStatus(SUCCESS);
    return InstallerStatus(
        ERROR, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name.c_str(),
                               expected.At(0), expected.At(1), expected.At(2), expected.At(3), installed.At(0),
                               installed.At(1), installed.At(2), installed.At(3)));
}

InstallerStatus CheckVersionEqualTo(const std::string& name, const VersionNumber& installed,
                                    const VersionNumber& expected)
{
    const std::int32_t order = installed.Compare(expected);
    if (order == 0)
        return InstallerStatus(SUCCESS);
    if (order < 0)
        return InstallerStatus(
            ERROR, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}", name.c_str(),
                                   expected.At(0), expected.At(1), expected.At(2), expected.At(3), installed.At(0),
                                   installed.At(1), installed.At(2), installed.At(3)));
    return InstallerStatus(
        ERROR, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}", name.c_str(),
                               expected.At(0), expected.At(1), expected.At(2), expected.At(3), installed.At(0),
                               installed.At(1), installed.At(2), installed.At(3)));
}

InstallerStatus CheckVersionNotEqualTo(const std::string& name, const VersionNumber& installed,
                                       const VersionNumber& expected)
{
    if (installed.Compare(expected) != 0)
        return InstallerStatus(SUCCESS);
    return InstallerStatus(ERROR, LocalizedFormat("{%sNotExpectingVersion%d.%d.%d.%d}", name.c_str(),
                                                  installed.At(0), installed.At(1), installed.At(2),
                                                  installed.At(3)));
}

// ---------------------------------------------------------------------------
// Texts

std::string FormatPatchTitle()
{
    // Built by joining, not by formatting: the product name may hold '%'.
    // The version texts come from the patch and the installed game, and the
    // title goes into an HTML page.
    const GeneratorState& state = Generator();
    return InstallerProductData.Substitute("{ProductName}") + " (<span class=\"ver\">" +
           XMLEscape(state.fromVersionText) + "</span> - <span class=\"ver\">" + XMLEscape(state.targetVersionText) +
           "</span>)";
}

bool DescribeInstallStep(const std::string& extension, std::string& remembered, const std::string& target,
                         std::string& text)
{
    if (EqualsIgnoringAsciiCase(extension, remembered))
        return false;
    remembered = extension;
    // The meaning is an argument, never a format: a '%' in it stays.
    const std::string meaning = MeaningOfExtension(extension);
    text = XMLEscape(LocalizedFormat("{Installing%sInto%s}", meaning.c_str(), FileNameOf(target).c_str()));
    return true;
}

// ---------------------------------------------------------------------------
// Small readers

bool ReadDecimalNumber(const std::string& text, std::int32_t& value)
{
    std::size_t pos = 0;
    SkipBlanks(text, pos);
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    // One past the largest magnitude keeps INT32_MIN readable.
    const std::int64_t limit = negative ? std::int64_t(1) << 31 : (std::int64_t(1) << 31) - 1;
    std::int64_t number = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    {
        number = number * 10 + (text[pos] - '0');
        if (number > limit)
            return false;
    }
    value = std::int32_t(negative ? -number : number);
    return true;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ToUpperCase(a) == ToUpperCase(b);
}

} // namespace Patcher
