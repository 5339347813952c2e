// The section that writes the game's new patch archives, for a table of
// candidate maps: the text byte for byte (CR LF after every line) and the
// candidates it leaves in the map.

#include "LineIO.h"
#include "Patcher/ArchiveNamePool.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchArchiveUpdate.h"
#include "Patcher/PatchCandidates.h"
#include "StringUtilities.h"
#include "Support/FileFaults.h"
#include "Support/GeneratorFixture.h"
#include "Support/TestSupport.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

// One candidate of the map: a copy patch unless it names a container, is
// carried over, is a deletion or lives on the hard disk.
struct Listed
{
    // The path of the file inside its archive. It is the key in the candidate map and appears in
    // the text as the target.
    std::string key;
    // The locale, optionally followed by a backslash and a named archive. From "base\Art.KRV" the
    // locale picks the block, and "Art.KRV\" goes in front of the target's path.
    std::string prefix = "base";
    // The patch's own file name, written as an input of a copy patch or a patch. Deletions and
    // carried-over files leave it empty.
    std::string member = {};
    // Null makes a copy patch. Otherwise it is the archive that holds the old data, and the file
    // is written inside that archive's element. For a carried-over file it is the archive to copy
    // from.
    const char* container = nullptr;
    bool carried = false;
    bool deletion = false;
    bool hdFile = false;
    // Written with a question mark after it, so 10 becomes "10?". Delete markers and emptied fonts
    // get a plain 0 instead.
    std::uint32_t size = 0;
};

