#include "Support/GameFolderBuilder.h"

namespace VarnholtTest
{

GameFolder::GameFolder(const GameFolderOptions& options)
{
    m_game = m_root / "Games/Zyrhold";
    // With dataOneLevelUp the files land in Games/Data, beside the game folder, not in
    // Games/Zyrhold/Data. This must be set before the first AddDataFile, which builds its paths on
    // it.
    m_dataParent = options.dataOneLevelUp ? m_root / "Games" : m_game;
    MakeFolders(m_game + "/Zyrhold.app");
    AddGenerationFiles(options);
    // Generation 1 ignores options.locales.
    if (options.generation >= 2) {
        for (const std::string& locale : options.locales) AddLocaleFiles(options, locale);
    }
}

std::string GameFolder::InstallPath() const
{
    // The final separator is added before the conversion so that it is turned too:
    // ".../Games/Zyrhold" ends as "...\Games\Zyrhold\".
    std::string path = m_game + "/";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

void GameFolder::AddDataFile(const std::string& relative) const
{
    std::string path = m_dataParent + "/" + relative;
    MakeFolders(path.substr(0, path.find_last_of('/')));
    WriteFile(path, "");
    m_dataFiles.push_back(relative);
}

void GameFolder::WriteBundleInfo(const BundleInfo& info) const
{
    std::string entries;
    auto add = [&entries](const char* key, const std::string& value) {
        // An empty value leaves out the key as well, so a test can produce a bundle that lacks it.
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
            AddDataFile(std::string("Data/") + name + ".KRV");
        }
        if (options.expansionLevel >= 1) AddDataFile("Data/expansionloc.KRV");
    } else {
        AddDataFile("Data/common.KRV");
        if (options.generation >= 3) AddDataFile("Data/common-2.KRV");
    }
    // Levels add up: generation 3 at level 2 gets common, common-2, expansion, norvakel and
    // alternate.
    if (options.expansionLevel >= 1) AddDataFile("Data/expansion.KRV");
    if (options.expansionLevel >= 2) {
        AddDataFile("Data/norvakel.KRV");
        AddDataFile("Data/alternate.KRV");
    }
}

void GameFolder::AddLocaleFiles(const GameFolderOptions& options, const std::string& locale)
{
    // Each locale gets two files at level 0, four at level 1 and six at level 2.
    const std::string folder = "Data/" + locale + "/";
    AddDataFile(folder + "locale-" + locale + ".KRV");
    AddDataFile(folder + "speech-" + locale + ".KRV");
    if (options.expansionLevel >= 1) {
        AddDataFile(folder + "expansion-locale-" + locale + ".KRV");
        AddDataFile(folder + "expansion-speech-" + locale + ".KRV");
    }
    if (options.expansionLevel >= 2) {
        AddDataFile(folder + "norvakel-locale-" + locale + ".KRV");
        AddDataFile(folder + "norvakel-speech-" + locale + ".KRV");
    }
}

} // namespace VarnholtTest
