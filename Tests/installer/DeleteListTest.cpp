// The delete list and the left-over clean-up of the generated file list,
// compared byte for byte with the texts in Tests/Data/PatchGenerator/.

#include "LineIO.h"
#include "Patcher/DeleteList.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "StringUtilities.h"
#include "Support/GeneratorFixture.h"
#include "Support/GoldenText.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string InternalFolder(const std::string& folder) { return ToBackslashPath(folder + "/"); }

void WriteFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

Patcher::LocaleList Locales(const std::vector<std::string>& codes)
{
    Patcher::LocaleList list;
    for (std::size_t i = 0; i < codes.size(); ++i)
        std::memcpy(list.slots[i], codes[i].c_str(), 4);
    return list;
}

// The lines between the first start line and the next end line sorted, so
// that texts whose walk order follows the directory order compare equal.
std::string SortWalkLines(const std::string& text)
{
    const std::string start = "  <target location=\"root\">\r\n";
    const std::size_t begin = text.find(start);
    if (begin == std::string::npos)
        return text;
    const std::size_t first = begin + start.size();
    const std::size_t end = text.find("  </target>\r\n", first);
    std::vector<std::string> lines;
    for (std::size_t at = first; at < end;)
    {
        const std::size_t next = text.find("\r\n", at) + 2;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line;
    return text.substr(0, first) + sorted + text.substr(end);
}

class DeleteListTest : public VarnholtTest::GeneratorTest
{
protected:
    DeleteListTest() { engine.SetBootstrapPath(InternalFolder(patch.Path())); }
    ~DeleteListTest() override { Patcher::ClosePatchArchives(archives); }

    // Opens a patch archive that holds the delete list (none when null).
    void OpenDeleteList(const char* text)
    {
        Patcher::ClosePatchArchives(archives);
        VarnholtTest::PatchArchiveBuilder builder;
        if (text != nullptr)
            builder.AddText(Patcher::k_deleteListName, text);
        builder.AddMissingRequiredLists();
        ASSERT_TRUE(builder.Write(patch / "zyr-patch.KRV"));
        engine.SetPatchList({"zyr-patch.KRV"});
        ASSERT_EQ(Patcher::OpenPatchArchives(archives).GetLevel(), SUCCESS);
    }

    std::string Install() const { return InternalFolder(game.Path()); }

    Varnholt::Test::TempFolder patch;
    Varnholt::Test::TempFolder game;
    Patcher::PatchArchiveList archives;
};

TEST_F(DeleteListTest, EntriesThatExistBecomeDeletesOfTheirKind)
{
    WriteFile(game / "Data/Old.txt", "old");
    fs::create_directories(game / "Interface/Empty");
    fs::create_directories(game / "Tools/Viewer.APP/Contents");
    const std::string golden = VarnholtTest::GoldenText("DeleteList.txt");
    // Every list names the same entries: line ends of each kind, a second
    // spelling of one entry, short lines and a missing entry.
    const char* const lists[] = {
        "Data\\Old.txt\r\nInterface\\Empty\r\nx\r\n\r\nMissing.txt\r\nTools\\Viewer.APP\r\ndata\\OLD.TXT\r\n",
        "Tools\\Viewer.APP\nData\\Old.txt\nMissing.txt\n\nInterface\\Empty\nDATA\\old.txt",
        "Data\\Old.txt\rTools\\Viewer.APP\rInterface\\Empty\rMissing.txt\ry\r",
    };
    for (const char* list : lists)
    {
        SCOPED_TRACE(list);
        OpenDeleteList(list);
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteDeleteList(writer, Install()).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), golden);
    }
}

TEST_F(DeleteListTest, AMissingListOrAnEntryLeavingTheGameFolderEndsAfterTheHeading)
{
    const std::string golden = VarnholtTest::GoldenText("DeleteList.txt");
    const std::string heading = golden.substr(0, golden.find("  <!-- handle delete list -->"));
    struct Case
    {
        const char* list;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "delete.lst"},
        {"Data\\Old.txt\r\n..\\..\\etc\\passwd\r\n", "Invalid path on line 2 of delete.lst."},
        {"x\r\n/etc/passwd\r\n", "Invalid path on line 2 of delete.lst."},
        {"Data\\{Key}.txt\r\n", "Invalid path on line 1 of delete.lst."},
        {"Data\\Bad\x01.txt\r\n", "Invalid path on line 1 of delete.lst."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.list ? c.list : "no delete.lst");
        OpenDeleteList(c.list);
        LineWriter writer;
        const InstallerStatus status = Patcher::WriteDeleteList(writer, Install());
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
        EXPECT_EQ(writer.GetPendingText(), heading);
    }
}

