// How the patch file-list generator meets the installed game: it finds the
// game folder, tells the installed edition by its product code, checks the
// version requirements of the patch command file, and builds the texts the
// rest of the system shows about the patch (the title of the install log, the
// progress text of each group of files).
//
// Paths are internal ('\' separators); the install path ends in '\'. All of
// this runs on the main thread during start-up.
#pragma once

#include "InstallerStatus.h"
#include "Shared/Version/Version.h"

#include <cstdint>
#include <string>

namespace Patcher
{

// ---------------------------------------------------------------------------
// The game folder

// Finds the installed game: the bootstrap folder when it holds the game's
// bundle, else the path stored by the game's own install (the trial's while
// the game streams, else the one the product data names). On success the
// path, in internal form with a trailing '\', becomes the engine's preset
// install path; uninstallFolder becomes the folder of the path stored under
// the product data's uninstall key; and the game's streaming is started when
// the folder holds its manifest. An ERROR when nothing is found (nothing
// changes then) or when the folder's name cannot be carried by the generated
// list (not UTF-8, or holding a control character).
// The generator passes its state's uninstallFolder, which GetInstallPath
// answers.
InstallerStatus FindGameFolder(std::string& installPath, std::string& uninstallFolder);

// A copy of the uninstall folder FindGameFolder found.
std::string GetInstallPath();

// The conditions of this game; there are none to add.
void UpdateSpecificConditions();

// ---------------------------------------------------------------------------
// Product codes

// The four-letter code of the edition installed at path (a bundle or an
// executable): false, code unchanged, when nothing is there; else
// ProductCodeFromKnownExecutable, then ProductCodeFromBundleInfo.
bool GetInstalledProductCode(const std::string& path, std::string& code);
// The code of the known-executable row whose name is the path's last
// '/'-component (ignoring case) and whose version pattern the file's version
// matches. A path in internal form is one name as a whole, so it never
// matches.
bool ProductCodeFromKnownExecutable(const std::string& path, std::string& code);
// The text between the first '(' and the next ')' of the bundle's
// "CFBundleGetInfoString"; refused (code empty) when it holds a digit, so a
// version in parentheses is no code.
bool ProductCodeFromBundleInfo(const std::string& path, std::string& code);

// ---------------------------------------------------------------------------
// Version requirements

// The longest name of a requirement, and of one version field, in bytes.
inline constexpr std::size_t k_maximumRequirementName = 255;
inline constexpr std::size_t k_maximumVersionField = 31;

// A requirement's parameters: a name (first word, or quoted), then the
// expected version and a mask, each "a.b.c.d". Each field is a decimal
// number, or hexadecimal after "0x"; a field with a leading zero is still
// decimal.
struct VersionParameters
{
    std::string name;
    std::uint32_t expected[4] = {};
    std::uint32_t mask[4] = {};
};

// The "Unrecognized version parameters" ERROR for anything that is not the
// form above: fewer parts, a part that is no number within 32 bits, a name
// or field too long (never cut). Text after the mask is ignored.
InstallerStatus ParseVersionParameters(const std::string& text, VersionParameters& parameters);

// The name with a leading "$(InstallPath)\" taken off.
std::string StripInstallPathPrefix(const std::string& name);

using VersionReader = bool (*)(const char* path, Version::VersionNumber& version);
using VersionCheck = InstallerStatus (*)(const std::string& name, const Version::VersionNumber& installed,
                                         const Version::VersionNumber& expected);

// The readers of the file and product requirements.
bool ReadRequirementFileVersion(const char* path, Version::VersionNumber& version);
bool ReadRequirementProductVersion(const char* path, Version::VersionNumber& version);

// Reads the version of install path + name, keeps only the mask's bits of
// it, records it as the generator's from-version text (also when the check
// then fails) and returns the check's answer. An ERROR naming the path when
// the version cannot be read.
InstallerStatus CompareVersion(const std::string& installPath, const VersionParameters& parameters,
                               VersionReader reader, VersionCheck check);
InstallerStatus CompareVersion(const std::string& installPath, const std::string& parameters,
                               VersionReader reader, VersionCheck check);
// The requirement on a component: its two versions must parse, and then it
// always fails, since the installed version of a component cannot be read
// here.
InstallerStatus CompareVersion(const std::string& installPath, const std::string& parameters,
                               const std::string& component, VersionCheck check);

// SUCCESS when the installed version is older than the expected one.
InstallerStatus CheckVersionLessThan(const std::string& name, const Version::VersionNumber& installed,
                                     const Version::VersionNumber& expected);
InstallerStatus CheckVersionEqualTo(const std::string& name, const Version::VersionNumber& installed,
                                    const Version::VersionNumber& expected);
InstallerStatus CheckVersionNotEqualTo(const std::string& name, const Version::VersionNumber& installed,
                                       const Version::VersionNumber& expected);

// ---------------------------------------------------------------------------
// Texts

// The install log's title: the product name, then the from- and target
// version texts in spans. The versions are HTML-escaped; a '%' in the name
// stays as it is.
std::string FormatPatchTitle();

// The progress text for a group of files of one extension: false, text
// unchanged, when the extension equals the remembered one (ignoring case);
// else remembered becomes the extension and text says what is installed
// into which file, XML-escaped.
bool DescribeInstallStep(const std::string& extension, std::string& remembered, const std::string& target,
                         std::string& text);

// ---------------------------------------------------------------------------
// Small readers shared with the command file

// A decimal number as the C library's atoi reads it (leading blanks, a sign,
// digits, anything after ignored; no digits read as 0), except that a value
// outside the signed 32-bit range is refused.
bool ReadDecimalNumber(const std::string& text, std::int32_t& value);

// The two texts are equal ignoring ASCII letter case.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b);

} // namespace Patcher
