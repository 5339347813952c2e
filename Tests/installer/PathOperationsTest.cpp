// The `base`, `source` and `target` elements through the real parser and
// phase runners: a probe element records the three folders wherever it
// stands (Support/OperationProbe.h).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Conditions.h"
#include "Engine/OperationList.h"
#include "FileOperations/PathOperations.h"
#include "InstallerState.h"
#include "Support/OperationProbe.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "SymbolTable.h"

namespace {

using Varnholt::Test::ParseDocument;
using Varnholt::Test::ProbeTags;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedUIBridge;
using Strings = std::vector<std::string>;

// The snapshot a probe takes at the moment it runs. The journal puts the probe's id and the phase
// in front, as in "t:Execute:src=,tgt=,base=", so a change to this layout changes the expected
// strings below.
std::string Folders()
{
    return "src=" + g_installerState.GetString(k_sourceRoot) + ",tgt=" + g_installerState.GetString(k_targetRoot) +
           ",base=" + g_installerState.GetString(k_basePath);
}

// The folders live in the global g_installerState, so each test starts and ends with it reset.
// Elements are parsed into one list, which the phase runners then work through.
class PathOperationsTest : public ::testing::Test {
protected:
    PathOperationsTest()
    {
        g_installerState.Reset();
        Conditions::ClearRunConditions();
        // The paths are given in mixed forms on purpose: '/' or '\', with or without a closing
        // separator. The tests expect '\' and one '\' at the end for each of them.
        g_installerState.SetString(k_installPath, "/games/Zyrhold");
        g_installerState.SetString(k_uninstallLocation, "\\games\\Zyrhold\\Uninstall\\");
        bridge.SetDesktopFolder("\\home\\player\\Desktop\\");
        bridge.SetMyDocumentsFolder("/home/player/.local/share/Varnholt");
        bridge.SetInstallPath("/games/Zyrhold");
    }
    ~PathOperationsTest() override
    {
        g_installerState.Reset();
        // Symbols is global as well, and a value such as "Lang" set in one test would otherwise be
        // expanded in the documents of the next.
        Symbols.ResetToDefaults();
    }

    // The document's parse status; the list is kept for the phases.
    InstallerStatus Parse(const std::string& document) { return ParseDocument(document, list); }

