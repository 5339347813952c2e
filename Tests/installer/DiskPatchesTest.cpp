// The patches of hard-disk files and the rebuild of the backup archives, for
// a table of patches run through the generator's earlier steps on a game
// folder with real backup and base archives, compared byte for byte with the
// texts in Tests/Data/PatchGenerator/DiskPatches/.

#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "FileOperations/ArchiveOperations.h"
#include "FileOperations/Nonfatal.h"
#include "FileOperations/PathOperations.h"
#include "LineIO.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/PatchArchiveSection.h"
#include "Patcher/BackupIndex.h"
#include "Patcher/BackupRebuild.h"
#include "Patcher/DiskPatches.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "Support/FileFaults.h"
#include "Support/GoldenText.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;
using Members = std::vector<std::pair<std::string, std::uint32_t>>;

// One line of patch.lst and the size of its patch member.
struct ListedPatch
{
    std::string key;
    std::string member;
    std::string prefix;
    std::uint32_t size = 0;
};

struct Scenario
{
    // The golden text: DiskPatches/<name>.txt.
    const char* name = {};
    // Installed besides "base" (each gets its locale archives).
    Lines locales = {};
    std::vector<ListedPatch> patches = {};
    Lines hdFiles = {};  // "name;locale"
    Lines revert = {};   // "key;localePath"
    Lines optional = {}; // "key"
    // Backup archives by locale, with their members.
    std::map<std::string, Members> backups = {};
    // Locales whose backup archive is there but cannot be read.
    Lines unreadableBackups = {};
    // Locales with a base archive.
    Lines baseArchives = {};
    bool ignoreBackupKrv = false;
    bool universal = false;
    bool uninstallFolder = false;
    // The candidates left after the section, as "key|locale".
    Lines remaining = {};
    std::int32_t level = SUCCESS;
    std::string message = {};
};

// Failures name the scenario, not its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const char k_zyrhold[] = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";
const char k_zyrholdPatch[] = "Patch\\Zyrhold.ptc";
const char k_login[] = "Interface\\Login.xml";

ListedPatch ZyrholdPatch(const char* prefix = "base") { return {k_zyrhold, k_zyrholdPatch, prefix, 5000}; }

Lines Describe(const Patcher::CandidateMap& candidates)
{
    Lines out;
    for (const auto& [key, candidate] : candidates)
        out.push_back(key + "|" + candidate.locale);
    return out;
}

