/*
 * Pins down which texts the setting validators accept and what the tables and lists of setting
 * values hold. Most validator tests pass rows of text to check_table, which calls the validator
 * once for each row, so a new edge case is one more row. The remaining tests compare the shared
 * tables and the copied lists with expected texts; a copied list belongs to the test, which
 * releases it with g_strfreev.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setting_values.h"

namespace {

struct text_case {
    const char *have;  // null: the null pointer
    gboolean want;
};

// Keeps a null pointer apart from an empty text in failure messages, and the quotes make blanks
// visible, as in "1.3 ". A std::string must not be built from null.
std::string show(const char *text)
{
    return text == nullptr ? "(null)" : "\"" + std::string(text) + "\"";
}

// check_table: every case answers exactly 0 or 1, the one wanted.
void check_table(gboolean (*validator)(const char *), const std::vector<text_case> &cases)
{
    for (const text_case &c : cases)
        EXPECT_EQ(validator(c.have), c.want) << "for " << show(c.have);
}

TEST(IsSupportedSchemaVersion, AcceptsOnlyTheMajorAndTheCurrentVersion)
{
    // The whole text has to match. 1.2 is refused although get_schema_versions lists it, and 1.30
    // is not read as the number 1.3.
    check_table(is_supported_schema_version, {
        {"1", TRUE}, {"1.3", TRUE},
        {"1.2", FALSE}, {"1.1", FALSE}, {"1.0", FALSE}, {"2", FALSE},
        {"1.30", FALSE}, {"1.3 ", FALSE}, {" 1.3", FALSE}, {"01", FALSE}, {"1.", FALSE},
        {"", FALSE}, {nullptr, FALSE},
    });
}

TEST(GetProfiles, ReturnsTheSameThreeProfileTableOnEveryCall)
{
    const profile_entry *profiles = get_profiles();
    ASSERT_NE(profiles, nullptr);
    // The same address must come back, so the table is shared and not built for each call.
    EXPECT_EQ(get_profiles(), profiles);
    const char *const names[] = {"classic", "storage", "networkloadbalancing"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(profiles[i].name, names[i]);
        EXPECT_EQ(profiles[i].max_level, 1);
    }
    // Entries 0 to 2 are the profiles; entry 3, with its null name, ends the table.
    EXPECT_EQ(profiles[3].name, nullptr);
    EXPECT_EQ(profiles[3].max_level, 0);
}

TEST(GetSchemaVersions, ListsFourVersionsNewestFirstNoneDeprecated)
{
    const schema_version_entry *versions = get_schema_versions();
    const char *const want[] = {"1.3", "1.2", "1.1", "1.0"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(versions[i].version, want[i]);
        EXPECT_EQ(versions[i].deprecated, 0);
    }
    EXPECT_EQ(versions[4].version, nullptr);
    // Ties the order to the constant: a newer version has to go to the front and
    // CURRENT_SCHEMA_VERSION has to change with it.
    EXPECT_STREQ(versions[0].version, CURRENT_SCHEMA_VERSION);
}

// Copies the texts, so the result stays valid after the list is freed. The list itself must not be
// null.
std::vector<std::string> texts_of(char **list)
{
    std::vector<std::string> texts;
    for (char **entry = list; *entry != nullptr; ++entry)
        texts.emplace_back(*entry);
    return texts;
}

TEST(ListCopies, HoldTheListsInOrder)
{
    struct list_case {
        char **(*copy)();
        std::vector<std::string> want;
    };
    const list_case cases[] = {
        {get_strengths, {"off", "10", "20", "30", "40", "50"}},
        {get_gop_modes, {"fixed", "dynamic"}},
        {get_fps_modes, {"fixed", "dynamic"}},
    };
    for (const list_case &c : cases) {
        char **list = c.copy();
        EXPECT_EQ(texts_of(list), c.want);
        g_strfreev(list);
    }
}

TEST(ListCopies, AreDeepCopiesThatLeaveTheListsAndOtherCopiesUntouched)
{
    char **first = get_gop_modes();
    char **second = get_fps_modes();
    // Both lists start with "fixed", so equal pointers here would mean that the copies share their
    // text.
    ASSERT_NE(first[0], second[0]);
    first[0][0] = 'X';          // a caller scribbling over its copy
    g_free(first[1]);           // or freeing one of its texts
    // The freed slot gets new heap text because g_strfreev below frees each entry; the old pointer
    // would be freed twice.
    first[1] = g_strdup("changed");
    EXPECT_EQ(texts_of(second), (std::vector<std::string>{"fixed", "dynamic"}));
    g_strfreev(first);
    g_strfreev(second);

    char **fresh = get_gop_modes();
    EXPECT_EQ(texts_of(fresh), (std::vector<std::string>{"fixed", "dynamic"}));
    EXPECT_TRUE(is_valid_gop_mode("fixed"));
    EXPECT_TRUE(is_valid_fps_mode("dynamic"));
    g_strfreev(fresh);
}

TEST(IsValidStrength, AcceptsExactlyTheListedStrengths)
{
    // 35 lies between two listed strengths, and 60 is one step past the last.
    check_table(is_valid_strength, {
        {"off", TRUE}, {"10", TRUE}, {"30", TRUE}, {"50", TRUE},
        {"Off", FALSE}, {"35", FALSE}, {"0", FALSE}, {"60", FALSE}, {"30 ", FALSE},
        {"", FALSE}, {nullptr, FALSE},
    });
}

TEST(IsValidMode, AcceptsExactlyFixedAndDynamicForGopAndFps)
{
    const std::vector<text_case> cases = {
        {"fixed", TRUE}, {"dynamic", TRUE},
        {"Fixed", FALSE}, {"fixed ", FALSE}, {"", FALSE}, {nullptr, FALSE},
    };
    check_table(is_valid_gop_mode, cases);
    check_table(is_valid_fps_mode, cases);
}

TEST(IsValidProfile, AcceptsExactlyTheProfileNames)
{
    check_table(is_valid_profile, {
        {"classic", TRUE}, {"storage", TRUE}, {"networkloadbalancing", TRUE},
        {"Classic", FALSE}, {"classic\n", FALSE}, {"", FALSE}, {nullptr, FALSE},
    });
}

TEST(IsValidMaxGopLength, AcceptsWhatStrtolReadsFromOneTo1023)
{
    // strtol skips leading white space, takes a sign and stops at the first character that is not
    // a digit, so "62frames" counts as 62, while "abc" gives 0 and falls below the range. Cut to
    // 32 bits, 4294967297 would become 1 and pass.
    check_table(is_valid_max_gop_length, {
        {"1", TRUE}, {"1023", TRUE}, {"62frames", TRUE}, {" 12", TRUE}, {"\t12", TRUE},
        {"+12", TRUE}, {"0001023", TRUE},
        {"0", FALSE}, {"1024", FALSE}, {"-5", FALSE}, {"-0", FALSE}, {"abc", FALSE},
        {"", FALSE}, {"+", FALSE}, {"4294967297", FALSE},             // 2^32 + 1: never narrowed
        {"18446744073709551617", FALSE},                              // past 64 bits: saturates
        {"-9223372036854775808", FALSE}, {"-99999999999999999999", FALSE},
        {nullptr, FALSE},
    });
}

TEST(IsValidMinFps, AcceptsANumeratorAndAPositiveDenominatorInTenCharacters)
{
    // The two halves follow different rules: the numerator must start with a digit, while the
    // denominator may have a blank or a plus sign before it. The length limit covers the whole
    // text: "30/1234567" has 2 + 1 + 7 = 10 characters and passes.
    check_table(is_valid_min_fps, {
        {"0", TRUE}, {"30", TRUE}, {"30/1", TRUE}, {"1234567890", TRUE},
        {"9999999999", TRUE}, {"30/ 1", TRUE}, {"30/+1", TRUE}, {"1/99999999", TRUE}, {"30/1234567", TRUE},
        {"12345678901", FALSE}, {"30/12345678", FALSE},               // eleven characters
        {"30/", FALSE}, {"30/0", FALSE}, {"30/-1", FALSE}, {"30/-0", FALSE}, {"30/1x", FALSE},
        {"30x", FALSE}, {"/5", FALSE}, {"-1", FALSE}, {"+1", FALSE}, {" 1", FALSE},
        {"30/1/1", FALSE}, {"30 /1", FALSE}, {"", FALSE}, {nullptr, FALSE},
        {"5a", FALSE}, {"30/a", FALSE}, {"30x1", FALSE}, {"30.5", FALSE}, {"a", FALSE},
        {"30\xe9", FALSE}, {"30/1\xe9", FALSE}, {"\xe9", FALSE},  // a byte above 0x7f
    });
}

TEST(IsValidProfileLevel, AcceptsANonNegativeLeadingInteger)
{
    // "x" and "0" both convert to 0, so a text without digits has to be told apart from a real
    // zero. Cut to 32 bits, -4294967296 would become 0 and pass. The literal "\xe9""5" is split
    // because the 5 would otherwise be read as part of the hex escape.
    check_table(is_valid_profile_level, {
        {"0", TRUE}, {"1", TRUE}, {"7", TRUE}, {"12345", TRUE}, {"3abc", TRUE},
        {" 5", TRUE}, {"+5", TRUE}, {"-0", TRUE}, {"4294967296", TRUE},
        {"99999999999999999999", TRUE},                               // saturates, still not negative
        {"-1", FALSE}, {"x", FALSE}, {" ", FALSE}, {"+", FALSE}, {"-", FALSE}, {"", FALSE},
        {"-4294967296", FALSE}, {"-99999999999999999999", FALSE}, {nullptr, FALSE},
        {"5a", TRUE}, {"30/a", TRUE}, {"30x1", TRUE}, {"30.5", TRUE}, {"0a", TRUE},
        {"5\xe9", TRUE}, {"0\xe9", TRUE}, {"a", FALSE}, {"\xe9", FALSE}, {"\xe9""5", FALSE},
    });
}

}  // namespace
