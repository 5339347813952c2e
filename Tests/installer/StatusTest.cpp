/*
 * Checks InstallerStatus as a plain value of a level and a message: how two of them combine, what
 * each level implies and how they are constructed. The first two tests run tables through a loop,
 * so a new rule is a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "InstallerStatus.h"

namespace
{

struct CombineCase
{
    InstallerStatus kept;
    InstallerStatus next;
    InstallerStatus expected;
};

TEST(InstallerStatus, CombineKeepsTheLastOfTheWorst)
{
    // The heavier level stays, and on equal levels the later status wins even with an empty text:
    // SUCCESS "old" followed by SUCCESS "" leaves no text. CANCEL outweighs ERROR, so an error
    // after a cancel is dropped.
    const CombineCase cases[] = {
        {{WARNING, "a"}, {WARNING, "b"}, {WARNING, "b"}},
        {{ERROR, "a"}, {WARNING, "b"}, {ERROR, "a"}},
        {{SUCCESS, "old"}, {SUCCESS, ""}, {SUCCESS, ""}},
        {{MESSAGE, "a"}, {SUCCESS, ""}, {MESSAGE, "a"}},
        {{WARNING, "a"}, {CANCEL, "c"}, {CANCEL, "c"}},
        {{CANCEL, "c"}, {ERROR, "e"}, {CANCEL, "c"}},
        {{}, {MESSAGE, "m"}, {MESSAGE, "m"}},
    };
    for (const CombineCase& c : cases)
    {
        InstallerStatus kept = c.kept;
        kept.Combine(c.next);
        EXPECT_EQ(kept, c.expected) << c.kept.GetText() << " then " << c.next.GetText();
    }
}

TEST(InstallerStatus, LevelsNamesFatalityAndLowering)
{
    struct LevelCase
    {
        std::int32_t level;
        const char* name;
        bool fatal;
        // Only the fatal levels change, both to WARNING; the text is kept.
        std::int32_t loweredLevel;
    };
    const LevelCase cases[] = {
        {SUCCESS, "SUCCESS", false, SUCCESS}, {MESSAGE, "MESSAGE", false, MESSAGE},
        {WARNING, "WARNING", false, WARNING}, {ERROR, "  ERROR", true, WARNING},
        {CANCEL, " CANCEL", true, WARNING},
    };
    for (const LevelCase& c : cases)
    {
        const InstallerStatus status(c.level, "text");
        EXPECT_STREQ(status.GetLevelName(), c.name);
        // Names are padded on the left to one width, as in two spaces before ERROR.
        EXPECT_EQ(std::string(status.GetLevelName()).size(), 7u);
        EXPECT_EQ(status.IsFatal(), c.fatal) << c.name;
        const InstallerStatus lowered = status.LoweredForOptional();
        EXPECT_EQ(lowered.GetLevel(), c.loweredLevel) << c.name;
        EXPECT_EQ(lowered.GetMessage(), "text");
    }
}

TEST(InstallerStatus, ConstructionAndErrorStatus)
{
    const InstallerStatus plain;
    EXPECT_EQ(plain.GetLevel(), SUCCESS);
    EXPECT_TRUE(plain.GetMessage().empty());
    EXPECT_EQ(InstallerStatus(WARNING).GetMessage(), "");

    // The text stays as it is: braces are not references here.
    const InstallerStatus error = MakeErrorStatus("Stack {X} is unbalanced. (A::B)");
    EXPECT_EQ(error.GetLevel(), ERROR);
    EXPECT_EQ(error.GetMessage(), "Stack {X} is unbalanced. (A::B)");
    // The cast gives the null pointer a definite type; a null text must become an empty message.
    EXPECT_EQ(MakeErrorStatus(static_cast<const char*>(nullptr)).GetMessage(), "");
}

} // namespace
