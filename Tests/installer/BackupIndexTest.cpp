// The per-locale backup step: the index of each locale's backup archive and
// the hard-disk files it marks, over archives written by the archive library.
#include "Patcher/BackupIndex.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{

using Patcher::HdFileEntry;
using Patcher::HdFileMap;
using VarnholtTest::PatchArchiveBuilder;

using Lines = std::vector<std::string>;
using MemberSizes = std::map<std::string, std::uint64_t>;

// Flattens each entry to "name|locale|inBackup|backupSize", so one comparison covers content and
// order. Entries sharing a name come out in the order they were inserted, which the expected lists
// rely on.
Lines Describe(const HdFileMap& hdFiles)
{
    Lines out;
    for (const auto& [name, entry] : hdFiles)
        out.push_back(name + "|" + entry.locale + "|" + std::to_string(entry.inBackup) + "|" +
                      std::to_string(entry.backupSize));
    return out;
}

HdFileEntry Entry(const char* locale)
{
    HdFileEntry entry;
    // The bounded print cuts a code that is too long for the array and always ends it with a NUL.
    std::snprintf(entry.locale, sizeof entry.locale, "%s", locale);
    return entry;
}

// Provides a game folder with two locales and runs the marking step against it. Results show up in
// three places: hdFiles, flag and the shared Generator() state.
class BackupIndexTest : public VarnholtTest::GeneratorTest
{
protected:
    BackupIndexTest() : game(Options()) {}

    // Static because the constructor calls it while the members are still being initialized.
    static VarnholtTest::GameFolderOptions Options()
    {
        VarnholtTest::GameFolderOptions options;
        options.locales = {"enUS", "deDE"};
        return options;
    }

    // The backup archive of the locale, internal form, and on disk.
    std::string BackupPath(const char* locale) const
    {
        return game.InstallPath() + Patcher::BackupArchiveName(locale);
    }
    // Must lead to the same file as BackupPath: the tests write the archive through this path, and
    // the step opens it through the other. For enUS it ends in /Data/enUS/backup-enUS.KRV.
    std::string BackupFile(const std::string& locale) const
    {
        return game.DataParent() + "/Data/" + locale + "/backup-" + locale + ".KRV";
    }

    // Passes the fixture's own flag and map, so the effects of several calls add up unless a test
    // resets them.
    InstallerStatus Mark(const char* locale)
    {
        return Patcher::MarkBackupHdFiles(BackupPath(locale), locale, flag, hdFiles);
    }

    VarnholtTest::GameFolder game;
    HdFileMap hdFiles;
    std::uint8_t flag = 0;
};

TEST_F(BackupIndexTest, MembersOfKnownSizesMarkTheirHardDiskFiles)
{
    PatchArchiveBuilder backup;
    backup.AddMember("Zyrhold.app\\Contents\\MacOS\\Zyrhold", 5000)
        .AddMember("Readme.txt", 12)
        .AddMember("Manual.pdf", 300)
        .AddMember("Extra.txt", 7);
    ASSERT_TRUE(backup.Write(BackupFile("enUS")));
    hdFiles.emplace("Zyrhold.app\\Contents\\MacOS\\Zyrhold", Entry("base"));
    hdFiles.emplace("Readme.txt", Entry("base"));
    // A second entry under the same name, so the step has to choose between base and the locale's
    // own entry.
    hdFiles.emplace("Readme.txt", Entry("ENUS"));
    hdFiles.emplace("Manual.pdf", Entry("deDE"));

    const InstallerStatus status = Mark("enUS");
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
    EXPECT_EQ(flag, 1);
    const MemberSizes expected = {{"Extra.txt", 7},
                                  {"Manual.pdf", 300},
                                  {"Readme.txt", 12},
                                  {"Zyrhold.app\\Contents\\MacOS\\Zyrhold", 5000}};
    EXPECT_EQ(Patcher::Generator().backupIndex["enUS"], expected);
    // A base entry is marked and none added; the locale's own entry (in
    // any case) wins over base; an unlisted member gets a new marked entry
    // for the locale, as does one listed only for another locale.
    EXPECT_EQ(Describe(hdFiles), (Lines{"Extra.txt|enUS|1|7", "Manual.pdf|deDE|0|0", "Manual.pdf|enUS|1|300",
                                        "Readme.txt|base|0|0", "Readme.txt|ENUS|1|12",
                                        "Zyrhold.app\\Contents\\MacOS\\Zyrhold|base|1|5000"}));
    // The index compares codes byte for byte.
    EXPECT_EQ(Patcher::Generator().backupIndex.count("ENUS"), 0u);
}