// The lines of the text, without their CR LF.
Lines SplitLines(std::string_view text)
{
    Lines lines;
    for (std::size_t at = 0; at < text.size();)
    {
        const std::size_t end = text.find("\r\n", at);
        lines.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool HasLine(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const Scenario k_scenarios[] = {
    {
        .name = "OneLocaleFromDisk",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {k_login, "Patch\\enUS\\Login.xml.ptc", "enUS", 1500}},
        .hdFiles = {std::string(k_zyrhold) + ";base"},
        .remaining = {std::string(k_login) + "|enUS"},
    },
    {
        // Both backups hold it: one disk patch, from the first backup, and
        // a patched member in each. Readme.txt is copied unchanged; its one
        // "base" entry carries the size the last backup recorded.
        .name = "TwoBackupsHoldABaseFile",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE", "Readme.txt;base"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}},
                    {"deDE", {{k_zyrhold, 6100}, {"Readme.txt", 130}}}},
    },
    {
        // The last locale has no backup: still one disk patch only.
        .name = "OnlyTheFirstBackupHoldsIt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE"},
        .backups = {{"enUS", {{k_zyrhold, 6000}}}},
    },
    {
        // The first backup lacks it: the second patches it, once.
        .name = "OnlyTheSecondBackupHoldsIt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE"},
        .backups = {{"enUS", {{"Readme.txt", 120}}}, {"deDE", {{k_zyrhold, 6100}}}},
    },
    {
        // Listed for "base" only: its copy lines go, and it is patched from
        // the disk; the base disk line goes into every locale's rebuild,
        // deDE's too, whose backup archive is empty.
        .name = "ABaseOnlyEntryIsPatchedFromTheDisk",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", "Readme.txt;base"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}}, {"deDE", {}}},
    },
    {
        .name = "IgnoreBackupKrv",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {"Readme.txt", "Patch\\enUS\\Readme.ptc", "enUS", 40}},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS", "Readme.txt;enUS"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}}},
        .ignoreBackupKrv = true,
    },
    {
        // No disk step: a hard-disk file that is no revert patch stays for
        // nobody, the revert patch comes from the base archive.
        .name = "Universal",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 70}},
        .hdFiles = {std::string(k_zyrhold) + ";base", "Other\\z;enUS"},
        .revert = {"Other\\z;enUS"},
        .baseArchives = {"enUS"},
        .universal = true,
        .remaining = {std::string(k_zyrhold) + "|base"},
    },
    {
        // The build folder is replaced up to the next '\' only; deDE has no
        // revert patch of its own and gets an empty base element.
        .name = "RevertPatches",
        .locales = {"enUS", "deDE"},
        .patches = {{"Versions\\B1234\\x", "Patch\\enUS\\x.ptc", "enUS", 10},
                    {"Data\\Versions\\B1234\\y", "Patch\\enUS\\y.ptc", "enUS", 20},
                    {"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 30}},
        .hdFiles = {"Versions\\B1234\\x;enUS", "Data\\Versions\\B1234\\y;enUS", "Other\\z;enUS"},
        .revert = {"Versions\\B1234\\x;enUS", "Data\\Versions\\B1234\\y;enUS", "Other\\z;enUS"},
        .baseArchives = {"enUS", "deDE"},
    },
    {
        .name = "AMissingBaseArchive",
        .locales = {"enUS", "deDE"},
        .patches = {{"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 30}},
        .hdFiles = {"Other\\z;enUS"},
        .revert = {"Other\\z;enUS"},
        .baseArchives = {"enUS"},
        .level = ERROR,
        .message = "The file \"Data\\deDE\\base-deDE.KRV\" could not be found. Please contact Varnholt Technical "
                   "Support.",
    },
    {
        .name = "OptionalFilesAndRunOnce",
        .locales = {"enUS"},
        .patches = {{"Readme.txt", "Patch\\Readme.ptc", "base", 40},
                    {"ZTF\\RunOnce.ztf", "Patch\\RunOnce.ptc", "base", 50},
                    {"Manual.pdf", "Patch\\enUS\\Manual.ptc", "enUS", 60}},
        .hdFiles = {"Readme.txt;base", "ZTF\\RunOnce.ztf;base", "ZTF\\RunOnce.ztf;enUS", "Manual.pdf;enUS"},
        .optional = {"Readme.txt", "Manual.pdf"},
        .backups = {{"enUS", {{"ZTF\\RunOnce.ztf", 55}, {"Manual.pdf", 600}}}},
    },
    {
        .name = "UninstallerFilesWithAnUninstallFolder",
        .locales = {"enUS"},
        .patches = {{"Uninstall.exe", "Patch\\Uninstall.ptc", "base", 80},
                    {"UninstallLocalization.xml", "Patch\\enUS\\UninstallLocalization.ptc", "enUS", 90}},
        .hdFiles = {"Uninstall.exe;base", "UninstallLocalization.xml;enUS"},
        .backups = {{"enUS", {{"UninstallLocalization.xml", 95}}}},
        .uninstallFolder = true,
    },
    {
        .name = "UninstallerFilesWithoutAnUninstallFolder",
        .locales = {"enUS"},
        .patches = {{"Uninstall.exe", "Patch\\Uninstall.ptc", "base", 80},
                    {"UninstallLocalization.xml", "Patch\\enUS\\UninstallLocalization.ptc", "enUS", 90}},
        .hdFiles = {"Uninstall.exe;base", "UninstallLocalization.xml;enUS"},
        .backups = {{"enUS", {{"UninstallLocalization.xml", 95}}}},
    },
    {
        // The "base" revert patch is written once and queued for every
        // locale; the last of the 13 slots has no locale after it, so it
        // leaves the map there.
        .name = "ThirteenLocales",
        .locales = {"enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"},
        .patches = {{"Versions\\B1234\\x", "Patch\\x.ptc", "base", 10}},
        .hdFiles = {"Versions\\B1234\\x;base"},
        .revert = {"Versions\\B1234\\x;base"},
        .baseArchives = {"enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU",
                         "esMX"},
    },
    {
        .name = "ALocaleThatIsNotInstalled",
        .locales = {"enUS"},
        .patches = {{"Readme.txt", "Patch\\frFR\\Readme.ptc", "frFR", 40}},
        .hdFiles = {"Readme.txt;frFR"},
        .remaining = {"Readme.txt|frFR"},
    },
    {
        .name = "NothingOnTheDisk",
        .locales = {"enUS"},
        .patches = {{k_login, "Patch\\enUS\\Login.xml.ptc", "enUS", 1500}},
        .backups = {{"enUS", {{"Readme.txt", 120}}}},
        .remaining = {std::string(k_login) + "|enUS"},
    },
    {
        // The unreadable backup is left as it is; deDE, without a backup,
        // is rebuilt from the disk line.
        .name = "AnUnreadableBackupIsNotRebuilt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS"},
        .unreadableBackups = {"enUS"},
    },
};


// ---------------------------------------------------------------------------
// Loading the generated list

// The elements whose operations the installer does not have yet (the repack
// elements and the Setup section's) are loaded as records of their tag and
// attributes, so that the document's structure can be checked through the
// real parser beside the real archive and target operations.
struct RecordedElement : FileOperation
{
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    std::string tag;
    bool end = false;
    std::map<std::string, std::string> attributes;
};

template <const char* Tag, bool End>
struct Recorded : RecordedElement
{
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        auto created = std::make_unique<Recorded>();
        created->tag = Tag;
        created->end = End;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            created->attributes[pair[0]] = pair[1];
        operation = std::move(created);
        return InstallerStatus();
    }
};

constexpr char k_archiveTag[] = "archive";
constexpr char k_targetTag[] = "target";
constexpr char k_repackIntoTag[] = "repack_into";
constexpr char k_repackTag[] = "repack";
constexpr char k_padTag[] = "pad_install_size";
constexpr char k_logTag[] = "log";

// The program's tables with the records in front, current while it lives.
class ScopedRecordingTags
{
public:
    ScopedRecordingTags()
    {
        using P = FileListParser;
        m_start = {{k_repackIntoTag, &P::CreateOp<Recorded<k_repackIntoTag, false>>},
                   {k_repackTag, &P::CreateOp<Recorded<k_repackTag, false>>},
                   {k_padTag, &P::CreateOp<Recorded<k_padTag, false>>},
                   {k_logTag, &P::CreateOp<Recorded<k_logTag, false>>}};
        m_end = {{k_repackIntoTag, &P::CreateOp<Recorded<k_repackIntoTag, true>>},
                 {k_repackTag, &P::DoNothing},
                 {k_padTag, &P::DoNothing},
                 {k_logTag, &P::DoNothing}};
        Append(m_start, ProgramStartTagEntries());
        Append(m_end, ProgramEndTagEntries());
        m_startTable = std::make_unique<FileListTagTable>(m_start.data());
        m_endTable = std::make_unique<FileListTagTable>(m_end.data());
        m_tags = {m_startTable.get(), m_endTable.get()};
        SetFileListTags(&m_tags);
    }
    ~ScopedRecordingTags() { SetFileListTags(nullptr); }

private:
    static void Append(std::vector<FileListTagTable::Entry>& entries, const FileListTagTable::Entry* program)
    {
        for (; program->name != nullptr; ++program)
            entries.push_back(*program);
        entries.push_back({nullptr, nullptr});
    }

    std::vector<FileListTagTable::Entry> m_start;
    std::vector<FileListTagTable::Entry> m_end;
    std::unique_ptr<FileListTagTable> m_startTable;
    std::unique_ptr<FileListTagTable> m_endTable;
    FileListTags m_tags{};
};

// What the loaded list patches: every file target's outputs, and what is
// wrong with any repack.
struct LoadedPatches
{
    std::multiset<std::string> fileOutputs;
    Lines faults;
};

// An element open around a repack.
struct OpenElement
{
    std::string tag;
    std::map<std::string, std::string> attributes;

    std::string Attribute(const char* name) const
    {
        const auto found = attributes.find(name);
        return found != attributes.end() ? found->second : std::string();
    }
};

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '\\'; }

