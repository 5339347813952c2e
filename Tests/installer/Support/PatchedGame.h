// A whole patch of a game as a player's run meets it, built at run time: a
// generation-2 game "Zyrhold" with "base", enUS and deDE installed and the
// signed patch archive that brings it to the next version, together with
// what every patched file and member must hold afterwards.
//
// The game (relative to its folder):
// - hard-disk files: the game program (patched from the disk), "Readme.txt"
//   (changed by the player; patched from the pristine copy in the enUS
//   backup archive), "Manual.txt" (a revert patch, read from the base
//   archives), "Data/<L>/realmlist.wtf" of each locale (patched from the
//   disk), "Credits.txt" (in the enUS backup, not patched), "Legacy.txt"
//   (named by the delete list);
// - data archives: "Data/common.KRV" and per locale "locale-<L>.KRV" (with
//   the five font members) and "speech-<L>.KRV"; "Data/<L>/base-<L>.KRV" of
//   both locales; "Data/enUS/backup-enUS.KRV" and no backup for deDE;
// - the installed "Data/patch.KRV" with a file and a deletion marker;
// - left-overs: "Cache/Old.Temporary", "Data/enUS/Stale.temporary" and
//   "Saved.Trash"; a stale cache file "Cache/ZDB/stale.zdb".
// The patch archive "zyr-patch.KRV" beside the game carries "patch.cmd"
// (with FixFonts and the launcher), the list files, stored and BSDIFF40
// patch containers and "Patch.html"; it is signed with the test key.
#pragma once

#include "gamebuilder/GameFolderBuilder.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VarnholtTest
{

class PatchedGame
{
public:
    using Bytes = std::string;

    // With damageContainer the container of deDE's "Interface\Login.xml" is
    // cut short, so that applying it fails.
    explicit PatchedGame(bool damageContainer = false);

    const GameFolder& Game() const { return m_game; }
    std::string Folder() const { return m_game.Folder(); }
    std::string InstallPath() const { return m_game.InstallPath(); }
    // The patch archive's name beside the game.
    static constexpr const char* k_patchArchive = "zyr-patch.KRV";
    bool Built() const { return m_built; }

    // What the patch must leave: plain files ('/' paths relative to the game
    // folder) with their new bytes.
    const std::map<std::string, Bytes>& PatchedFiles() const { return m_patchedFiles; }
    // Members as the game of a locale reads them (every archive open at the
    // game's priorities): their bytes afterwards.
    std::map<std::string, Bytes> MembersAfter(const std::string& locale) const;
    // Members the patch hides with deletion markers.
    std::vector<std::string> HiddenMembers() const { return {"Interface\\Gone.xml"}; }
    // The font members, which read as empty afterwards.
    static std::vector<std::string> FontMembers();
    // The enUS backup archive's members afterwards.
    std::map<std::string, Bytes> EnglishBackupAfter() const;
    // The deDE backup archive's members afterwards.
    std::map<std::string, Bytes> GermanBackupAfter() const;
    // The data archives ('/' paths), which the patch leaves as they are.
    std::vector<std::string> DataArchives() const;

private:
    bool Build(bool damageContainer);
    // The new bytes of the patched files ('/' paths) as backup members.
    std::map<std::string, Bytes> BackupMembers(const std::vector<std::string>& files) const;

    GameFolder m_game;
    bool m_built = false;
    std::map<std::string, Bytes> m_patchedFiles;
    std::map<std::string, Bytes> m_newMembers;
    std::map<std::string, Bytes> m_backupOnly; // backup members the patch leaves alone // key "<locale>|<member>", locale "base" for all
};

// The members of the archives the game of a locale opens, read through the
// archive library by name as the game does: missing names (and hidden ones)
// are absent from the answer. The archives are closed again.
std::map<std::string, std::string> ReadAsTheGame(const std::string& gameFolder, const std::string& locale,
                                                 const std::vector<std::string>& names);

// Every member of the archive at path with its bytes; false when it does not
// open or a member does not read.
bool ReadArchiveMembers(const std::string& path, std::map<std::string, std::string>& members);

} // namespace VarnholtTest
