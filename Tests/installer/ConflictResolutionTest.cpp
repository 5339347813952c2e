/*
 * Checks how a conflict rule and an uninstall rule are read from text and which statuses they give
 * afterwards. Parse and SetUninstallType replace the mode a rule was built with, and the later
 * calls (ReplaceFile, the two validations, the attribute writer) answer from that mode and the
 * optional message. Expectations sit in tables of rows, and the loops stream the row's text so
 * that a failure names its row. Product symbols live in a global table, so the test that sets one
 * also clears it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConflictResolution.h"
#include "SymbolTable.h"

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

TEST(ConflictResolutionTest, ParsesAKeywordAndAnOptionalMessage)
{
    struct Row {
        const char* text;
        int32_t mode;
        const char* message;
        bool known;
    };
    // Keywords match by exact case, so "Replace" is unknown. The text is split at the slash before
    // the keyword is judged: "repl/ace" leaves the unknown keyword "repl", yet its message "ace"
    // is kept. A second slash ends the message, which is why "dropped" appears in no result.
    const Row rows[] = {
        {"replace", ConflictResolution::k_replace, "", true},
        {"warn/Your saved game is replaced.", ConflictResolution::k_warn, "Your saved game is replaced.", true},
        {"already_installed/Installed./dropped", ConflictResolution::k_alreadyInstalled, "Installed.", true},
        {"overlay_folders", ConflictResolution::k_overlayFolders, "", true},
        {"Replace", ConflictResolution::k_warn, "", false},
        {"repl/ace", ConflictResolution::k_warn, "ace", false},
        {"", ConflictResolution::k_warn, "", false},
    };
    for (const Row& row : rows) {
        // The rule starts as replace, so k_warn in the unknown rows proves that Parse itself falls
        // back to warn instead of leaving the old mode.
        ConflictResolution rule(ConflictResolution::k_replace);
        const InstallerStatus status = rule.Parse(row.text);
        EXPECT_EQ(rule.GetMode(), row.mode) << row.text;
        EXPECT_EQ(rule.GetMessage(), row.message) << row.text;
        if (row.known) {
            EXPECT_EQ(status.GetLevel(), SUCCESS) << row.text;
        } else {
            EXPECT_EQ(status.GetLevel(), ERROR) << row.text;
            EXPECT_EQ(status.GetMessage(), std::string("Unrecognized conflict resolution \"") + row.text +
                                               "\". <ContactTechSupport> (ConflictResolution::Parse)");
        }
    }
}

TEST(ConflictResolutionTest, ReplacingAFileIsDecidedInItsOrder)
{
    // The product name becomes part of a message key: with this symbol the first row reads
    // "<ZyrholdAlreadyInstalled>".
    InstallerProductData.SetSymbol("DisplayProductName", "Zyrhold");
    struct Row {
        const char* rule;
        bool readOnly;
        int32_t level;
        const char* message;
    };
    // The rows pin the order of the checks. The modes already_installed and overlay_folders fail
    // before the read-only flag matters, a read-only file then stops both replace and warn, and a
    // writable file is left to the mode. A rule's own message takes the place of the default text.
    const Row rows[] = {
        {"already_installed", true, ERROR, "<ZyrholdAlreadyInstalled>"},
        {"already_installed/Newer already there.", false, ERROR, "Newer already there."},
        {"overlay_folders", true, ERROR,
         "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
         "(ConflictResolution::ReplaceFile)"},
        {"replace", true, ERROR, "<File/Game/Data/x.krvIsReadOnly>"},
        {"warn", true, ERROR, "<File/Game/Data/x.krvIsReadOnly>"},
        {"replace", false, SUCCESS, ""},
        {"warn", false, WARNING, "<File/Game/Data/x.krvWillBeOverwritten>"},
        {"warn/Keep a copy of your settings.", false, WARNING, "Keep a copy of your settings."},
    };
    for (const Row& row : rows) {
        ConflictResolution rule;
        ASSERT_EQ(rule.Parse(row.rule).GetLevel(), SUCCESS);
        // The path goes in with backslashes and is shown in the messages with forward slashes.
        const InstallerStatus status = rule.ReplaceFile("\\Game\\Data\\x.krv", row.readOnly);
        EXPECT_EQ(status, InstallerStatus(row.level, row.message)) << row.rule << " " << row.readOnly;
    }
    InstallerProductData.Clear();
}

TEST(UninstallInfoTest, TypesValidationAndAttributes)
{
    // Starting from defer shows that an unknown type resets the rule to normal. "Recursive" fails
    // because of its capital letter.
    UninstallInfo info(UninstallInfo::k_defer);
    InstallerStatus status = info.SetUninstallType("Recursive");
    EXPECT_EQ(info.GetType(), UninstallInfo::k_normal);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(),
              "Unrecognized uninstall type \"Recursive\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");

    struct Row {
        const char* type;
        const char* message;
        bool recorded;
        int32_t fileLevel;
        int32_t folderLevel;
        const char* attributes;
    };
    // A message is accepted on a recursive folder alone, so normal and defer with a message fail
    // both validations. The attributes leave out the type for normal, leave out a message the type
    // cannot carry, and write quotes, ampersands and angle brackets as XML entities.
    const Row rows[] = {
        {"normal", "", true, SUCCESS, SUCCESS, ""},
        {"skip", "", false, SUCCESS, SUCCESS, "type=\"skip\""},
        {"defer", "", true, SUCCESS, SUCCESS, "type=\"defer\""},
        {"recursive", "", true, ERROR, SUCCESS, "type=\"recursive\""},
        {"recursive", "Delete saves?", true, ERROR, SUCCESS,
         "type=\"recursive\" option_message=\"Delete saves?\""},
        {"recursive", "Say \"yes\" & <go>", true, ERROR, SUCCESS,
         "type=\"recursive\" option_message=\"Say &quot;yes&quot; &amp; &lt;go&gt;\""},
        {"normal", "Delete saves?", true, ERROR, ERROR, ""},
        {"defer", "Delete saves?", true, ERROR, ERROR, "type=\"defer\""},
    };
    for (const Row& row : rows) {
        UninstallInfo rule;
        ASSERT_EQ(rule.SetUninstallType(row.type).GetLevel(), SUCCESS);
        rule.SetOptionMessage(row.message);
        EXPECT_EQ(rule.IsRecorded(), row.recorded) << row.type;
        EXPECT_EQ(rule.ValidateForFile().GetLevel(), row.fileLevel) << row.type << " " << row.message;
        EXPECT_EQ(rule.ValidateForFolder().GetLevel(), row.folderLevel) << row.type << " " << row.message;
        EXPECT_EQ(rule.GetXMLAttributes(), row.attributes) << row.type << " " << row.message;
    }

    UninstallInfo recursive(UninstallInfo::k_recursive);
    EXPECT_EQ(recursive.ValidateForFile().GetMessage(),
              "You can only use recursive uninstallation on folders. <ContactTechSupport> "
              "(UninstallInfo::ValidateForFile)");
    // The same text is expected from both validations except for the method named at its end, so
    // each has to report under its own name.
    UninstallInfo normal;
    normal.SetOptionMessage("Delete saves?");
    EXPECT_EQ(normal.ValidateForFile().GetMessage(),
              "You can only assign a message (such as \"Delete saves?\") to a recursively uninstalled folder. "
              "<ContactTechSupport> (UninstallInfo::ValidateForFile)");
    EXPECT_EQ(normal.ValidateForFolder().GetMessage(),
              "You can only assign a message (such as \"Delete saves?\") to a recursively uninstalled folder. "
              "<ContactTechSupport> (UninstallInfo::ValidateForFolder)");

    // A long message is written whole.
    const std::string message(2000, 'm');
    recursive.SetOptionMessage(message);
    EXPECT_EQ(recursive.GetXMLAttributes(), "type=\"recursive\" option_message=\"" + message + "\"");
}

TEST(SharedRulesTest, AreBuiltBeforeMain)
{
    // These shared objects are globals built during static initialisation; the test reads them
    // without setting anything first.
    EXPECT_EQ(g_replaceConflictResolution.GetMode(), ConflictResolution::k_replace);
    EXPECT_EQ(g_warnConflictResolution.GetMode(), ConflictResolution::k_warn);
    EXPECT_EQ(g_normalUninstallInfo.GetType(), UninstallInfo::k_normal);
    EXPECT_EQ(g_deferUninstallInfo.GetType(), UninstallInfo::k_defer);
    EXPECT_EQ(g_recursiveUninstallInfo.GetType(), UninstallInfo::k_recursive);
    EXPECT_EQ(g_recursiveUninstallInfo.GetOptionMessage(), "");
}

}  // namespace