// Checks one repack against the elements open around it: it writes into a
// repack target; a patch reads its patch from the patch archive (channel
// 1); an input that is no full path comes from an archive in channel 0; an
// archive target's members are named relative to it.
void CheckRepack(const OpenElement& repack, const std::vector<OpenElement>& open, LoadedPatches& loaded)
{
    const OpenElement* target = nullptr;
    bool patchArchive = false;
    bool sourceArchive = false;
    for (const OpenElement& element : open)
    {
        if (element.tag == k_repackIntoTag)
            target = &element;
        if (element.tag == k_archiveTag)
        {
            patchArchive = patchArchive || element.Attribute("channel") == "1";
            sourceArchive = sourceArchive || element.Attribute("channel") == "0";
        }
    }
    const std::string input0 = repack.Attribute("input0");
    if (target == nullptr)
        loaded.faults.push_back("no target: " + input0);
    if (repack.Attribute("type") == "patch" && (!patchArchive || repack.Attribute("input1").empty()))
        loaded.faults.push_back("no patch archive: " + input0);
    if (!IsAbsolute(input0) && !sourceArchive)
        loaded.faults.push_back("no source archive: " + input0);
    if (target != nullptr && target->Attribute("type") == "file")
        loaded.fileOutputs.insert(repack.Attribute("to"));
    if (target != nullptr && target->Attribute("type") == "krv" && IsAbsolute(repack.Attribute("to")))
        loaded.faults.push_back("full path in an archive: " + repack.Attribute("to"));
}

