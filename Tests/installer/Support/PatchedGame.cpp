/*
 * Builds the game and its patch from seeded bytes and keeps the expected results next to them.
 * Build makes a before and an after for each changed file; the before goes into the game, the pair
 * becomes a container in the patch archive, and the after goes into the maps that the query
 * methods answer from. Tests thus compare against the same bytes the patch was made of. The two
 * free functions read archives back, one by name across several archives, the other listing a
 * single one.
 */
#include "Support/PatchedGame.h"

#include "KRVWrappers.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/Memory/Memory.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "gamebuilder/PatchRun.h"

#include <filesystem>
#include <fstream>

namespace VarnholtTest
{

namespace
{

namespace Containers = Varnholt::Test::PatchContainerBuilder;
using Bytes = std::string;

const std::vector<std::string> k_locales = {"enUS", "deDE"};

// Contents are strings in this file and byte vectors in the builders. Both conversions copy by
// iterator, so zero bytes survive.
Containers::Bytes AsBytes(const Bytes& text) { return Containers::Bytes(text.begin(), text.end()); }
Bytes AsText(const Containers::Bytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

Bytes Generated(std::uint32_t seed, std::size_t size) { return AsText(PatchRun::Generated(seed, size)); }
Bytes Changed(const Bytes& bytes, std::uint32_t seed) { return AsText(PatchRun::Changed(AsBytes(bytes), seed)); }

// A kind-2 container (BSDIFF40) or a kind-1 one (the new file stored) that
// turns source into target.
Bytes Difference(const Bytes& source, const Bytes& target)
{
    return AsText(Containers::SimpleContainer(AsBytes(source), AsBytes(target)));
}

Bytes Stored(const Bytes& source, const Bytes& target)
{
    // The header is made from the source and the target's size; the target then follows byte for
    // byte, so no difference is computed.
    Containers::Bytes container = Containers::MakeHeader(
        Containers::HeaderFor(1, AsBytes(source), static_cast<std::uint32_t>(target.size())));
    container.insert(container.end(), target.begin(), target.end());
    return AsText(container);
}

bool WritePlain(const std::string& path, const Bytes& bytes)
{
    // Parent folders are made on the way, so callers can name a deep path in a fresh game folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// One file the patch changes.
struct Change
{
    std::string key;    // '\' path: in the game folder or in an archive
    std::string locale; // the patch.lst prefix
    std::string member; // the container's name in the patch archive
    Bytes before;
    Bytes after;
    bool stored;        // a kind-1 container, else BSDIFF40
};

std::string Slashed(std::string path)
{
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

} // namespace

PatchedGame::PatchedGame(bool damageContainer)
    : m_game(GameFolderOptions{.generation = 2, .locales = k_locales})
{
    // A failed write doesn't throw here but leaves m_built false, so a test should check Built()
    // before it relies on the game.
    m_built = Build(damageContainer);
}

std::vector<std::string> PatchedGame::FontMembers()
{
    return {"Fonts\\CJKSONG.TTF", "Fonts\\CJKKAI.TTF", "Fonts\\CJKLI.TTF", "Fonts\\CJKHEI.TTF", "Fonts\\CJKHEIL.ttf"};
}

bool PatchedGame::Build(bool damageContainer)
{
    const std::string game = m_game.Folder();
    m_game.WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});

    // The hard-disk files and their new builds.
    const Bytes program = Generated(11, 6000);
    const Bytes readme = Generated(12, 3000);
    // The disk gets this text while the container below is made from readme. The patch therefore
    // fits the pristine copy in the backup archive and not the file on the disk.
    const Bytes readmeByPlayer = readme + "\nMy own notes.\n";
    const Bytes manual = Generated(13, 2500);
    const Bytes realmlistEnglish = Generated(14, 400);
    const Bytes realmlistGerman = Generated(15, 420);
    const Bytes credits = Generated(16, 700);
    // The English realmlist is stored whole and the others are differences, so both container
    // kinds occur among the disk files.
    const std::vector<Change> diskChanges = {
        {"Zyrhold.app\\Contents\\MacOS\\Zyrhold", "base", "Patch\\Zyrhold.ptc", program, Changed(program, 1), false},
        {"Readme.txt", "base", "Patch\\Readme.txt.ptc", readme, Changed(readme, 2), false},
        {"Manual.txt", "base", "Patch\\Manual.txt.ptc", manual, Changed(manual, 3), false},
        {"Data\\enUS\\realmlist.wtf", "enUS", "Patch\\enUS\\realmlist.wtf.ptc", realmlistEnglish,
         Changed(realmlistEnglish, 4), true},
        {"Data\\deDE\\realmlist.wtf", "deDE", "Patch\\deDE\\realmlist.wtf.ptc", realmlistGerman,
         Changed(realmlistGerman, 5), false},
    };
    // The chain stops at the first failed write; the writes after it are skipped and ok carries
    // the failure to the end.
    bool ok = WritePlain(game + "/Zyrhold.app/Contents/MacOS/Zyrhold", program) &&
              WritePlain(game + "/Readme.txt", readmeByPlayer) && WritePlain(game + "/Manual.txt", manual) &&
              WritePlain(game + "/Data/enUS/realmlist.wtf", realmlistEnglish) &&
              WritePlain(game + "/Data/deDE/realmlist.wtf", realmlistGerman) &&
              WritePlain(game + "/Credits.txt", credits) && WritePlain(game + "/Legacy.txt", Generated(17, 100)) &&
              WritePlain(game + "/Cache/Old.Temporary", "left over") &&
              WritePlain(game + "/Data/enUS/Stale.temporary", "left over") &&
              WritePlain(game + "/Saved.Trash", "a player's file, maybe") &&
              WritePlain(game + "/Cache/ZDB/stale.zdb", "stale cache");
    // The lists of the patch use '\' but the expected files use '/', so "Data\enUS\realmlist.wtf"
    // is kept as "Data/enUS/realmlist.wtf".
    for (const Change& change : diskChanges) m_patchedFiles[Slashed(change.key)] = change.after;

    // The archived data and its new builds.
    const Bytes frame = Generated(21, 5000);
    const Bytes loginEnglish = Generated(22, 1800);
    const Bytes loginGerman = Generated(23, 1900);
    const Bytes fresh = Generated(24, 600);
    // "Interface\Login.xml" occurs once per locale with different bytes. "Interface\New.xml" has
    // an empty before, as no archive of the game holds it yet, and so its container stores the
    // whole file.
    const std::vector<Change> memberChanges = {
        {"Interface\\Frame.xml", "base", "Patch\\Frame.xml.ptc", frame, Changed(frame, 6), false},
        {"Interface\\Login.xml", "enUS", "Patch\\enUS\\Login.xml.ptc", loginEnglish, Changed(loginEnglish, 7), true},
        {"Interface\\Login.xml", "deDE", "Patch\\deDE\\Login.xml.ptc", loginGerman, Changed(loginGerman, 8), false},
        {"Interface\\New.xml", "enUS", "Patch\\enUS\\New.xml.ptc", "", fresh, true},
    };
    // The locale is part of the key, as in "enUS|Interface\Login.xml"; without it the German file
    // would overwrite the English one.
    for (const Change& change : memberChanges) m_newMembers[change.locale + "|" + change.key] = change.after;
    // These two get no container. One lies in the installed patch archive and one in common.KRV,
    // and both must read the same after the patch.
    m_newMembers["base|Interface\\Carried.xml"] = "carried over from the installed patch";
    m_newMembers["base|Interface\\Kept.xml"] = "kept as it was";

    // The additions go on top of the default members, so the archive keeps those as well.
    PatchArchiveBuilder common = GameFolder::DefaultArchiveMembers("Data/common.KRV");
    common.AddText("Interface\\Frame.xml", frame)
        .AddText("Interface\\Gone.xml", "hidden by the installed patch")
        .AddText("Interface\\Kept.xml", "kept as it was");
    ok = ok && m_game.WriteDataArchive("Data/common.KRV", common);
    for (const std::string& locale : k_locales) {
        const std::string name = "Data/" + locale + "/locale-" + locale + ".KRV";
        PatchArchiveBuilder members = GameFolder::DefaultArchiveMembers(name);
        members.AddText("Interface\\Login.xml", locale == "enUS" ? loginEnglish : loginGerman);
        ok = ok && m_game.WriteDataArchive(name, members);
        PatchArchiveBuilder base;
        // The same manual goes into the base archive of both locales, equal to the copy on the
        // disk.
        base.AddText("Manual.txt", manual);
        ok = ok && m_game.WriteDataArchive("Data/" + locale + "/base-" + locale + ".KRV", base);
    }
    PatchArchiveBuilder backup;
    // Holds the readme without the player's notes, which is the source its container was made
    // from.
    backup.AddText("Readme.txt", readme).AddText("Credits.txt", credits);
    ok = ok && m_game.WriteDataArchive("Data/enUS/backup-enUS.KRV", backup);
    // The patch has no new bytes for this file, so EnglishBackupAfter can't find it in
    // m_patchedFiles and takes it from here.
    m_backupOnly["Credits.txt"] = credits;
    PatchArchiveBuilder installed;
    // The installed archive adds one member and hides "Interface\Gone.xml" of common.KRV, so a
    // patch must carry over both a file and a deletion.
    installed.AddText("Interface\\Carried.xml", "carried over from the installed patch")
        .AddDeletionMarker("Interface\\Gone.xml");
    ok = ok && m_game.WriteInstalledPatchArchive("base", 1, installed);

    // The patch archive.
    PatchArchiveBuilder patch;
    std::vector<std::string> patchList;
    // Disk files and archive members share one list and one container format, so both tables pass
    // through the same loop.
    for (const std::vector<Change>* changes : {&diskChanges, &memberChanges}) {
        for (const Change& change : *changes) {
            // The order is target, container, locale: "Readme.txt;Patch\Readme.txt.ptc;base".
            patchList.push_back(change.key + ";" + change.member + ";" + change.locale);
            Bytes container = change.stored ? Stored(change.before, change.after)
                                            : Difference(change.before, change.after);
            // The list line has already been added, so the patch still names this container and
            // fails on its content, not on a missing member. Half is cut off: 1000 bytes become
            // 500. The build itself still succeeds.
            if (damageContainer && change.member == "Patch\\deDE\\Login.xml.ptc")
                container.resize(container.size() / 2);
            patch.AddText(change.member, container);
        }
    }
    // "Readme.txt" is listed for both base and enUS, and "Credits.txt" has a line in hdfiles.lst
    // but no container, so it covers a file that is known but unchanged.
    patch.AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1",
                                "SetLauncher \"$(InstallPath)\\Zyrhold.app\"", "FixFonts"})
        .AddList("patch.lst", patchList)
        .AddList("hdfiles.lst", {"Zyrhold.app\\Contents\\MacOS\\Zyrhold;base", "Readme.txt;base", "Readme.txt;enUS",
                                 "Manual.txt;base", "Data\\enUS\\realmlist.wtf;enUS",
                                 "Data\\deDE\\realmlist.wtf;deDE", "Credits.txt;enUS"})
        .AddList("revert.lst", {"Manual.txt;base"})
        .AddList("delete.lst", {"Legacy.txt"})
        .AddText("Patch.html", "<html><body>Zyrhold 2.0.1</body></html>");
    ok = ok && patch.Write(game + "/" + k_patchArchive, true);
    // This page is a plain member, not a container, so the expected file equals the archived text.
    m_patchedFiles["Patch.html"] = "<html><body>Zyrhold 2.0.1</body></html>";
    return ok;
}

