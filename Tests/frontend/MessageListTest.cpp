// The message list's layout: icons by level, empty texts left out, the gaps
// and the final line break, links at their places in the whole buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FrontEnd/MessageList.h"

namespace {

using FrontEnd::LayoutMessageList;
using FrontEnd::MessageListLayout;

// A level maps to one of three icon names, and the rows at the edges fix the odd cases: 4, 0 and
// negative levels fall back to "Message", while 5 and INT32_MAX count as errors.
TEST(MessageListTest, IconsByLevel)
{
    const struct {
        std::int32_t level;
        const char* icon;
    } cases[] = {{1, "Message"}, {2, "Warning"}, {3, "Error"}, {4, "Message"}, {0, "Message"},
                 {-1, "Message"}, {5, "Error"}, {INT32_MIN, "Message"}, {INT32_MAX, "Error"}};
    for (const auto& c : cases)
        EXPECT_STREQ(FrontEnd::MessageIconName(c.level), c.icon) << c.level;
}

TEST(MessageListTest, EntriesGapsAndTheFinalLineBreak)
{
    // The middle status has an empty text and must leave no trace, so the error becomes entry 1
    // and directly follows the first entry's gap.
    const std::vector<InstallerStatus> statuses = {
        InstallerStatus(1, "ab"), InstallerStatus(2, ""),
        InstallerStatus(3, "\xC3\x9C www.x.org")};
    const MessageListLayout layout = LayoutMessageList(statuses);
    ASSERT_EQ(layout.entries.size(), 2u);
    // [icon][blank]ab\n\n[icon][blank]Ü www.x.org\n  (the last gap without its
    // second, small line break)
    EXPECT_STREQ(layout.entries[0].icon, "Message");
    // Offsets count characters, not bytes. The first entry has its icon at 0, a blank at 1, "ab"
    // at 2 and 3, a line break at 4 and the small break at 5, which puts the next icon at 6.
    EXPECT_EQ(layout.entries[0].iconOffset, 0u);
    EXPECT_EQ(layout.entries[0].textStart, 2u);
    EXPECT_EQ(layout.entries[0].textLength, 2u);
    EXPECT_EQ(layout.entries[0].smallBreak, 5u);
    EXPECT_STREQ(layout.entries[1].icon, "Error");
    EXPECT_EQ(layout.entries[1].iconOffset, 6u);
    EXPECT_EQ(layout.entries[1].textStart, 8u);
    EXPECT_EQ(layout.entries[1].textLength, 11u);
    EXPECT_EQ(layout.entries[1].smallBreak, std::string::npos);
    EXPECT_EQ(layout.length, 8u + 11u + 1u);
    ASSERT_EQ(layout.entries[1].links.size(), 1u);
    // A link's start is measured from the beginning of the buffer: text start 8 plus the Ü and the
    // blank gives 10.
    EXPECT_EQ(layout.entries[1].links[0].start, 10u);
    EXPECT_EQ(layout.entries[1].links[0].target, "http://www.x.org");
}

TEST(MessageListTest, OnlyEmptyTextsGiveAnEmptyList)
{
    const MessageListLayout none = LayoutMessageList({});
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.length, 0u);
    const MessageListLayout empty = LayoutMessageList(
        {InstallerStatus(3, ""), InstallerStatus(1, "")});
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.length, 0u);
}

TEST(MessageListTest, InvalidUTF8IsReplacedBeforeItIsCounted)
{
    // Appending '\0' as a char keeps it in the string, where a plain literal would have ended at
    // it.
    const MessageListLayout layout =
        LayoutMessageList({InstallerStatus(2, std::string("a\xFF") + '\0' + "b")});
    ASSERT_EQ(layout.entries.size(), 1u);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(layout.entries[0].text, "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                      "b");
    // Both bad bytes become one character each, so a, two replacements and b make 4. Icon, blank
    // and the final line break bring the length to 7.
    EXPECT_EQ(layout.entries[0].textLength, 4u);
    EXPECT_EQ(layout.length, 7u);
}

}  // namespace
