// Installed game folders for the generator's tests: the data folder of each
// data generation, with empty placeholder files where the game has archives.
//
// The layout, relative to the game folder:
// - every generation: "Zyrhold.app/" (a folder), with
//   "Contents/Info.plist" once WriteBundleInfo is called;
// - generation 1: "Data/structure.KRV", "texture", "terrain", "sound",
//   "model", "misc", "fonts", "interface", "speech", "tables" (.KRV), and no
//   locale archives;
// - generation 2: "Data/common.KRV", and per locale L "Data/L/locale-L.KRV"
//   and "Data/L/speech-L.KRV";
// - generation 3: generation 2 and "Data/common-2.KRV";
// - expansion level 1: "Data/expansion.KRV" (generation 1:
//   "Data/expansionloc.KRV" too), per locale "expansion-locale-L.KRV" and
//   "expansion-speech-L.KRV"; level 2 adds "Data/norvakel.KRV",
//   "Data/alternate.KRV" and per locale "norvakel-locale-L.KRV" and
//   "norvakel-speech-L.KRV".
//
// With realArchives (the default) each data archive is a small KRV archive
// written through the archive library, holding one member named after the
// archive ("<file name>.txt", its text the archive's path); the fonts
// archives ("Data/fonts.KRV", "Data/L/locale-L.KRV") hold the five font
// members too. Without it the files are empty placeholders, which the
// detections need and nothing opens. The game's installed patch archives
// ("Data/patch.KRV", "Data/patch-2.KRV", "Data/L/patch-L.KRV",
// "Data/L/patch-L-2.KRV") and any other archive are written on request.
#pragma once

#include "gamebuilder/PatchArchiveBuilder.h"
#include "platform/Support/TempFolder.h"

#include <string>
#include <vector>

namespace VarnholtTest
{

// The string values of the game bundle's property list; an empty text leaves
// its key out.
struct BundleInfo
{
    std::string fileVersion;   // VarnholtFileVersion
    std::string bundleVersion; // CFBundleVersion
    std::string getInfoString; // CFBundleGetInfoString
};

struct GameFolderOptions
{
    int generation = 2;
    std::vector<std::string> locales = {"enUS"}; // generations 2 and 3
    int expansionLevel = 0;
    // The data folder lies beside the game folder's parent: found through
    // "..\" from the install path.
    bool dataOneLevelUp = false;
    // Real archives in place of empty placeholder files.
    bool realArchives = true;
};

class GameFolder
{
public:
    explicit GameFolder(const GameFolderOptions& options = GameFolderOptions());

    // The game folder in the installer's internal form: '\' separators and a
    // trailing '\'.
    std::string InstallPath() const;
    // The game folder on disk, without a trailing separator.
    const std::string& Folder() const { return m_game; }
    // The folder that holds "Data/": the game folder, or its parent.
    const std::string& DataParent() const { return m_dataParent; }

    // Creates an empty file (and its folders) at a '/' path relative to the
    // folder that holds "Data/".
    void AddDataFile(const std::string& relative) const;
    // The files AddDataFile made, relative to DataParent(), in order.
    const std::vector<std::string>& DataFiles() const { return m_dataFiles; }

    // Writes an archive with the members (and its folders) at a '/' path
    // relative to the folder that holds "Data/", replacing what is there.
    // False when the archive library fails to write it.
    bool WriteDataArchive(const std::string& relative, const PatchArchiveBuilder& members) const;
    // The game's installed patch archive of a locale ("base" for the shared
    // one) with its number, 1 for the unnumbered one: "Data/patch.KRV",
    // "Data/patch-<n>.KRV", "Data/<L>/patch-<L>.KRV",
    // "Data/<L>/patch-<L>-<n>.KRV".
    static std::string InstalledPatchArchiveName(const std::string& locale, int number);
    bool WriteInstalledPatchArchive(const std::string& locale, int number, const PatchArchiveBuilder& members) const;
    // The archive's own member and, for a fonts archive, the font members
    // (64 bytes each), as the folder writes them.
    static PatchArchiveBuilder DefaultArchiveMembers(const std::string& relative);

    // The game bundle on disk.
    std::string BundlePath() const { return m_game + "/Zyrhold.app"; }
    // Writes the bundle's "Contents/Info.plist" (replacing an earlier one);
    // WriteBundleDocument writes any text there.
    void WriteBundleInfo(const BundleInfo& info) const;
    void WriteBundleDocument(const std::string& document) const;
    // An empty patcher executable in the game folder, as the value of the
    // option path names it; returns its path on disk.
    std::string AddPatcherFile() const;
    // The game's streaming manifest "Zyr.mfil" in the game folder.
    void AddStreamingManifest() const;

private:
    void AddGenerationFiles(const GameFolderOptions& options);
    void AddLocaleFiles(const GameFolderOptions& options, const std::string& locale);
    void AddDataArchive(const std::string& relative);

    TempFolder m_root;
    std::string m_game;
    std::string m_dataParent;
    mutable std::vector<std::string> m_dataFiles;
    bool m_realArchives = true;
};

} // namespace VarnholtTest
