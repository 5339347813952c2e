// The link scanner: which words of a message become links, where they lie
// (in characters) and what they open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrontEnd/LinkScanner.h"

namespace {

using FrontEnd::FindLinks;
using FrontEnd::TextLink;

struct Case {
    const char* text;
    std::vector<TextLink> links;
};

TEST(LinkScannerTest, FindsTheLinksOfATable)
{
    const Case cases[] = {
        {"See www.example.com now", {{4, 15, "http://www.example.com"}}},
        {"ftp.example.org", {{0, 15, "ftp://ftp.example.org"}}},
        {"mail mailto:help@example.com", {{5, 23, "mailto:help@example.com"}}},
        {"at https://x.org/a?b=c", {{3, 19, "https://x.org/a?b=c"}}},
        // "://" anywhere in the word, not only after a known scheme.
        {"see:http://x.org", {{0, 16, "see:http://x.org"}}},
        // A word the URI parser refuses stays plain.
        {"(http://x.org)", {}},
        {"Www.x and FTP.x and Mailto:x", {}},
        {"write to help@example.com", {}},
        // Punctuation touching the word is part of the link.
        {"Visit www.x.org.", {{6, 10, "http://www.x.org."}}},
        // Character offsets, not bytes: "Über " is five characters.
        {"\xC3\x9C"
         "ber www.x.org",
         {{5, 9, "http://www.x.org"}}},
        {"www.a.org and http://b.org",
         {{0, 9, "http://www.a.org"}, {14, 12, "http://b.org"}}},
        // Not a valid URI: a space cannot be inside, but a bad escape can.
        {"http://x.org/%zz and www.a%", {}},
        {"a\twww.a.org\nftp.b.org\r\nc",
         {{2, 9, "http://www.a.org"}, {12, 9, "ftp://ftp.b.org"}}},
        // A Unicode line separator (U+2028) separates words too.
        {"www.a.org\xE2\x80\xA8x", {{0, 9, "http://www.a.org"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const std::vector<TextLink> found = FindLinks(c.text);
        ASSERT_EQ(found.size(), c.links.size()) << c.text;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].start, c.links[i].start) << c.text;
            EXPECT_EQ(found[i].length, c.links[i].length) << c.text;
            EXPECT_EQ(found[i].target, c.links[i].target) << c.text;
        }
    }
}

TEST(LinkScannerTest, InvalidUTF8IsMadeValidBeforeScanning)
{
    const std::string bad = std::string("\xFF www.a.org") + '\0' + "x";
    const std::string valid = FrontEnd::MakeValidUTF8(bad);
    EXPECT_EQ(valid, "\xEF\xBF\xBD www.a.org\xEF\xBF\xBDx");
    // The replaced NUL touches the word, so it is part of no valid URI.
    EXPECT_TRUE(FindLinks(valid).empty());
    EXPECT_TRUE(FindLinks(bad).empty());
    const std::vector<TextLink> links = FindLinks(FrontEnd::MakeValidUTF8("\xFF www.a.org"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].start, 2u);
}

}  // namespace