TEST_F(BackupIndexTest, AnEmptyArchiveGivesAnEntryAndLeavesTheFlag)
{
    ASSERT_TRUE(PatchArchiveBuilder().Write(BackupFile("enUS")));
    EXPECT_EQ(Mark("enUS").GetLevel(), SUCCESS);
    EXPECT_EQ(flag, 0);
    // The count comes first because indexing a standard map would itself create the empty entry
    // that the next line looks for.
    ASSERT_EQ(Patcher::Generator().backupIndex.count("enUS"), 1u);
    EXPECT_TRUE(Patcher::Generator().backupIndex["enUS"].empty());
    EXPECT_TRUE(hdFiles.empty());
}

TEST_F(BackupIndexTest, AMissingArchiveOrAnEmptyCodeChangesNothing)
{
    hdFiles.emplace("Readme.txt", Entry("base"));
    EXPECT_EQ(Mark("enUS").GetLevel(), SUCCESS);
    // The driver runs the step for the empty slots after the last code too.
    EXPECT_EQ(Mark("").GetLevel(), SUCCESS);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(Patcher::Generator().backupIndex.empty());
    EXPECT_TRUE(Patcher::Generator().unreadableBackups.empty());
    EXPECT_EQ(Describe(hdFiles), (Lines{"Readme.txt|base|0|0"}));
}

// A backup archive that is there but cannot be read must not be rebuilt
// from the patched members alone.
TEST_F(BackupIndexTest, AnUnreadableBackupIsKeptAndWarnedAbout)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Each crafted archive begins with a sound Readme.txt before the damage is added. If the step
    // marked members while still reading, the base Readme.txt entry would change and the final
    // comparison would fail.
    auto crafted = [](auto damage) {
        Varnholt::Test::ArchiveBuilder builder;
        builder.Add("Readme.txt", Varnholt::Test::TextBytes(100));
        damage(builder);
        return builder.Build();
    };
    const std::string garbage = "this is not an archive at all, only some text that fills a file";
    const Case cases[] = {
        {"not an archive", std::vector<std::uint8_t>(garbage.begin(), garbage.end())},
        {"a plain member whose stored size differs from its size", crafted([](Varnholt::Test::ArchiveBuilder& b) {
             Varnholt::Test::BuilderMember damaged;
             damaged.name = "Damaged.txt";
             damaged.data = Varnholt::Test::TextBytes(5000);
             // Stored uncompressed, a member should take as many bytes as its size; here 4999 is
             // recorded against 5000, and that mismatch makes the whole archive count as
             // unreadable.
             damaged.compress = false;
             damaged.overrideStoredSize = true;
             damaged.storedSize = 4999;
             b.Add(damaged);
         })},
        {"a member named with braces", crafted([](Varnholt::Test::ArchiveBuilder& b) {
             // The archive is otherwise well formed; the member's name alone is enough to have it
             // refused.
             b.Add("{PublicKey}.txt", Varnholt::Test::TextBytes(10));
         })},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The generator state outlives a loop pass. Without the reset, the enUS mark left by one
        // case would satisfy the unreadableBackups check of the next.
        Patcher::ResetGeneratorStateForTesting();
        hdFiles.clear();
        hdFiles.emplace("Readme.txt", Entry("base"));
        flag = 0;
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(BackupFile("enUS"), c.bytes));
        const InstallerStatus status = Mark("enUS");
        // Only a warning, so the problem is reported without the step returning an error.
        EXPECT_EQ(status.GetLevel(), WARNING);
        EXPECT_EQ(std::string(status.GetText()),
                  "The backup archive \"" + game.Folder() +
                      "/Data/enUS/backup-enUS.KRV\" could not be read and is left unchanged. Please contact "
                      "Varnholt Technical Support.");
        EXPECT_EQ(flag, 0);
        // These two checks set the outcome apart from its neighbours: an empty archive gets an
        // index entry with no members, a missing one leaves both collections untouched, and an
        // unreadable one is listed only in unreadableBackups.
        EXPECT_EQ(Patcher::Generator().backupIndex.count("enUS"), 0u);
        EXPECT_EQ(Patcher::Generator().unreadableBackups.count("enUS"), 1u);
        EXPECT_EQ(Describe(hdFiles), (Lines{"Readme.txt|base|0|0"}));
    }
}

} // namespace