std::map<std::string, PatchedGame::Bytes> PatchedGame::MembersAfter(const std::string& locale) const
{
    std::map<std::string, Bytes> members;
    for (const auto& [key, bytes] : m_newMembers) {
        const std::string owner = key.substr(0, key.find('|'));
        // For enUS, "base|Interface\Frame.xml" and "enUS|Interface\Login.xml" pass and lose their
        // prefix, while the "deDE|" keys are left out. "base" sorts before both locales, so if a
        // member had both, the locale's bytes would win.
        if (owner == "base" || owner == locale) members[key.substr(key.find('|') + 1)] = bytes;
    }
    return members;
}

std::map<std::string, PatchedGame::Bytes> PatchedGame::BackupMembers(const std::vector<std::string>& files) const
{
    std::map<std::string, Bytes> members;
    for (const std::string& file : files) {
        // A copy is changed, because the lookup below still needs the '/' form.
        std::string name = file;
        for (char& c : name)
            if (c == '/') c = '\\';
        // at() throws for a file that isn't among the patched ones, so a misspelt name shows at
        // once instead of adding an empty member.
        members[name] = m_patchedFiles.at(file);
    }
    return members;
}

std::map<std::string, PatchedGame::Bytes> PatchedGame::EnglishBackupAfter() const
{
    // The new pristine copies of every hard-disk file of enUS and "base"
    // that the patch changes, and the untouched "Credits.txt".
    std::map<std::string, Bytes> members =
        BackupMembers({"Zyrhold.app/Contents/MacOS/Zyrhold", "Readme.txt", "Manual.txt", "Data/enUS/realmlist.wtf"});
    // Brings the English backup to five members: four patched files and "Credits.txt". insert
    // would not replace a name that is already there.
    members.insert(m_backupOnly.begin(), m_backupOnly.end());
    return members;
}

