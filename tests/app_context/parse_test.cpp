/*
 * Checks two small text parsers through tables of inputs: one for semantic versions, one for glob
 * patterns. Accepted versions are compared field by field and then printed back, so parsing and
 * printing are held to each other. Glob patterns are compiled first and then matched against a
 * whole text. Each parser also has a list of inputs it must refuse rather than repair.
 */
#include "zorva/app_context/glob.hpp"
#include "zorva/app_context/semver.hpp"

#include <gtest/gtest.h>

using namespace app_context;

namespace {

TEST(SemanticVersion, ParsesTheStandardForms) {
    struct Case {
        std::string_view text;
        SemanticVersion expected;
    } cases[] = {
        {"1.2.4", {1, 2, 4, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y.z--", {1, 0, 0, "x-y.z--", ""}},
        {"1.0.0+build.007", {1, 0, 0, "", "build.007"}},
        {"1.0.0-rc.1+sha.5114f85", {1, 0, 0, "rc.1", "sha.5114f85"}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        auto v = parse_semantic_version(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(*v, c.expected) << c.text;
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemanticVersion, RefusesMalformedText) {
    for (std::string_view bad : {"", "1", "1.2", "1.2.", "1..2", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                                 "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "v1.2.3",
                                 "1.2.3.4", "18446744073709551616.0.0", "-1.2.3", "1.2.3-+x"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    } cases[] = {
        {"main", "main", true},         {"main", "Main", false},          {"main", "main ", false},
        {"main", " main", false},       {"main", "", false},              {"mcp-human_*", "mcp-human_", true},
        {"mcp-human_*", "mcp-human_abc", true}, {"mcp-human_*", "mcp-human", false},
        {"mcp-human_*", "xmcp-human_a", false}, {"*", "", true},          {"*", "anything", true},
        {"a*b*c", "abc", true},         {"a*b*c", "aXbYc", true},         {"a*b*c", "aXbYcZ", false},
        {"a*b*c", "acb", false},        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"?ain", "main", true},         {"?ain", "ain", false},           {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobPattern::compile(c.pattern)->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GlobPattern, RefusesSyntaxItDoesNotSupport) {
    for (std::string_view bad : {"[abc]", "main]", "{a,b}", "a\\*"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

}  // namespace
