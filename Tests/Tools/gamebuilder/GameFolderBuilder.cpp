/*
 * Lays out a game installation in a temporary folder. The constructor does the whole default
 * layout: the generation picks the shared archives, then each locale adds its own, with higher
 * expansion levels adding to the lower ones. Each of these files passes through AddDataArchive,
 * which makes either an empty file or a small real archive, and both routes record the relative
 * path in m_dataFiles. The other writers work on the finished folder, so a test can add or replace
 * files after construction.
 */
#include "gamebuilder/GameFolderBuilder.h"

#include "Patcher/ZyrPatcherProduct.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace VarnholtTest
{

namespace
{

// The size of each font member of a fonts archive.
constexpr std::uint32_t k_fontMemberSize = 64;

// A name without '/' comes back whole, because npos + 1 wraps to 0.
std::string FileNameOf(const std::string& relative) { return relative.substr(relative.find_last_of('/') + 1); }

// Generation 1 is matched by its full path, the locale archives by the start of their file name.
// "Data/enUS/locale-enUS.KRV" matches, while "Data/enUS/expansion-locale-enUS.KRV" does not, since
// "locale-" must stand at position 0.
bool IsFontsArchive(const std::string& relative)
{
    const std::string name = FileNameOf(relative);
    return relative == "Data/fonts.KRV" || name.rfind("locale-", 0) == 0;
}

} // namespace

GameFolder::GameFolder(const GameFolderOptions& options) : m_realArchives(options.realArchives)
{
    m_game = m_root / "Games/Zyrhold";
    m_dataParent = options.dataOneLevelUp ? m_root / "Games" : m_game;
    // AddPatcherFile and AddStreamingManifest make no folders themselves and rely on the game
    // folder existing from here on.
    MakeFolders(m_game + "/Zyrhold.app");
    AddGenerationFiles(options);
    // Generation 1 ignores the locales option, even though its default names one.
    if (options.generation >= 2) {
        for (const std::string& locale : options.locales) AddLocaleFiles(options, locale);
    }
}

std::string GameFolder::InstallPath() const
{
    std::string path = m_game + "/";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Adds to the list without looking for an earlier entry, so adding the same path twice lists it
// twice. WriteDataArchive does look.
void GameFolder::AddDataFile(const std::string& relative) const
{
    std::string path = m_dataParent + "/" + relative;
    MakeFolders(path.substr(0, path.find_last_of('/')));
    WriteFile(path, "");
    m_dataFiles.push_back(relative);
}

bool GameFolder::WriteDataArchive(const std::string& relative, const PatchArchiveBuilder& members) const
{
    const std::string path = m_dataParent + "/" + relative;
    MakeFolders(path.substr(0, path.find_last_of('/')));
    // The path is recorded before the write, so it stays listed even when the write fails.
    // Replacing an archive keeps its first position in the list.
    if (std::find(m_dataFiles.begin(), m_dataFiles.end(), relative) == m_dataFiles.end())
        m_dataFiles.push_back(relative);
    return members.Write(path);
}

// Numbers below 2 give the unnumbered name. ("base", 3) gives "Data/patch-3.KRV" and ("enUS", 2)
// gives "Data/enUS/patch-enUS-2.KRV".
std::string GameFolder::InstalledPatchArchiveName(const std::string& locale, int number)
{
    std::string suffix;
    if (number > 1) {
        suffix.append("-");
        suffix.append(std::to_string(number));
    }
    suffix.append(".KRV");
    if (locale == "base")
        return "Data/patch" + suffix;
    return "Data/" + locale + "/patch-" + locale + suffix;
}

bool GameFolder::WriteInstalledPatchArchive(const std::string& locale, int number,
                                            const PatchArchiveBuilder& members) const
{
    return WriteDataArchive(InstalledPatchArchiveName(locale, number), members);
}

// Static, so a test can take the default members, add its own and pass the result to
// WriteDataArchive to replace an archive without losing what it held.
PatchArchiveBuilder GameFolder::DefaultArchiveMembers(const std::string& relative)
{
    PatchArchiveBuilder members;
    members.AddText(FileNameOf(relative) + ".txt", relative);
    if (IsFontsArchive(relative))
        for (const char* font : Patcher::FontMemberTable)
            members.AddMember(font, k_fontMemberSize);
    return members;
}

void GameFolder::AddDataArchive(const std::string& relative)
{
    if (!m_realArchives) {
        AddDataFile(relative);
        return;
    }
    // The constructor has no result to return, so a failed write is reported as a non-fatal test
    // failure and the remaining files are still made.
    if (!WriteDataArchive(relative, DefaultArchiveMembers(relative))) ADD_FAILURE() << "cannot write " << relative;
}

// Values go into the XML unescaped, so they must already be valid XML text. With all three empty,
// the document still has an empty dict.
void GameFolder::WriteBundleInfo(const BundleInfo& info) const
{
    std::string entries;
    auto add = [&entries](const char* key, const std::string& value) {
        if (!value.empty()) entries += std::string("  <key>") + key + "</key>\n  <string>" + value + "</string>\n";
    };
    add("VarnholtFileVersion", info.fileVersion);
    add("CFBundleVersion", info.bundleVersion);
    add("CFBundleGetInfoString", info.getInfoString);
    WriteBundleDocument("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
                        "</dict>\n</plist>\n");
}

void GameFolder::WriteBundleDocument(const std::string& document) const
{
    MakeFolders(BundlePath() + "/Contents");
    WriteFile(BundlePath() + "/Contents/Info.plist", document);
}

std::string GameFolder::AddPatcherFile() const
{
    const std::string path = m_game + "/ZyrPatcher";
    WriteFile(path, "");
    return path;
}

void GameFolder::AddStreamingManifest() const { WriteFile(m_game + "/Zyr.mfil", ""); }

void GameFolder::AddGenerationFiles(const GameFolderOptions& options)
{
    if (options.generation == 1) {
        for (const char* name : {"structure", "texture", "terrain", "sound", "model", "misc", "fonts", "interface",
                                 "speech", "tables"}) {
            AddDataArchive(std::string("Data/") + name + ".KRV");
        }
        // Generation 1 has no locale archives, so this one stands in the shared folder where later
        // generations use per-locale expansion archives.
        if (options.expansionLevel >= 1) AddDataArchive("Data/expansionloc.KRV");
    } else {
        AddDataArchive("Data/common.KRV");
        if (options.generation >= 3) AddDataArchive("Data/common-2.KRV");
    }
    if (options.expansionLevel >= 1) AddDataArchive("Data/expansion.KRV");
    if (options.expansionLevel >= 2) {
        AddDataArchive("Data/norvakel.KRV");
        AddDataArchive("Data/alternate.KRV");
    }
}

// One locale gets two archives at expansion level 0, four at level 1 and six at level 2.
void GameFolder::AddLocaleFiles(const GameFolderOptions& options, const std::string& locale)
{
    const std::string folder = "Data/" + locale + "/";
    AddDataArchive(folder + "locale-" + locale + ".KRV");
    AddDataArchive(folder + "speech-" + locale + ".KRV");
    if (options.expansionLevel >= 1) {
        AddDataArchive(folder + "expansion-locale-" + locale + ".KRV");
        AddDataArchive(folder + "expansion-speech-" + locale + ".KRV");
    }
    if (options.expansionLevel >= 2) {
        AddDataArchive(folder + "norvakel-locale-" + locale + ".KRV");
        AddDataArchive(folder + "norvakel-speech-" + locale + ".KRV");
    }
}

} // namespace VarnholtTest