// The element an operation opens (its tag empty for none), and whether it
// closes the innermost one instead.
OpenElement ElementOf(const FileOperation* operation, bool& closes)
{
    closes = false;
    if (const auto* archive = dynamic_cast<const OpenArchive*>(operation))
        return {k_archiveTag, {{"channel", std::to_string(archive->GetChannel())}, {"path", archive->GetPath()}}};
    if (dynamic_cast<const OpenTargetPath*>(operation) != nullptr)
        return {k_targetTag, {}};
    if (dynamic_cast<const BeginNonfatal*>(operation) != nullptr)
        return {"nonfatal", {}};
    closes = true;
    if (dynamic_cast<const CloseArchive*>(operation) != nullptr)
        return {k_archiveTag, {}};
    if (dynamic_cast<const CloseTargetPath*>(operation) != nullptr)
        return {k_targetTag, {}};
    if (dynamic_cast<const EndNonfatal*>(operation) != nullptr)
        return {"nonfatal", {}};
    const auto* recorded = dynamic_cast<const RecordedElement*>(operation);
    if (recorded == nullptr || recorded->tag == k_padTag || recorded->tag == k_logTag)
        return {};
    closes = recorded->end;
    return {recorded->tag, recorded->attributes};
}

// Walks the operations in document order with the stack of open elements.
LoadedPatches WalkOperations(const OperationList& operations)
{
    LoadedPatches loaded;
    std::vector<OpenElement> open;
    for (std::size_t i = 0; i < operations.GetCount(); ++i)
    {
        bool closes = false;
        OpenElement element = ElementOf(operations.GetOperation(i), closes);
        if (element.tag.empty())
            continue;
        if (element.tag == k_repackTag)
            CheckRepack(element, open, loaded);
        else if (!closes)
            open.push_back(std::move(element));
        else if (open.empty() || open.back().tag != element.tag)
            loaded.faults.push_back("unbalanced " + element.tag);
        else
            open.pop_back();
    }
    if (!open.empty())
        loaded.faults.push_back("elements left open");
    return loaded;
}

class DiskPatchesTest : public VarnholtTest::GeneratorTest, public ::testing::WithParamInterface<Scenario>
{
protected:
    DiskPatchesTest() { engine.SetTemporaryDataFolder(ToBackslashPath(temporary.Path() + "/")); }

    static VarnholtTest::GameFolderOptions Options(const Scenario& scenario)
    {
        VarnholtTest::GameFolderOptions options;
        options.locales = scenario.locales;
        return options;
    }

    void WriteArchives(const Scenario& scenario)
    {
        for (const auto& [locale, members] : scenario.backups)
        {
            VarnholtTest::PatchArchiveBuilder backup;
            for (const auto& [name, size] : members)
                backup.AddMember(name, size);
            ASSERT_TRUE(game.WriteDataArchive("Data/" + locale + "/backup-" + locale + ".KRV", backup));
        }
        for (const std::string& locale : scenario.unreadableBackups)
        {
            ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(game.DataParent() + "/Data/" + locale + "/backup-" +
                                                             locale + ".KRV",
                                                         std::vector<std::uint8_t>(300, 'x')));
        }
        for (const std::string& locale : scenario.baseArchives)
        {
            VarnholtTest::PatchArchiveBuilder base;
            base.AddMember("Versions\\B5678\\x", 11);
            ASSERT_TRUE(game.WriteDataArchive("Data/" + locale + "/base-" + locale + ".KRV", base));
        }