std::map<std::string, PatchedGame::Bytes> PatchedGame::GermanBackupAfter() const
{
    // "Readme.txt" is patched from the enUS backup only.
    return BackupMembers({"Zyrhold.app/Contents/MacOS/Zyrhold", "Manual.txt", "Data/deDE/realmlist.wtf"});
}

std::vector<std::string> PatchedGame::DataArchives() const
{
    // Gives seven names: the common archive and three for each of the two locales. The enUS backup
    // is left out because its members change with the patch.
    std::vector<std::string> archives = {"Data/common.KRV"};
    for (const std::string& locale : k_locales) {
        for (const char* kind : {"locale", "speech", "base"})
            archives.push_back("Data/" + locale + "/" + kind + "-" + locale + ".KRV");
    }
    return archives;
}

std::map<std::string, std::string> ReadAsTheGame(const std::string& gameFolder, const std::string& locale,
                                                 const std::vector<std::string>& names)
{
    // The data archives below the installed patch archives, each newer
    // patch archive above the ones before it.
    const std::vector<std::pair<std::string, std::int32_t>> archives = {
        {"Data/common.KRV", 10000},
        {"Data/" + locale + "/locale-" + locale + ".KRV", 10001},
        {"Data/" + locale + "/speech-" + locale + ".KRV", 10002},
        {"Data/patch.KRV", 20000},
        {"Data/patch-2.KRV", 20001},
        {"Data/" + locale + "/patch-" + locale + ".KRV", 20002},
        {"Data/" + locale + "/patch-" + locale + "-2.KRV", 20003},
    };
    std::vector<QFileArchive> opened;
    for (const auto& [relative, priority] : archives) {
        QFileArchive archive = nullptr;
        const std::string path = gameFolder + "/" + relative;
        // Archives that don't exist are passed over, since the newer patch archives are there only
        // after a patch. One that fails to open is skipped in the same way, and its members then
        // come from a lower archive or are absent.
        if (std::filesystem::exists(path) && QFileOpenArchive(path.c_str(), priority, 0, &archive))
            opened.push_back(archive);
    }
    std::map<std::string, std::string> found;
    for (const std::string& name : names) {
        void* block = nullptr;
        std::uint32_t size = 0;
        // No archive is named, so the search runs over the open ones and the priorities above
        // decide which copy is found. An archive left open elsewhere could take part too.
        if (QFileLoadFile(nullptr, name.c_str(), &block, &size, 0, 0)) {
            // The size is passed along, so zero bytes are kept and an empty member gives an empty
            // string. That keeps it apart from a missing one, which gets no entry.
            found[name] = std::string(static_cast<const char*>(block), size);
            Varnholt::Memory::Free(block);
        }
    }
    // Closed after the last read, because each name may need any of the archives.
    for (QFileArchive archive : opened) QFileCloseArchive(archive);
    return found;
}

bool ReadArchiveMembers(const std::string& path, std::map<std::string, std::string>& members)
{
    // Cleared before the open, so a failure never leaves members of an earlier call. If a later
    // read fails, those read up to then remain and the result is false.
    members.clear();
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
    bool ok = true;
    {
        // The inner scope ends the enumerator before the archive it lists is closed below.
        KRVEnumerator listing;
        ok = listing.Open(archive, "", QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES).GetLevel() < ERROR;
        std::string name;
        while (ok) {
            ok = listing.Enumerate(name).GetLevel() < ERROR;
            // An empty name marks the end of the listing and leaves ok true; an error leaves it
            // false. Both end the loop, and ok tells them apart.
            if (!ok || name.empty()) break;
            void* block = nullptr;
            std::uint32_t size = 0;
            // The archive is named here, unlike in ReadAsTheGame, so the bytes come from this
            // archive whatever else is open.
            ok = QFileLoadFile(archive, name.c_str(), &block, &size, 0, 0);
            if (ok) members[name] = std::string(static_cast<const char*>(block), size);
            Varnholt::Memory::Free(block);
        }
    }
    QFileCloseArchive(archive);
    return ok;
}

} // namespace VarnholtTest