// One row of the table. The members have defaults, so a row names only what differs from a single
// "base" locale with no files on disk. Designated initializers must follow the order of
// declaration, so moving a member here means reordering the rows.
struct Case
{
    const char* name = {};
    // The position in this list is the slot that the font lists refer to: with base, enUS and
    // deDE, slot 1 is enUS and slot 2 is deDE.
    Lines locales = {"base"};
    // Counts from 0, while the names start without a number: 0 gives patch.KRV, 1 gives
    // patch-2.KRV and 2 gives patch-3.KRV. The other locales follow the same count with their code
    // in the name, such as patch-enUS-2.KRV.
    std::int32_t patchIndex = 0;
    std::vector<Listed> candidates = {};
    // Files that exist, '/' paths below the game folder.
    Lines existing = {};
    // Font members to clear by slot.
    std::map<int, Lines> fonts = {};
    // The lines after the section's heading.
    Lines body = {};
    // The candidates left, as "key|locale".
    Lines remaining = {};
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string k_banner = std::string("    ") + Patcher::k_fileListBanner;

// Expected in front of every body, even when the map is empty and no block follows. It is kept out
// of the table so that the rows hold only what varies.
Lines Heading() { return {"", k_banner, "    <!-- Update patch.KRV archives -->", k_banner}; }

// The lines that open the block of one archive, starting with the blank line that separates it
// from what came before. The closing line is not included, because a row puts its own contents in
// between.
Lines Opening(const std::string& archive)
{
    return {"",
            "    <!-- ====================================== -->",
            "    <!-- Write patches to " + archive + " -->",
            "    <!-- ====================================== -->",
            "    <repack_into type=\"krv\" options=\"type_and_creator/Z!rvZyr!\" conflict=\"replace\" container=\"" +
                archive + "\">"};
}

// The headings of a block's steps, in the order in which they are written. They appear whether or
// not the step has files, so each row with a block lists them all.
const char k_deletes[] = "     <!-- write delete markers -->";
const char k_migrate[] = "     <!-- migrate previous files -->";
const char k_apply[] = "     <!-- ========== apply patches ========== -->";
const char k_copies[] = "     <!-- apply copypatches -->";
const char k_close[] = "    </repack_into>";

// A block with nothing to write.
Lines EmptyBlock(const std::string& archive)
{
    // With no candidates for it, the block still consists of its opening, the four step headings
    // and the closing line.
    Lines lines = Opening(archive);
    lines.insert(lines.end(), {k_deletes, k_migrate, k_apply, k_copies, k_close});
    return lines;
}

// Flattens several groups into one list, so a row can mix the results of the helpers with literal
// lines. The order of the groups is the order of the expected text.
Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The text sits inside an attribute, so the quotes around the names are expected as entities. It
// names the archive directly before the new one in the chain: patch-3.KRV asks for patch-2.KRV,
// while patch-2.KRV asks for the unnumbered patch.KRV.
std::string Warning(const char* archive, const char* previous)
{
    return std::string("     <warn message=\"The patch file being installed, &quot;") + archive +
           ",&quot; will be ignored by the game because &quot;" + previous + "&quot; does not exist.\" />";
}

// The indent depends on the place: 5 spaces for a copy patch directly in the block, 6 within an
// archive element. The line comes before a file whose kind differs from the last one written.
// After a copied d.xml, a patched e.xml in the same locale therefore gets none, even though it
// opens a new archive element.
std::string Progress(int spaces, const char* meaning, const char* archive)
{
    return std::string(static_cast<std::size_t>(spaces), ' ') + "<progress message=\"Installing " + meaning +
           " into " + archive + "\" />";
}

// Goes through the generator's own pool, so the rows name containers by the same kind of pointer
// as the generator's candidates.
const char* Pooled(const char* name) { return Patcher::PoolArchiveName(name); }

// The comment line over a container's group. It is written once per container, however many files
// are patched from it, and so is the element below.
std::string ContainerGroup(const char* container)
{
    return std::string("     <!-- apply patches to data from ") + container + " -->";
}
// Opens the container. In a later patch of a named archive, four view elements follow before the
// files. They are nested, not side by side, which is why that row ends with five closing lines
// before the block's own.
std::string ContainerElement(const char* container)
{
    return std::string("     <archive origin=\"target\" channel=\"0\" path=\"") + container + "\">";
}

// In byte order "common" sorts before "texture". The row with two containers relies on this: it
// lists the texture file first and still expects the common group first.
const char k_common[] = "Data\\common.KRV";
const char k_texture[] = "Data\\texture.KRV";
const char k_locale[] = "Data\\enUS\\locale-enUS.KRV";

// The rows are built before main runs, since they call Pooled and Join. A row gives the candidates
// in any order; the body must follow the order of the map, as with c.KRV, which is written before
// a.xml. A row that sets no remaining lines demands that every candidate is gone afterwards. A
// locale gets a block only while candidates are left or it has fonts to clear: enUS is skipped
// once "base" has used up the map, but deDE gets one for its fonts alone.
const Case k_cases[] = {
    {.name = "EmptyMapWritesOnlyTheHeading", .locales = {"base", "enUS"}},
    {
        // Data\patch.KRV is missing, but the first of a chain has nothing
        // before it. The map is empty after "base": no block for enUS.
        .name = "FirstArchiveOfBaseThenNoMoreBlocks",
        .locales = {"base", "enUS"},
        .candidates = {{.key = "Interface\\Login.xml", .member = "Patch\\Login.ptc", .container = Pooled(k_common),
                        .size = 10}},
        .body = Join({Opening("Data\\patch.KRV"),
                      {k_deletes, k_migrate, k_apply, k_copies, ContainerGroup(k_common), ContainerElement(k_common),
                       Progress(6, "files", "patch.KRV"),
                       "      <repack type=\"patch\" input0=\"Interface\\Login.xml\" input1=\"Patch\\Login.ptc\" "
                       "to=\"Interface\\Login.xml\" size=\"10?\" />",
                       "     </archive>", k_close}}),
    },
    {
        .name = "GapInTheChainWarns",
        .patchIndex = 2,
        .candidates = {{.key = "Old.xml", .deletion = true}},
        .existing = {"Data/patch.KRV"},
        .body = Join({Opening("Data\\patch-3.KRV"),
                      {Warning("patch-3.KRV", "patch-2.KRV"), k_deletes,
                       "     <repack type=\"deletemarker\" to=\"Old.xml\" size=\"0\" />", k_migrate, k_apply,
                       k_copies, k_close}}),
    },
    {
        // The second archive of each chain needs the unnumbered one.
        .name = "SecondArchiveLooksForTheUnnumbered",
        .locales = {"base", "enUS"},
        .patchIndex = 1,
        .candidates = {{.key = "A.xml", .deletion = true}, {.key = "B.xml", .prefix = "enUS", .deletion = true}},
        .existing = {"Data/patch.KRV", "Data/enUS/patch-enUS-2.KRV"},
        .body = Join({Opening("Data\\patch-2.KRV"),
                      {k_deletes, "     <repack type=\"deletemarker\" to=\"A.xml\" size=\"0\" />", k_migrate, k_apply,
                       k_copies, k_close},
                      Opening("Data\\enUS\\patch-enUS-2.KRV"),
                      {Warning("patch-enUS-2.KRV", "patch-enUS.KRV"), k_deletes,
                       "     <repack type=\"deletemarker\" to=\"B.xml\" size=\"0\" />", k_migrate, k_apply, k_copies,
                       k_close}}),
    },
    {
        // Files of one extension are met together; b.XML is of the same
        // kind as a.xml. The memory is reset per locale and shared by the
        // copy patches and the patches of a locale.
        .name = "ProgressOnAChangeOfExtension",
        .locales = {"base", "enUS"},
        .candidates = {{.key = "a.xml", .member = "P\\a", .size = 1},
                       {.key = "b.XML", .member = "P\\b", .size = 2},
                       {.key = "c.KRV", .member = "P\\c", .size = 3},
                       {.key = "d.xml", .prefix = "enUS", .member = "P\\d", .size = 4},
                       {.key = "e.xml", .prefix = "enUS", .member = "P\\e", .container = Pooled(k_locale), .size = 5}},
        .body = Join({Opening("Data\\patch.KRV"),
                      {k_deletes, k_migrate, k_apply, k_copies, Progress(5, "game data", "patch.KRV"),
                       "     <repack type=\"copypatch\" input0_channel1=\"P\\c\" to=\"c.KRV\" size=\"3?\" />",
                       Progress(5, "files", "patch.KRV"),
                       "     <repack type=\"copypatch\" input0_channel1=\"P\\a\" to=\"a.xml\" size=\"1?\" />",
                       "     <repack type=\"copypatch\" input0_channel1=\"P\\b\" to=\"b.XML\" size=\"2?\" />", k_close},
                      Opening("Data\\enUS\\patch-enUS.KRV"),
                      {k_deletes, k_migrate, k_apply, k_copies, Progress(5, "files", "patch-enUS.KRV"),
                       "     <repack type=\"copypatch\" input0_channel1=\"P\\d\" to=\"d.xml\" size=\"4?\" />",
                       ContainerGroup(k_locale), ContainerElement(k_locale),
                       "      <repack type=\"patch\" input0=\"e.xml\" input1=\"P\\e\" to=\"e.xml\" size=\"5?\" />",
                       "     </archive>", k_close}}),
    },
    {
        // Groups follow the containers' byte order, not the files'.
        .name = "TwoContainersInContainerOrder",
        .candidates = {{.key = "x.txt", .member = "P\\x", .container = Pooled(k_texture), .size = 1},
                       {.key = "y.txt", .member = "P\\y", .container = Pooled(k_common), .size = 2}},
        .body = Join({Opening("Data\\patch.KRV"),
                      {k_deletes, k_migrate, k_apply, k_copies, ContainerGroup(k_common), ContainerElement(k_common),
                       Progress(6, "files", "patch.KRV"),
                       "      <repack type=\"patch\" input0=\"y.txt\" input1=\"P\\y\" to=\"y.txt\" size=\"2?\" />",
                       "     </archive>", ContainerGroup(k_texture), ContainerElement(k_texture),
                       "      <repack type=\"patch\" input0=\"x.txt\" input1=\"P\\x\" to=\"x.txt\" size=\"1?\" />",
                       "     </archive>", k_close}}),
    },
    {
        // A later patch of a file in a named archive reads the game's views
        // too. The archive's name comes from patch.lst: every '"' and '&'
        // of it is escaped, in the view as in the targets.
        .name = "ViewArchivesOfANamedArchiveEscaped",
        .patchIndex = 1,
        .candidates = {{.key = "Art\\a.blp", .prefix = "base\\Art & \"Co\".KRV", .member = "P\\a",
                        .container = Pooled(k_common), .size = 5},
                       {.key = "Art\\b.blp", .prefix = "base\\Art & \"Co\".KRV", .deletion = true}},
        .existing = {"Data/patch.KRV"},
        .body = Join({Opening("Data\\patch-2.KRV"),
                      {k_deletes,
                       "     <repack type=\"deletemarker\" to=\"Art &amp; &quot;Co&quot;.KRV\\Art\\b.blp\" size=\"0\" />",
                       k_migrate, k_apply, k_copies, ContainerGroup(k_common), ContainerElement(k_common),
                       "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\B$\\Patch.RK7Archive\" "
                       "view=\"Art &amp; &quot;Co&quot;.KRV\\\" optional=\"1\">",
                       "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\B$\\Patch-2.RK7Archive\" "
                       "view=\"Art &amp; &quot;Co&quot;.KRV\\\" optional=\"1\">",
                       "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\B$\\Patch-3.RK7Archive\" "
                       "view=\"Art &amp; &quot;Co&quot;.KRV\\\" optional=\"1\">",
                       "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\B$\\Patch-4.RK7Archive\" "
                       "view=\"Art &amp; &quot;Co&quot;.KRV\\\" optional=\"1\">",
                       Progress(6, "files", "patch-2.KRV"),
                       "      <repack type=\"patch\" input0=\"Art\\a.blp\" input1=\"P\\a\" "
                       "to=\"Art &amp; &quot;Co&quot;.KRV\\Art\\a.blp\" size=\"5?\" />",
                       "     </archive>", "     </archive>", "     </archive>", "     </archive>", "     </archive>",
                       k_close}}),
    },
    {
        // The first archive of the chain has no views to read.
        .name = "NoViewsForTheFirstArchive",
        .candidates = {{.key = "Art\\a.blp", .prefix = "base\\Art.KRV", .member = "P\\a",
                        .container = Pooled(k_common), .size = 5}},
        .body = Join({Opening("Data\\patch.KRV"),
                      {k_deletes, k_migrate, k_apply, k_copies, ContainerGroup(k_common), ContainerElement(k_common),
                       Progress(6, "files", "patch.KRV"),
                       "      <repack type=\"patch\" input0=\"Art\\a.blp\" input1=\"P\\a\" to=\"Art.KRV\\Art\\a.blp\" "
                       "size=\"5?\" />",
                       "     </archive>", k_close}}),
    },
    {
        // One pass per installed patch archive, the first file's first.
        .name = "CarriedOverFromTwoArchives",
        .candidates = {{.key = "a.txt", .container = Pooled("Data\\patch-2.KRV"), .carried = true, .size = 1},
                       {.key = "b.txt", .container = Pooled("Data\\patch.KRV"), .carried = true, .size = 2},
                       {.key = "c.txt", .container = Pooled("Data\\patch-2.KRV"), .carried = true, .size = 3}},
        .body = Join({Opening("Data\\patch.KRV"),
                      {k_deletes, k_migrate, "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch-2.KRV\">",
                       "      <repack type=\"krvcopy\" input0=\"a.txt\" size=\"1?\" />",
                       "      <repack type=\"krvcopy\" input0=\"c.txt\" size=\"3?\" />", "     </archive>",
                       "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch.KRV\">",
                       "      <repack type=\"krvcopy\" input0=\"b.txt\" size=\"2?\" />", "     </archive>", k_apply,
                       k_copies, k_close}}),
    },
    {
        .name = "OtherLocalesAndHardDiskFilesStay",
        .candidates = {{.key = "x.txt", .prefix = "frFR", .member = "P\\x", .size = 1},
                       {.key = "Zyrhold.app\\Zyrhold", .member = "P\\z", .hdFile = true, .size = 2},
                       {.key = "y.txt", .prefix = "frFR", .deletion = true}},
        .body = EmptyBlock("Data\\patch.KRV"),
        .remaining = {"Zyrhold.app\\Zyrhold|base", "x.txt|frFR", "y.txt|frFR"},
    },
    {
        // enUS deletes one of its fonts (any case): that one is not
        // emptied. deDE has nothing but fonts and still gets its block.
        .name = "FontsCleared",
        .locales = {"base", "enUS", "deDE"},
        .candidates = {{.key = "fonts\\cjksong.TTF", .prefix = "enUS", .deletion = true}},
        .fonts = {{1, {"Fonts\\CJKSONG.TTF", "Fonts\\CJKKAI.TTF"}}, {2, {"Fonts\\CJKLI.TTF"}}},
        .body = Join({EmptyBlock("Data\\patch.KRV"), Opening("Data\\enUS\\patch-enUS.KRV"),
                      {k_deletes, "     <repack type=\"deletemarker\" to=\"fonts\\cjksong.TTF\" size=\"0\" />",
                       "     <!-- clear fonts -->",
                       "     <repack type=\"emptyfile\" to=\"Fonts\\CJKKAI.TTF\" size=\"0\" />", k_migrate, k_apply,
                       k_copies, k_close},
                      Opening("Data\\deDE\\patch-deDE.KRV"),
                      {k_deletes, "     <!-- clear fonts -->",
                       "     <repack type=\"emptyfile\" to=\"Fonts\\CJKLI.TTF\" size=\"0\" />", k_migrate, k_apply,
                       k_copies, k_close}}),
    },
};

// Turns the codes into the slots the generator works with, keeping their order. The number of
// codes isn't checked against the number of slots, so a row must not list more than fit.
Patcher::LocaleList Locales(const Lines& codes)
{
    Patcher::LocaleList list;
    for (std::size_t i = 0; i < codes.size(); ++i)
        std::memcpy(list.slots[i], codes[i].c_str(), 4);
    return list;
}

// Builds the candidate from a row's plain values. A carried-over file gets -1 where the others get
// 0, so the two kinds differ in more than the flag.
Patcher::PatchCandidate MakeCandidate(const Listed& listed)
{
    Patcher::PatchCandidate candidate(listed.member, listed.container, listed.carried, listed.deletion, listed.size,
                                      false, listed.carried ? -1 : 0, listed.prefix);
    // The constructor has no parameter for this, so it is set afterwards. Such a file must be left
    // in the map, as no archive block writes it.
    candidate.isHdFile = listed.hdFile;
    return candidate;
}

// Lists the candidates in the map's own order, not in the order they were inserted. The remaining
// lines of a row have to match that: Zyrhold comes before x.txt although the row lists it second.
Lines Describe(const Patcher::CandidateMap& candidates)
{
    Lines out;
    for (const auto& [key, candidate] : candidates)
        out.push_back(key + "|" + candidate.locale);
    return out;
}

// Every line gets its CR LF, the last one too, so a missing or additional line end at the end of
// the section also fails the comparison.
std::string Text(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// The parameter comes in through WithParamInterface because the base class is already a test
// fixture; TestWithParam would bring in a second one.
class PatchArchiveUpdateTest : public VarnholtTest::GeneratorTest, public ::testing::WithParamInterface<Case>
{
protected:
    // The slash is added before the conversion, so the path ends in a backslash and the archive
    // names can be appended directly.
    std::string InstallPath() const { return ToBackslashPath(game.Path() + "/"); }

    // A fresh folder for each row, so an archive created for one row can't hide the warning that
    // another expects.
    Varnholt::Test::TempFolder game;
    Patcher::CandidateMap candidates;
    Patcher::FontMemberLists fonts;
    Patcher::PatchSettings settings;
};

TEST_P(PatchArchiveUpdateTest, WritesTheTextAndRemovesWhatItWrote)
{
    const Case& c = GetParam();
    // The files' contents don't matter; the section only looks at whether an earlier archive of
    // the chain exists.
    for (const std::string& file : c.existing)
    {
        const std::filesystem::path path = game.Path() + "/" + file;
        // Archives of a locale lie one level deeper, as in Data/enUS, and writing the file needs
        // that folder first.
        std::filesystem::create_directories(path.parent_path());
        VarnholtTest::WriteFile(path.string(), "x");
    }
    for (const Listed& listed : c.candidates)
        candidates.emplace(listed.key, MakeCandidate(listed));
    // Lists are assigned by slot, so slot 1 belongs to the second locale of the row. Slots not
    // named keep their empty lists.
    for (const auto& [slot, members] : c.fonts)
        fonts[slot] = members;
    settings.patchIndex = c.patchIndex;

    // No file is created for this writer, so the text stays pending and can be compared as a
    // whole.
    LineWriter writer;
    const InstallerStatus status =
        Patcher::WritePatchArchiveUpdate(writer, InstallPath(), Locales(c.locales), settings, candidates, fonts);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
    // The heading is added here, and the comparison covers the whole text, so spaces, order and
    // line ends all count.
    EXPECT_EQ(std::string(writer.GetPendingText()), Text(Join({Heading(), c.body})));
    // The section takes candidates out of the map as it writes them. What is left must be just the
    // files that belong to no listed locale or to the hard disk.
    EXPECT_EQ(Describe(candidates), c.remaining);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, PatchArchiveUpdateTest, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The failing write needs a writer with a real file and no table row, so this fixture carries the
// same inputs without the parameter.
class PatchArchiveUpdateWriteTest : public VarnholtTest::GeneratorTest
{
protected:
    Varnholt::Test::TempFolder folder;
    Patcher::CandidateMap candidates;
    Patcher::FontMemberLists fonts;
    Patcher::PatchSettings settings;
};

// Once a block wrote files and a write failed, the section ends there: the
// generation stops anyway, and what is left stays in the map.
TEST_F(PatchArchiveUpdateWriteTest, AFailedWriteAfterCarriedOverFilesEndsTheSection)
{
    // Enough lines for the writer to flush.
    for (int i = 0; i < 80; ++i)
    {
        const std::string key = "File" + std::to_string(i) + ".txt";
        // Each of these is a file already in the installed patch archive, so it is carried over in
        // the migration step, before any patches. All 80 share one container and are written in
        // one pass over it.
        candidates.emplace(key, Patcher::MakeEnumeratedCandidate(Patcher::PoolArchiveName("Data\\patch.KRV"), 9,
                                                                 "base"));
    }
    // The one copy patch. Its step comes after the migration, so it shows whether the section went
    // on after the failure.
    candidates.emplace("Copied.xml", Patcher::PatchCandidate("P\\c", nullptr, false, false, 1, false, 0, "base"));
    const std::string path = folder.Path() + "/InstallerFileList.xml";
    LineWriter writer;
    // The file is created before the faults are set up, so only the writing fails and not the
    // opening.
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    InstallerStatus status;
    {
        // Only positioned writes to this file fail, and only inside this block. The faults are
        // gone again before the writer is closed at the end of the test.
        Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpWriteAt, "InstallerFileList.xml"}});
        status = Patcher::WritePatchArchiveUpdate(writer, ToBackslashPath(folder.Path() + "/"), Locales({"base"}),
                                                  settings, candidates, fonts);
    }
    EXPECT_EQ(status.GetLevel(), ERROR);
    // The heading of the patch step and the closing line would follow the carried-over files.
    // Finding neither in the pending text shows that writing stopped before them, which leaves the
    // block open.
    EXPECT_EQ(writer.GetPendingText().find("apply patches"), std::string_view::npos);
    EXPECT_EQ(writer.GetPendingText().find("</repack_into>"), std::string_view::npos);
    // The 80 carried-over files have left the map even though the write failed, while the copy
    // patch was never reached and stays.
    EXPECT_EQ(Describe(candidates), Lines{"Copied.xml|base"});
    writer.Close();
}

} // namespace