        VarnholtTest::PatchArchiveBuilder patch;
        Lines patchList;
        for (const ListedPatch& listed : scenario.patches)
        {
            patchList.push_back(listed.key + ";" + listed.member + ";" + listed.prefix);
            patch.AddMember(listed.member, listed.size);
        }
        patch.AddList("patch.lst", patchList)
            .AddList("hdfiles.lst", scenario.hdFiles)
            .AddList("revert.lst", scenario.revert)
            .AddList("optional.lst", scenario.optional);
        ASSERT_TRUE(patch.Write(game.Folder() + "/zyr-patch.KRV"));
    }

    // The generator's steps before the writers: the lists of the patch, the
    // installed locales and the per-locale backup step.
    void ReadPatch(const Scenario& scenario)
    {
        engine.SetBootstrapPath(game.InstallPath());
        engine.SetPatchList({"zyr-patch.KRV"});
        ASSERT_EQ(Patcher::OpenPatchArchives(tables.patchArchives).GetLevel(), SUCCESS);
        const InstallerStatus read = Patcher::ReadPatchArchiveLists(0, 0, tables);
        Patcher::ClosePatchArchives(tables.patchArchives);
        ASSERT_EQ(read.GetLevel(), SUCCESS) << read.GetText();
        ASSERT_EQ(Patcher::DetectInstalledLocales(game.InstallPath(), installedLocales).GetLevel(), SUCCESS);

        Patcher::GeneratorState& state = Patcher::Generator();
        state.ignoreBackupKrv = scenario.ignoreBackupKrv;
        if (scenario.uninstallFolder)
            state.uninstallFolder = k_uninstallFolder;
        for (std::int32_t slot = 0; slot < installedLocales.Count() && !state.ignoreBackupKrv; ++slot)
        {
            const char* code = installedLocales.slots[slot];
            if (std::string(code) == "base")
                continue;
            Patcher::MarkBackupHdFiles(game.InstallPath() + Patcher::BackupArchiveName(code), code,
                                       state.localeBackupFlags[slot], tables.hdFiles);
        }
    }


    // The document as the generator writes it: the header, the patch
    // archive, the two sections with the driver's lines between and after
    // them, and the closing.
    std::string WriteFileList(std::string_view diskPatches, std::string_view rebuild)
    {
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), SUCCESS);
        Patcher::PatchArchiveList archives;
        EXPECT_EQ(Patcher::OpenPatchArchives(archives).GetLevel(), SUCCESS);
        std::int32_t archiveCount = 0;
        EXPECT_EQ(Patcher::WritePatchArchiveSection(writer, archives, &archiveCount).GetLevel(), SUCCESS);
        Patcher::ClosePatchArchives(archives);
        EXPECT_EQ(writer.Write(diskPatches).GetLevel(), SUCCESS);
        for (const std::string& line : {std::string(), std::string("   ") + Patcher::k_fileListBanner,
                                        std::string("   <!-- Patching to files in archives -->"),
                                        std::string("   ") + Patcher::k_fileListBanner,
                                        std::string("   <target location=\"user\">")})
            EXPECT_EQ(writer.WriteLine(line).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.Write(rebuild).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.WriteLine("   </target>").GetLevel(), SUCCESS);
        EXPECT_EQ(Patcher::WriteFileListClosing(writer, archiveCount).GetLevel(), SUCCESS);
        return temporary.Path() + "/" + Patcher::k_fileListName;
    }

    // The outputs of the hard-disk files the section took out of the map,
    // each once: the uninstaller's files without a folder are dropped.
    std::multiset<std::string> HandledFiles(const Patcher::CandidateMap& before, const Scenario& scenario) const
    {
        std::multiset<std::string> files;
        for (const auto& [key, candidate] : before)
        {
            const std::string described = key + "|" + candidate.locale;
            if (!candidate.isHdFile || HasLine(scenario.remaining, described))
                continue;
            if (!candidate.inUninstallFolder)
                files.insert(game.InstallPath() + key);
            else if (scenario.uninstallFolder)
                files.insert(k_uninstallFolder + key);
        }
        return files;
    }

    static constexpr const char* k_uninstallFolder = "\\Games\\Zyrhold Uninstall\\";

    // The header of the framed list needs the build's key setting.
    VarnholtTest::ScopedTestSignatureKey signatureKey;
    Varnholt::Test::TempFolder temporary;
    VarnholtTest::GameFolder game{Options(GetParam())};
    Patcher::PatchCandidateTables tables;
    Patcher::LocaleList installedLocales;
    Patcher::PatchSettings settings;
};

