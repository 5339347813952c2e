// Feeds arbitrary registrations and queries to a fresh conflict manager
// model. The input is a list of records: a kind byte, a pass byte (passes 1
// to 3), a length byte and that many path bytes, joined to a temporary
// install folder holding a few files, folders and a link to a folder
// outside. No input may reach an assertion; afterwards every key is in
// normal form, and every object that some pass changes lies inside the
// install folder (queries may register paths anywhere: inputs are read from
// anywhere, but never changed there).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ConflictManager.h"
#include "InstallerState.h"
#include "StringUtilities.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string MakeFixture()
{
    char cwd[PATH_MAX];
    std::string base = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/tmp") + "/conflict-fuzz-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
        std::abort();
    const std::string install = base + "/Game";
    ::mkdir(install.c_str(), 0755);
    ::mkdir((install + "/Data").c_str(), 0755);
    ::mkdir((install + "/Data/Sub").c_str(), 0755);
    ::mkdir((base + "/Outside").c_str(), 0755);
    std::ofstream(install + "/Game.exe") << "exe";
    std::ofstream(install + "/Data/a.bin") << "a";
    std::ofstream(install + "/Data/Sub/b.bin") << "b";
    std::ofstream(base + "/Outside/precious") << "keep";
    [[maybe_unused]] int linked = ::symlink((base + "/Outside").c_str(), (install + "/Data/Away").c_str());
    return install;
}

bool IsNormalKey(const std::string& key)
{
    if (key.empty())
        return true;
    if (key[0] != '\\' || key.back() == '\\' || key.find('/') != std::string::npos)
        return false;
    std::size_t position = 1;
    while (position <= key.size())
    {
        std::size_t end = key.find('\\', position);
        if (end == std::string::npos)
            end = key.size();
        const std::string component = key.substr(position, end - position);
        if (component.empty() || component == "." || component == "..")
            return false;
        position = end + 1;
    }
    return true;
}

bool IsInside(const std::string& key, const std::string& folder)
{
    // The model compares ignoring case; the fixture's own names are what
    // the checks below need, so a byte comparison of lower-cased texts.
    const std::string lowerKey = ToUpperCase(key);
    const std::string lowerFolder = ToUpperCase(folder);
    return lowerKey == lowerFolder || lowerKey.rfind(lowerFolder + "\\", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string s_install = MakeFixture();
    static const std::string s_installKey = ToBackslashPath(s_install);
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.SetString(k_installPath, s_install + "/");

    std::size_t at = 0;
    while (at + 3 <= size)
    {
        const std::uint8_t kind = data[at] % 11;
        const std::int32_t pass = 1 + data[at + 1] % 3;
        const std::size_t length = data[at + 2];
        at += 3;
        const std::size_t taken = length < size - at ? length : size - at;
        const std::string path = s_installKey + "\\" + std::string(reinterpret_cast<const char*>(data + at), taken);
        at += taken;
        bool empty = false;
        switch (kind)
        {
        case 0:
            g_conflictManager.AddFileOrWarn(pass, path, g_normalUninstallInfo, g_replaceConflictResolution, false);
            break;
        case 1:
            g_conflictManager.AddFolderOrWarn(pass, path, g_normalUninstallInfo, g_replaceConflictResolution, true);
            break;
        case 2:
            g_conflictManager.DeleteFile(pass, path);
            break;
        case 3:
            g_conflictManager.DeleteFolder(pass, path);
            break;
        case 4:
            g_conflictManager.AddFolderOrWarn(pass, path, g_normalUninstallInfo, g_warnConflictResolution, false);
            break;
        case 5:
            g_conflictManager.GetWorkingPath(pass, path);
            break;
        case 6:
            g_conflictManager.GetWorkingPathBeforePass(pass, path);
            break;
        case 7:
            g_conflictManager.GetObjectTypeAfterPass(pass, path);
            g_conflictManager.GetObjectTypeBeforePass(pass, path);
            break;
        case 8:
            g_conflictManager.IsFolderEmpty(pass, path, &empty);
            break;
        case 9:
            g_conflictManager.IsChangedInLaterPass(pass, path);
            g_conflictManager.IsCreatedFileInPass(pass, path);
            break;
        default:
            g_conflictManager.WithdrawOutput(pass, path, path);
            break;
        }
    }

    for (const auto& [key, object] : g_conflictManager.Objects())
    {
        Check(IsNormalKey(key));
        Check(!object.pass.empty());
        bool changed = false;
        for (const PassEntry& entry : object.pass)
        {
            Check(entry.state >= nothingIsHere && entry.state <= folderIsHere);
            changed = changed || !(entry.state == nothingIsHere || entry.state == fileIsHere || entry.state == folderIsHere);
        }
        if (changed)
            Check(IsInside(key, s_installKey) || IsInside(s_installKey, key));
    }
    return 0;
}