TEST_F(DeleteListTest, TheWalkListsTemporaryFilesInsideTheGameOnly)
{
    WriteFile(game / "a.Temporary", "1234567");
    WriteFile(game / "b.TEMPORARY", "");
    WriteFile(game / "c & d.Temporary", "abc");
    WriteFile(game / "c.Trash", "kept");
    WriteFile(game / "d.tmp", "kept");
    std::string deep = game.Path();
    for (int level = 1; level <= 15; ++level)
    {
        // Appended piece by piece, which GCC 12 does not misread as
        // overlapping copies.
        deep += '/';
        deep += std::to_string(level);
    }
    WriteFile(deep + "/deep.Temporary", "x");
    WriteFile(deep + "/16/deeper.Temporary", "xx");
    // Links lead out of the game folder: neither entered nor listed.
    Varnholt::Test::TempFolder outside;
    WriteFile(outside / "x.Temporary", "outside");
    fs::create_directory_symlink(outside.Path(), game / "outside");
    fs::create_symlink(outside / "x.Temporary", game / "y.Temporary");
    // Names the document cannot carry.
    WriteFile(game / "new\nline.Temporary", "n");
    WriteFile(game / "bad\xff.Temporary", "b");

    LineWriter writer;
    EXPECT_EQ(Patcher::WriteLeftoverCleanup(writer, Install(), Locales({"base", "enUS", "deDE"})).GetLevel(),
              SUCCESS);
    const std::string text(writer.GetPendingText());
    // Only levels up to 15 are walked: the line of level 15 is the only deep one.
    const std::string golden = VarnholtTest::GoldenText("LeftoverCleanup.txt", {{"@GAME@", Install()}});
    EXPECT_EQ(SortWalkLines(text), SortWalkLines(golden));
}

// The walk writes its lines itself; a write that fails on the way must fail
// the section, or the document would be finished without those deletes.
TEST_F(DeleteListTest, AWalkLineThatCannotBeWrittenFailsTheSection)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Enough lines that the writer flushes while the walk is under way.
    for (int i = 0; i < 100; ++i)
        WriteFile(game / ("leftover-with-a-long-name-" + std::to_string(i) + ".Temporary"), "x");
    LineWriter writer;
    ASSERT_EQ(writer.OpenAppend("/dev/full").GetLevel(), SUCCESS);
    EXPECT_EQ(Patcher::WriteLeftoverCleanup(writer, Install(), Locales({"base"})).GetLevel(), ERROR);
}

TEST_F(DeleteListTest, TheCachePartIsWrittenWithoutAGameFolder)
{
    const std::string golden = VarnholtTest::GoldenText("LeftoverCleanup.txt", {{"@GAME@", Install()}});
    const std::string cache = golden.substr(golden.find("  <!-- cleaning up ZDBs -->"));
    const std::string locales = "    <create_folder path=\"Cache\\ZDB\\enUS\"";
    const std::string baseOnly = cache.substr(0, cache.find(locales)) + "  </target>\r\n";
    {
        SCOPED_TRACE("no game folder");
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteLeftoverCleanup(writer, InternalFolder(game / "missing"),
                                                Locales({"base", "enUS", "deDE"}))
                      .GetLevel(),
                  SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), cache);
    }
    {
        SCOPED_TRACE("base only");
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteLeftoverCleanup(writer, InternalFolder(game / "missing"), Locales({"base"}))
                      .GetLevel(),
                  SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), baseOnly);
    }
}

TEST(LeftoverNamesTest, OnlyTheTemporaryExtensionIsALeftover)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.Temporary", true}, {"b.TEMPORARY", true}, {"dir.x\\c.temporary", true}, {"c.Trash", false},
        {"d.tmp", false},      {"Temporary", false},  {"dir.Temporary\\e", false},   {"f.Temporary.txt", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Patcher::IsLeftoverTemporaryFileName(name), expected) << name;
}

} // namespace