TEST_P(DiskPatchesTest, WritesTheGoldenTextAndLeavesOnlyArchivedFiles)
{
    const Scenario& scenario = GetParam();
    WriteArchives(scenario);
    ReadPatch(scenario);
    settings.universal = scenario.universal;
    settings.installBuild = "5678";
    const Patcher::CandidateMap before = tables.candidates;

    LineWriter diskPatches;
    LineWriter rebuild;
    Patcher::RepackEntryList repackEntries;
    Patcher::BackupLines lines;
    const Patcher::GeneratorState& state = Patcher::Generator();
    InstallerStatus status =
        Patcher::WriteDiskPatches(diskPatches, game.InstallPath(), installedLocales, state.localeBackupFlags,
                                  tables.candidates, tables.hdFiles, repackEntries, lines, settings);
    EXPECT_EQ(status.GetLevel(), scenario.level) << status.GetText();
    EXPECT_EQ(status.GetMessage(), scenario.message);
    if (!status.IsFatal())
    {
        status = Patcher::WriteBackupArchiveRebuild(rebuild, installedLocales, game.InstallPath(),
                                                    state.localeBackupFlags, lines);
        EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
    }
    const std::string text = std::string(diskPatches.GetPendingText()) + std::string(rebuild.GetPendingText());
    EXPECT_EQ(text, VarnholtTest::GoldenText(std::string("DiskPatches/") + scenario.name + ".txt",
                                             {{"@GAME@", game.InstallPath()}, {"@UNINSTALL@", k_uninstallFolder}}));
    EXPECT_EQ(Describe(tables.candidates), scenario.remaining);
    EXPECT_TRUE(repackEntries.empty());
    if (status.IsFatal())
        return;

    // The list the generator would write around the two sections loads, and
    // patches each hard-disk file it handled exactly once.
    const std::string path = WriteFileList(diskPatches.GetPendingText(), rebuild.GetPendingText());
    OperationList operations;
    {
        ScopedRecordingTags recording;
        const InstallerStatus loaded = LoadFileListFromFile(path.c_str(), operations);
        ASSERT_EQ(loaded.GetLevel(), SUCCESS) << loaded.GetText();
    }
    std::vector<InstallerStatus> statuses;
    EXPECT_TRUE(operations.RunValidate(statuses));
    for (const InstallerStatus& shown : statuses)
        ADD_FAILURE() << shown.GetText();
    const LoadedPatches loaded = WalkOperations(operations);
    EXPECT_EQ(loaded.faults, Lines{});
    EXPECT_EQ(loaded.fileOutputs, HandledFiles(before, scenario));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DiskPatchesTest, ::testing::ValuesIn(k_scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Hand-built tables

Patcher::LocaleList Locales(const Lines& codes)
{
    Patcher::LocaleList list;
    for (std::size_t i = 0; i < codes.size(); ++i)
        std::memcpy(list.slots[i], codes[i].c_str(), 4);
    return list;
}

Patcher::PatchCandidate HardDiskCandidate(const std::string& member, std::uint32_t size, const char* locale)
{
    Patcher::PatchCandidate candidate(member, nullptr, false, false, size, false, 0, locale);
    candidate.isHdFile = true;
    return candidate;
}

Patcher::HdFileEntry HeldEntry(const char* locale, std::uint32_t size)
{
    Patcher::HdFileEntry entry;
    entry.inBackup = 1;
    std::snprintf(entry.locale, sizeof entry.locale, "%s", locale);
    entry.backupSize = size;
    return entry;
}

class DiskPatchLinesTest : public VarnholtTest::GeneratorTest
{
protected:
    InstallerStatus WriteBoth(LineWriter& writer)
    {
        const Patcher::GeneratorState& state = Patcher::Generator();
        InstallerStatus status = Patcher::WriteDiskPatches(writer, installPath, locales, state.localeBackupFlags,
                                                           candidates, hdFiles, repackEntries, lines, settings);
        status.Combine(
            Patcher::WriteBackupArchiveRebuild(writer, locales, installPath, state.localeBackupFlags, lines));
        return status;
    }

    std::string installPath = "\\Games\\Zyr & \"hold\"\\";
    Patcher::LocaleList locales = Locales({"base", "enUS"});
    Patcher::CandidateMap candidates;
    Patcher::HdFileMap hdFiles;
    Patcher::RepackEntryList repackEntries;
    Patcher::BackupLines lines;
    Patcher::PatchSettings settings;
};

TEST_F(DiskPatchLinesTest, EveryValueIsEscapedAndNoLineIsCut)
{
    // A key longer than any fixed line buffer, with every character that
    // needs an entity.
    const std::string key = std::string(3000, 'k') + "\\A&B<c>\".txt";
    const std::string keyText = std::string(3000, 'k') + "\\A&amp;B&lt;c&gt;&quot;.txt";
    const std::string pathText = "\\Games\\Zyr &amp; &quot;hold&quot;\\";
    candidates.emplace(key, HardDiskCandidate("Patch\\<p>.ptc", 7, "base"));
    candidates.emplace("Manual.pdf", HardDiskCandidate("Patch\\M&M.ptc", 8, "enUS"));
    hdFiles.emplace("Manual.pdf", HeldEntry("enUS", 9));
    Patcher::Generator().backupIndex["enUS"]["Manual.pdf"] = 9;
    Patcher::Generator().localeBackupFlags[1] = 1;

    LineWriter writer;
    EXPECT_EQ(WriteBoth(writer).GetLevel(), SUCCESS);
    const Lines written = SplitLines(writer.GetPendingText());
    const Lines expected = {
        "    <archive origin=\"root\" channel=\"0\" path=\"" + pathText + "Data\\enUS\\backup-enUS.KRV\">",
        "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Manual.pdf\" "
        "input1=\"Patch\\M&amp;M.ptc\" to=\"" + pathText + "Manual.pdf\" size=\"9?\" /></repack_into>",
        "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"" + pathText + keyText +
            "\" input1=\"Patch\\&lt;p&gt;.ptc\" to=\"" + pathText + keyText + "\" size=\"7?\" /></repack_into>",
        "     <archive origin=\"root\" channel=\"0\" path=\"" + pathText + "Data\\enUS\\backup-enUS.KRV\">",
        "      <repack type=\"patch\" input0=\"Manual.pdf\" input1=\"Patch\\M&amp;M.ptc\" to=\"Manual.pdf\" "
        "size=\"9?\" />",
        "     <repack type=\"patch\" input0=\"" + pathText + keyText + "\" input1=\"Patch\\&lt;p&gt;.ptc\" to=\"" +
            keyText + "\" size=\"7?\" />",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(HasLine(written, line)) << line.substr(0, 200);
    EXPECT_TRUE(candidates.empty());
}

TEST_F(DiskPatchLinesTest, ACopyLineStaysAsFirstStoredForItsKey)
{
    // The entries come in byte order of their names, "README.TXT" first;
    // the rebuild takes the three for one member, and the first line stays.
    hdFiles.emplace("Readme.txt", HeldEntry("base", 10));
    hdFiles.emplace("Readme.txt", HeldEntry("enUS", 20));
    hdFiles.emplace("README.TXT", HeldEntry("enUS", 30));
    Patcher::Generator().backupIndex["enUS"] = {{"Readme.txt", 20}, {"README.TXT", 30}};
    Patcher::Generator().localeBackupFlags[1] = 1;
    // A patched file of another key, so that the rebuild is written.
    candidates.emplace("Manual.pdf", HardDiskCandidate("Patch\\Manual.ptc", 8, "enUS"));

    LineWriter writer;
    EXPECT_EQ(WriteBoth(writer).GetLevel(), SUCCESS);
    ASSERT_EQ(lines.backupCopyLines[1].size(), 1u);
    EXPECT_EQ(lines.backupCopyLines[1].begin()->second.line,
              "      <repack type=\"krvcopy\" input0=\"README.TXT\" size=\"30\" />");
}

TEST_F(DiskPatchLinesTest, AMemberMarkedByACodeInOtherCaseIsStillCopied)
{
    // hdfiles.lst gave these locales in other letter case; the backup index
    // matched them ignoring case and marked them held in enUS's backup.
    hdFiles.emplace("Readme.txt", HeldEntry("ENUS", 20));
    hdFiles.emplace("Shared.txt", HeldEntry("BASE", 30));
    Patcher::Generator().backupIndex["enUS"] = {{"Readme.txt", 20}, {"Shared.txt", 30}};
    Patcher::Generator().localeBackupFlags[1] = 1;
    // A patched file of another key, so that the rebuild is written.
    candidates.emplace("Manual.pdf", HardDiskCandidate("Patch\\Manual.ptc", 8, "enUS"));

    LineWriter writer;
    EXPECT_EQ(WriteBoth(writer).GetLevel(), SUCCESS);
    const Lines written = SplitLines(writer.GetPendingText());
    EXPECT_TRUE(HasLine(written, "      <repack type=\"krvcopy\" input0=\"Readme.txt\" size=\"20\" />"));
    EXPECT_TRUE(HasLine(written, "      <repack type=\"krvcopy\" input0=\"Shared.txt\" size=\"30\" />"));
}

TEST_F(DiskPatchLinesTest, AFailedWriteFromTheBackupsEndsTheSectionThere)
{
    Varnholt::Test::TempFolder folder;
    const std::string path = folder.Path() + "/InstallerFileList.xml";
    // Enough lines from the backup for the writer to flush.
    for (int i = 0; i < 40; ++i)
    {
        const std::string key = "File" + std::to_string(i) + ".txt";
        candidates.emplace(key, HardDiskCandidate("Patch\\" + key + ".ptc", 100, "enUS"));
        hdFiles.emplace(key, HeldEntry("enUS", 100));
        Patcher::Generator().backupIndex["enUS"][key] = 100;
    }
    candidates.emplace("Readme.txt", HardDiskCandidate("Patch\\Readme.ptc", 7, "base"));
    Patcher::Generator().localeBackupFlags[1] = 1;

    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    InstallerStatus status;
    {
        Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpWriteAt, "InstallerFileList.xml"}});
        const Patcher::GeneratorState& state = Patcher::Generator();
        status = Patcher::WriteDiskPatches(writer, installPath, locales, state.localeBackupFlags, candidates, hdFiles,
                                           repackEntries, lines, settings);
    }
    EXPECT_EQ(status.GetLevel(), ERROR);
    // Neither the disk step nor the close of the target followed.
    EXPECT_EQ(writer.GetPendingText().find("from the hard drive"), std::string_view::npos);
    EXPECT_EQ(writer.GetPendingText().find("</target>"), std::string_view::npos);
    EXPECT_EQ(Describe(candidates), Lines{"Readme.txt|base"});
    EXPECT_TRUE(lines.diskPatchLines.empty());
    writer.Close();
}

