/*
 * Checks the install-folder rule and the small text, status and sound functions of the engine. The
 * folder tests define product symbols, call FolderRequirement and compare the number it returns,
 * clearing the shared symbol table so that cases stay independent. The others call plain functions
 * directly, and the sound callback runs against a scripted engine installed for the length of its
 * test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Engine/EngineTexts.h"
#include "Seams/EngineServices.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"

using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScriptedEngine;

namespace {

// ---------------------------------------------------------------------------
// The install-folder rule.

class FolderRequirementTest : public ::testing::Test {
protected:
    // InstallerProductData is shared by the whole program, so keys left behind would change the
    // rule seen by later tests.
    void TearDown() override { InstallerProductData.Clear(); }
};

TEST_F(FolderRequirementTest, EveryCombinationOfTheThreeKeys)
{
    // Each key missing, "0" or "1"; rows by CantInstallUnderZyrFolder, digits
    // by MustInstallInExistingFolder, then MustInstallInNewFolder.
    const char* const values[] = {nullptr, "0", "1"};
    // The row is the index of the first key's value and the column is exist * 3 + isNew. With
    // values "1", "0" and "1" the indexes are 2, 1 and 2, so row 2, column 5 gives 4. A missing
    // key acts like "0". When the first key is off, the existing-folder key wins over the
    // new-folder key; when it is on, the existing-folder key makes no difference.
    const char* const expected[] = {"002002111", "002002111", "334334334"};
    for (int cant = 0; cant < 3; ++cant) {
        for (int exist = 0; exist < 3; ++exist) {
            for (int isNew = 0; isNew < 3; ++isNew) {
                // Without this, a key meant to be missing would keep its value from the previous
                // round.
                InstallerProductData.Clear();
                if (values[cant]) InstallerProductData.DefineSymbol("CantInstallUnderZyrFolder", values[cant]);
                if (values[exist]) InstallerProductData.DefineSymbol("MustInstallInExistingFolder", values[exist]);
                if (values[isNew]) InstallerProductData.DefineSymbol("MustInstallInNewFolder", values[isNew]);
                SCOPED_TRACE(testing::Message() << cant << exist << isNew);
                ::testing::internal::CaptureStderr();
                EXPECT_EQ(InstallerEngine::FolderRequirement(), expected[cant][exist * 3 + isNew] - '0');
                const std::string report = ::testing::internal::GetCapturedStderr();
                // Both folder keys set is reported, and the program goes on.
                if (exist == 2 && isNew == 2) {
                    EXPECT_NE(report.find("MustInstallInExistingFolder and MustInstallInNewFolder cannot both be set."),
                              std::string::npos)
                        << report;
                } else {
                    EXPECT_EQ(report, "");
                }
            }
        }
    }
}

TEST_F(FolderRequirementTest, ValuesAreReadAsNumbers)
{
    // Leading digits count and the rest is ignored, so "2 folders" reads as 2 and turns the rule
    // on. "yes" has no digits and reads as 0; defining the key again replaces the earlier value.
    InstallerProductData.DefineSymbol("MustInstallInNewFolder", "2 folders");
    EXPECT_EQ(InstallerEngine::FolderRequirement(), k_mustInstallInNewFolder);
    InstallerProductData.DefineSymbol("MustInstallInNewFolder", "yes");
    EXPECT_EQ(InstallerEngine::FolderRequirement(), k_noFolderRule);
}

// ---------------------------------------------------------------------------
// The small text services and the hooks.

TEST(EngineTexts, FormatString40CutsAtThirtyNineCharacters)
{
    // The extra bytes and the '#' fill make a write past the limit visible.
    char buffer[k_formatString40Size + 8];
    std::memset(buffer, '#', sizeof buffer);
    FormatString40(buffer, "m_installThreadBusy = %d", 1);
    EXPECT_STREQ(buffer, "m_installThreadBusy = 1");
    std::memset(buffer, '#', sizeof buffer);
    FormatString40(buffer, "%s", std::string(100, 'x').c_str());
    EXPECT_EQ(std::string(buffer), std::string(39, 'x'));
    // 39 characters and the terminator occupy indexes 0 to 39, so index 40 must still hold its
    // fill.
    EXPECT_EQ(buffer[40], '#');
    FormatString40(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    // A null buffer has no result to compare; the call just has to return.
    FormatString40(nullptr, "%d", 1);
}

TEST(EngineTexts, CancelStatusesAndTheFatalLevels)
{
    EXPECT_EQ(MakeCancelStatus("Stopped."), InstallerStatus(CANCEL, "Stopped."));
    EXPECT_EQ(MakeCancelStatus(nullptr), InstallerStatus(CANCEL));
    // Indexed by the level itself, so the levels from SUCCESS to CANCEL must stay within 0 to 4.
    // The member and static forms of IsFatal have to agree.
    const bool fatal[] = {false, false, false, true, true};
    for (int32_t level = SUCCESS; level <= CANCEL; ++level) {
        EXPECT_EQ(InstallerStatus(level).IsFatal(), fatal[level]) << level;
        EXPECT_EQ(InstallerStatus::IsFatal(InstallerStatus(level, "text")), fatal[level]) << level;
    }

}

TEST(EngineTexts, TheHooksDoNothingAndSucceed)
{
    EXPECT_EQ(InstallerOnInstallComplete(), InstallerStatus(SUCCESS));
    EXPECT_EQ(InstallerCanUpdateUninstallData(), InstallerStatus(SUCCESS));
    InstallerPlaySound("/nowhere.wav");
    InstallerPlaySoundOnMainThread("/nowhere.wav");
    InstallerTerminateHook();
}

TEST(EngineTexts, PlaySoundCallbackLooksTheSoundUp)
{
    ScriptedEngine engine;
    ScopedEngineServices use(engine);
    engine.SetDataFile("Audio\\InstallFailed.wav", "/app/Audio/InstallFailed.wav");
    const char text[] = "Audio\\InstallFailed.wav";
    // The callback takes ownership, so the name must be a heap copy, terminator included, and must
    // not be touched after the call. Null is accepted too.
    char* name = new char[sizeof text];
    std::memcpy(name, text, sizeof text);
    PlaySoundCallback(name);  // frees the name
    PlaySoundCallback(nullptr);
}

}  // namespace