    RecordingBridge bridge;
    // Refers to the bridge, which must therefore be declared before it and so is destroyed after
    // it.
    ScopedUIBridge useBridge{bridge};
    // Makes the "look" elements in the documents known, so it has to exist before anything is
    // parsed.
    ProbeTags probes{&Folders};
    OperationList list;
};

// Each location is tried on a target and then on a source in one document. "destination" works as
// another name for "location", and the root is the empty string, not "\".
TEST_F(PathOperationsTest, EveryLocationNamesItsFolder)
{
    const struct {
        const char* attribute;
        const char* folder;
    } cases[] = {
        {"location=\"root\"", ""},
        {"location=\"user\"", "\\games\\Zyrhold\\"},
        {"destination=\"user\"", "\\games\\Zyrhold\\"},
        {"location=\"uninstall\"", "\\games\\Zyrhold\\Uninstall\\"},
        {"location=\"desktop\"", "\\home\\player\\Desktop\\"},
        {"location=\"start_menu\"", "\\games\\Zyrhold\\"},
        {"location=\"start_menu_user\"", "\\games\\Zyrhold\\"},
        {"location=\"my_documents_user\"", "\\home\\player\\.local\\share\\Varnholt\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        // The list and the journal belong to the fixture and keep their contents, so an earlier
        // row would run again and its entries would be compared here.
        list.Clear();
        probes.Journal().clear();
        ASSERT_EQ(Parse(std::string("<then><target ") + c.attribute + "><look id=\"t\"/></target>" +
                        "<source " + c.attribute + "><look id=\"s\"/></source><look id=\"after\"/></then>")
                      .GetLevel(),
                  SUCCESS);
        ASSERT_TRUE(Varnholt::Test::RunExecute(list).completed);
        const std::string folder = c.folder;
        // The second entry has an empty target and the last has neither folder, which shows that a
        // closing tag takes its folder away again.
        EXPECT_EQ(probes.Journal(), (Strings{"t:Execute:src=,tgt=" + folder + ",base=",
                                             "s:Execute:src=" + folder + ",tgt=,base=",
                                             "after:Execute:src=,tgt=,base="}));
    }
}

// The value must match a keyword exactly: "User" is refused for its capital letter, and "{Where}"
// is refused as written although the symbol has been set to a valid keyword just before. An empty
// value fails while parsing, whereas a missing attribute is noticed only in Validate.
TEST_F(PathOperationsTest, LocationsAreKeywordsAsWritten)
{
    const struct {
        const char* document;
        const char* message;
    } cases[] = {
        {"<then><target location=\"User\"/></then>", "Unrecognized location \"User\". "
                                                     "(OpenSourceOrTargetPath::SetLocation)"},
        {"<then><replace symbol=\"Where\" with=\"user\"/><source location=\"{Where}\"/></then>",
         "Unrecognized location \"{Where}\". (OpenSourceOrTargetPath::SetLocation)"},
        {"<then><target location=\"\"/></then>", "Unrecognized location \"\". (OpenSourceOrTargetPath::SetLocation)"},
        {"<then><target where=\"user\"/></then>", "Unrecognized attribute \"where\". (AttributeParser::Parse)"},
        {"<then><base path=\"x\" location=\"user\"/></then>", "Unrecognized attribute \"location\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        list.Clear();
        const InstallerStatus status = Parse(c.document);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
    }

    // Without a location the install does not start.
    list.Clear();
    // Parsing succeeds, because an attribute that is absent gives the parser nothing to refuse.
    ASSERT_EQ(Parse("<then><target><look/></target></then>").GetLevel(), SUCCESS);
    const Varnholt::Test::PhaseRun validated = Varnholt::Test::RunValidate(list);
    EXPECT_FALSE(validated.completed);
    ASSERT_EQ(validated.statuses.size(), 1u);
    EXPECT_EQ(validated.statuses[0],
              InstallerStatus(ERROR, "Location not specified. <ContactTechSupport> "
                                     "(OpenSourceOrTargetPath::Validate)"));
}

TEST_F(PathOperationsTest, FoldersActInTheirPhasesOnly)
{
    // No symbol "Lang" exists at this point, so the braces stay in the stored path as plain text.
    ASSERT_EQ(Parse("<then><source location=\"desktop\"><target location=\"user\"><base path=\"Data\\{Lang}\">"
                    "<look id=\"in\"/></base></target></source><look id=\"after\"/></then>")
                  .GetLevel(),
              SUCCESS);
    Symbols.SetSymbol("Lang", "en");  // expanded when the element was read, not later
    // The phases run one after the other over the same list and add to one journal, so the order
    // of these calls is the order of the entries below.
    ASSERT_TRUE(Varnholt::Test::RunValidate(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunCalculate(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunConflictCheck(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunPreflight(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunPreload(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunExecute(list).completed);
    ASSERT_TRUE(Varnholt::Test::RunPostflight(list).completed);
    const std::string folders = "src=\\home\\player\\Desktop\\,tgt=\\games\\Zyrhold\\";
    const std::string none = "src=,tgt=,base=";
    // Source and target are in force in each phase but Calculate, while the base path is set in
    // Preload and Execute alone. The "after" entries show that folders are closed within a phase
    // and do not leak into the next.
    EXPECT_EQ(probes.Journal(), (Strings{
                                    "in:Validate:" + folders + ",base=",
                                    "after:Validate:" + none,
                                    "in:Calculate:" + none,
                                    "after:Calculate:" + none,
                                    "in:ConflictCheck:" + folders + ",base=",
                                    "after:ConflictCheck:" + none,
                                    "in:Preflight:" + folders + ",base=",
                                    "after:Preflight:" + none,
                                    "in:Preload:" + folders + ",base=Data\\{Lang}",
                                    "after:Preload:" + none,
                                    "in:Execute:" + folders + ",base=Data\\{Lang}",
                                    "after:Execute:" + none,
                                    "in:Postflight:" + folders + ",base=",
                                    "after:Postflight:" + none,
                                }));
}

// The skipped target must do nothing at its start or its end. If it opened, that would be an error
// inside the outer target; if its end still ran, the outer folder would be gone by the time "in"
// looks.
TEST_F(PathOperationsTest, ATargetInAFalseBranchLeavesTheEnclosingOneInForce)
{
    ASSERT_EQ(Parse("<then><target location=\"user\"><if true_condition=\"Never\">"
                    "<then><target location=\"desktop\"><look id=\"skipped\"/></target></then></if>"
                    "<look id=\"in\"/></target></then>")
                  .GetLevel(),
              SUCCESS);
    ASSERT_TRUE(Varnholt::Test::RunExecute(list).completed);
    EXPECT_EQ(probes.Journal(), (Strings{"in:Execute:src=,tgt=\\games\\Zyrhold\\,base="}));
}

// The outer folder wins: the probe inside the refused element still runs and sees the location of
// the outer one. The refused element must not overwrite it.
TEST_F(PathOperationsTest, AFolderOpenedInsideOneOfItsKindIsAnErrorAndTheOuterStays)
{
    const struct {
        const char* document;
        const char* message;
        const char* seen;
    } cases[] = {
        {"<then><target location=\"user\"><nonfatal><target location=\"desktop\"><look id=\"inner\"/></target>"
         "</nonfatal></target></then>",
         "A <target> element is opened inside another. <ContactTechSupport> "
         "(OpenSourceOrTargetPath::InternalExecute)",
         "inner:Execute:src=,tgt=\\games\\Zyrhold\\,base="},
        {"<then><source location=\"user\"><nonfatal><source location=\"desktop\"><look id=\"inner\"/></source>"
         "</nonfatal></source></then>",
         "A <source> element is opened inside another. <ContactTechSupport> "
         "(OpenSourceOrTargetPath::InternalExecute)",
         "inner:Execute:src=\\games\\Zyrhold\\,tgt=,base="},
        {"<then><base path=\"A\"><nonfatal><base path=\"B\"><look id=\"inner\"/></base></nonfatal></base></then>",
         "A <base> element is opened inside another. <ContactTechSupport> (OpenBasePath::Execute)",
         "inner:Execute:src=,tgt=,base=A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        list.Clear();
        probes.Journal().clear();
        ASSERT_EQ(Parse(c.document).GetLevel(), SUCCESS);
        // Lowered inside the block, the ERROR lets the phase go on.
        const Varnholt::Test::PhaseRun run = Varnholt::Test::RunExecute(list);
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(run.statuses.empty());
        EXPECT_EQ(probes.Journal(), Strings{c.seen});

        // Outside one, it stops the phase.
        list.Clear();
        // Builds the same document without the nonfatal block. Each row needs both tags once,
        // since erase throws when find returns npos.
        std::string plain = c.document;
        for (const char* tag : {"<nonfatal>", "</nonfatal>"})
            plain.erase(plain.find(tag), std::string(tag).size());
        ASSERT_EQ(Parse(plain).GetLevel(), SUCCESS);
        const Varnholt::Test::PhaseRun stopped = Varnholt::Test::RunExecute(list);
        EXPECT_FALSE(stopped.completed);
        // Must stop the test on a mismatch, because the next line reads the first element.
        ASSERT_EQ(stopped.statuses.size(), 1u);
        EXPECT_EQ(stopped.statuses[0], InstallerStatus(ERROR, c.message));
    }

    // The operations themselves: the outer folder stays.
    OpenTargetPath outer;
    OpenTargetPath inner;
    ASSERT_EQ(outer.SetLocation("user").GetLevel(), SUCCESS);
    ASSERT_EQ(inner.SetLocation("desktop").GetLevel(), SUCCESS);
    // The order matters: the outer one has to be in force before the inner one is tried. Nothing
    // closes it here; the fixture's reset clears the folder.
    ASSERT_EQ(outer.Execute().GetLevel(), SUCCESS);
    EXPECT_EQ(inner.Execute().GetLevel(), ERROR);
    EXPECT_EQ(g_installerState.GetString(k_targetRoot), "\\games\\Zyrhold\\");
}

// Does not use the fixture, whose constructor sets an install path; this test needs a state
// without one.
TEST(PathOperationLocations, AnEmptyFolderStaysEmptyAndACodeOutsideTheTableIsRefused)
{
    RecordingBridge bridge;
    ScopedUIBridge useBridge{bridge};
    g_installerState.Reset();
    std::string folder = "x";
    // An unknown folder is still a success. A separator added to the empty text would make it "\",
    // which names the root of the disk.
    ASSERT_TRUE(GetLocationFolder(k_locationUser, folder));
    EXPECT_EQ(folder, "");  // no install path yet: no "\" of its own
    EXPECT_FALSE(GetLocationFolder(0, folder));
    EXPECT_FALSE(GetLocationFolder(8, folder));
    // The same rule for a folder that comes from the bridge instead of the install path.
    bridge.SetDesktopFolder("");
    ASSERT_TRUE(GetLocationFolder(k_locationDesktop, folder));
    EXPECT_EQ(folder, "");
}

}  // namespace