TEST_F(DiskPatchLinesTest, IgnoreBackupKrvLeavesTheBackupsAloneAndQueuesNothing)
{
    candidates.emplace("Manual.pdf", HardDiskCandidate("Patch\\Manual.ptc", 8, "enUS"));
    candidates.emplace("Readme.txt", HardDiskCandidate("Patch\\Readme.ptc", 7, "base"));
    hdFiles.emplace("Manual.pdf", HeldEntry("enUS", 9));
    hdFiles.emplace("Readme.txt", HeldEntry("enUS", 10));
    Patcher::Generator().backupIndex["enUS"] = {{"Manual.pdf", 9}, {"Readme.txt", 10}};
    Patcher::Generator().localeBackupFlags[1] = 1;
    Patcher::Generator().ignoreBackupKrv = true;

    LineWriter writer;
    EXPECT_EQ(WriteBoth(writer).GetLevel(), SUCCESS);
    const std::string text(writer.GetPendingText());
    EXPECT_EQ(text.find("backup-enUS.KRV"), std::string::npos);
    EXPECT_NE(text.find("to=\"" + std::string("\\Games\\Zyr &amp; &quot;hold&quot;\\Manual.pdf")), std::string::npos);
    EXPECT_NE(text.find("to=\"" + std::string("\\Games\\Zyr &amp; &quot;hold&quot;\\Readme.txt")), std::string::npos);
    EXPECT_TRUE(lines.backupPatchLines.empty());
    EXPECT_TRUE(lines.diskPatchLines.empty());
    EXPECT_TRUE(lines.basePatchLines.empty());
    for (const Patcher::BackupCopyLineMap& copyLines : lines.backupCopyLines)
        EXPECT_TRUE(copyLines.empty());
    EXPECT_TRUE(candidates.empty());
}

