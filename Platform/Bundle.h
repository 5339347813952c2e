// Application bundles on Linux.
//
// An application is a folder "<Name>.app" holding "Contents/MacOS/<executable>",
// "Contents/Resources/" and "Contents/Info.plist". The running program finds
// its bundle from /proc/self/exe; an executable that is not inside
// "Contents/MacOS" counts as its own folder (development builds).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Varnholt::Platform {

// The running program's executable path from /proc/self/exe, with the
// " (deleted)" suffix that the kernel adds after the file was replaced
// removed. False when the link cannot be read.
bool GetExecutablePath(std::string& path);

// The bundle that holds an executable: "<X>.app" when the executable sits in
// "<X>.app/Contents/MacOS/", otherwise the executable's own folder (without a
// trailing separator).
std::string BundlePathForExecutable(const std::string& executable);

// The main bundle's path (no trailing separator). False when the executable
// cannot be found.
bool GetMainBundlePath(std::string& path);

// The resource folder of a bundle, ending with '/': "<X>.app/Contents/Resources/"
// for a bundle, the folder itself for a development build (an executable
// outside a bundle counts as its own folder).
std::string BundleResourcesFolder(const std::string& bundle);

// The main bundle's resource folder. False when the bundle cannot be found.
bool GetMainBundleResourcesFolder(std::string& path);

// The folder of the settings shipped with the program, ending with '/':
// "<X>.app/Contents/Resources/Data/Settings/" for a bundle, else
// "Data/Settings/" in the folder that holds the executable's folder (a
// development build: the build folder). It depends on the bundle only, never
// on a base path or the working directory, which start-up changes, and never
// on the game folder a shipped bundle sits in.
std::string SettingsFolderForBundle(const std::string& bundle);
// The same for the main bundle. False when the bundle cannot be found.
bool GetSettingsFolder(std::string& folder);
// Test support: makes GetMainBundlePath answer the given path (null or ""
// restores the real lookup). Lets tests place the application folder, and so
// the logs and the assertion log, in a temporary folder.
void SetMainBundlePathOverride(const char* path);

// The "<X>.app" folder that contains a path, or "" when none does. Used to
// decide which bundle a running executable belongs to.
std::string EnclosingBundle(const std::string& path);

// The executable to run for a bundle: "Contents/MacOS/" + the CFBundleExecutable
// of "Contents/Info.plist", else the bundle's name without ".app". For a path
// that is not a bundle folder, the path itself. "" when the result is not an
// executable regular file.
std::string BundleExecutable(const std::string& bundleOrProgram);

// The string values of the top-level dictionary of an XML property list
// ("<plist><dict><key>K</key><string>V</string>...</dict></plist>"), by key.
// Values of other types (integer, array, dict ...) are left out, so their keys
// count as absent; a key given twice keeps its first value.
using PlistStrings = std::map<std::string, std::string>;

// Documents larger than this are not property lists of a bundle and are
// refused; so is one whose entities would make its text larger.
constexpr std::size_t k_maximumPlistSize = std::size_t(1) << 20;

// Reads the top-level string values of a document in memory. False, with
// values empty, when the document is too large or does not parse as XML (a
// binary property list does not).
bool ParseInfoPlistStrings(const void* data, std::size_t size, PlistStrings& values);

// The same for a file. False, with values empty, when the file cannot be read.
bool ReadInfoPlistStrings(const std::string& plistPath, PlistStrings& values);

// One string value of a top-level key. False when the file cannot be read or
// parsed, or the key is absent or not a string.
bool ReadInfoPlistString(const std::string& plistPath, const char* key, std::string& value);

}  // namespace Varnholt::Platform
