/*
 * Checks a table that maps text keys to 32-bit numbers: exact lookups, repeated and empty keys,
 * and ownership of the key text. A failed lookup must return false and leave the caller's value as
 * it was. The last test pins the string hash to one known result.
 */
#include <gtest/gtest.h>

#include "KeywordTable.h"
#include "System/String/String.h"

namespace
{

TEST(KeywordTable, LookupsAreExactAndKeepTheFirstValue)
{
    // The null key ends the list of pairs; the cast gives it pointer type.
    const KeywordTable table("skip", 1, "copy", 2, "skip", 3, static_cast<const char*>(nullptr));
    struct Case
    {
        const char* key;
        bool found;
        std::int32_t value;
    };
    const Case cases[] = {
        {"skip", true, 1}, // the repeated key kept its first value
        {"copy", true, 2},
        {"Skip", false, -7}, // case matters; the value is left alone
        {"", false, -7},
        {nullptr, false, -7},
    };
    for (const Case& c : cases)
    {
        // Preset to -7 so that a write by a failed lookup would show.
        std::int32_t value = -7;
        EXPECT_EQ(table.Lookup(c.key, value), c.found) << (c.key ? c.key : "(null)");
        EXPECT_EQ(value, c.value);
    }
}

TEST(KeywordTable, TheEmptyKeyIsFoundOnlyWhenInserted)
{
    KeywordTable table;
    std::int32_t value = 0;
    EXPECT_FALSE(table.Lookup("", value));
    table.Insert("", 9);
    table.Insert("", 10);
    EXPECT_TRUE(table.Lookup("", value));
    EXPECT_EQ(value, 9);
}

TEST(KeywordTable, KeysAreCopiedOnInsertion)
{
    KeywordTable table;
    char key[] = "pass";
    table.Insert(key, 4);
    // Changing the caller's array after the insertion must not change the stored key.
    key[0] = 'b';
    std::int32_t value = 0;
    EXPECT_TRUE(table.Lookup("pass", value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(table.Lookup("bass", value));
}

TEST(KeywordTable, HashIsFnv1a)
{
    EXPECT_EQ(Varnholt::String::Hash("skip"), 0x416B7BC2u);
}

} // namespace