TEST_F(DiskPatchLinesTest, TheRebuildWritesStoredLinesByExactLocale)
{
    locales = Locales({"base", "enUS", "deDE"});
    Patcher::Generator().localeBackupFlags[1] = 1;
    lines.backupCopyLines[1].emplace("a.txt", Patcher::LocaleLine{"enUS", "copy a as stored"});
    lines.backupPatchLines = {{"ENUS", "backup line of another code"}, {"deDE", "backup line of deDE"}};
    lines.basePatchLines = {{"base", "base line of base"}};
    lines.diskPatchLines = {{"enUS", "disk line of enUS"}, {"base", "disk line of base"}};

    LineWriter writer;
    EXPECT_EQ(Patcher::WriteBackupArchiveRebuild(writer, locales, installPath, Patcher::Generator().localeBackupFlags,
                                                 lines)
                  .GetLevel(),
              SUCCESS);
    const std::string path = "\\Games\\Zyr &amp; &quot;hold&quot;\\Data\\";
    const Lines expected = {
        "",
        std::string("    ") + "<!-- " + std::string(72, '=') + " -->",
        "    <!-- Update (rebuild) backup.KRV archives -->",
        std::string("    ") + "<!-- " + std::string(72, '=') + " -->",
        "    <!-- updating backup.KRV -->",
        "    <repack_into type=\"krv\" options=\"type_and_creator/Z!rvZyr!\" conflict=\"replace\" "
        "container=\"Data\\enUS\\backup-enUS.KRV\">",
        "     <archive origin=\"root\" channel=\"0\" path=\"" + path + "enUS\\backup-enUS.KRV\">",
        "copy a as stored",
        "     </archive>",
        "     <archive origin=\"root\" channel=\"0\" path=\"" + path + "enUS\\base-enUS.KRV\">",
        "base line of base",
        "     </archive>",
        "disk line of enUS",
        "disk line of base",
        "    </repack_into>",
        // deDE's flag is 0: its backup line has no old archive to come from.
        "    <!-- updating backup.KRV -->",
        "    <repack_into type=\"krv\" options=\"type_and_creator/Z!rvZyr!\" conflict=\"replace\" "
        "container=\"Data\\deDE\\backup-deDE.KRV\">",
        "     <archive origin=\"root\" channel=\"0\" path=\"" + path + "deDE\\base-deDE.KRV\">",
        "base line of base",
        "     </archive>",
        "disk line of base",
        "    </repack_into>",
    };
    EXPECT_EQ(SplitLines(writer.GetPendingText()), expected);
}

TEST(BaseArchiveMemberNameTest, ReplacesTheFirstBuildFolderUpToItsSeparator)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Versions\\B1234\\x", "Versions\\B5678\\x"},
        {"Data\\Versions\\B1234\\y", "Data\\Versions\\B5678\\y"},
        {"Other\\z", "Other\\z"},
        // No separator after the build: not a folder.
        {"Versions\\B1234", "Versions\\B1234"},
        {"Versions\\B\\x", "Versions\\B5678\\x"},
        {"A\\Versions\\B1\\b\\Versions\\B2\\c", "A\\Versions\\B5678\\b\\Versions\\B2\\c"},
        // The folder name is compared exactly.
        {"versions\\b1234\\x", "versions\\b1234\\x"},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(Patcher::BaseArchiveMemberName(key, "5678"), expected) << key;
}

} // namespace
