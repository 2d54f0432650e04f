/*
 * Checks three name validators against tables that pair an input with the reason it is refused, or
 * with none when it is accepted. One helper runs them all, so they share a signature, an error
 * kind and the "invalid input: " prefix. Inputs that break several rules at once fix the order in
 * which the rules are tried, so reordering checks in a validator can fail a row even though the
 * name is still refused.
 */
#include "quenox/git/ref_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quenox::GitResult;

struct Case {
    std::string input;
    std::optional<std::string> reason;  // none: accepted
};

// Takes the validator as a plain function pointer, so it must match this signature exactly.
void expect_table(GitResult<void> (*validate)(std::string_view), const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto result = validate(c.input);
        if (!c.reason) {
            EXPECT_TRUE(result.has_value()) << "input: " << c.input << " refused with "
                                            << (result ? "" : result.error().display());
            // An accepted input has no error to compare, so the rest of the loop is only for
            // refusals.
            continue;
        }
        // Stops the table here, because the lines below read an error that an accepted input does
        // not have.
        ASSERT_FALSE(result.has_value()) << "input accepted: " << c.input;
        EXPECT_EQ(result.error().kind, quenox::WorktreeGitError::Kind::InvalidInput);
        EXPECT_EQ(result.error().reason, *c.reason) << "input: " << c.input;
        EXPECT_EQ(result.error().display(), "invalid input: " + *c.reason);
    }
}

TEST(BranchSlug, Table) {
    const std::string dash = "slug starts with '-' (would be parsed as a flag)";
    const std::string dot = "slug starts or ends with '.' (rejected by git check-ref-format)";
    const std::string lock = "slug ends with '.lock' (collides with git lockfile naming)";
    const std::string ws = "slug contains whitespace";
    // Position in the input does not decide the reason. "a:b~c" is refused for "~" although ":"
    // comes first, and ".lock" for its leading dot and not its ending. A bare "lock" passes, since
    // only the ending with a dot collides. The no-break and ideographic spaces count as
    // whitespace, so the check goes beyond ASCII.
    expect_table(quenox::validate_branch_slug, {
        {"fix-login", std::nullopt},
        {"lock", std::nullopt},
        {"a?b", std::nullopt},
        {"a*b", std::nullopt},
        {"a\\b", std::nullopt},
        {"", "slug is empty"},
        {"-x", dash},
        {".x", dot},
        {"x.", dot},
        {".lock", dot},
        {"x.lock", lock},
        {"a/b", "slug contains forbidden sequence \"/\""},
        {"a..b", "slug contains forbidden sequence \"..\""},
        {"a@{b", "slug contains forbidden sequence \"@{\""},
        {"a~1", "slug contains forbidden sequence \"~\""},
        {"a^b", "slug contains forbidden sequence \"^\""},
        {"a:b~c", "slug contains forbidden sequence \"~\""},
        {"a:b", "slug contains forbidden sequence \":\""},
        {"a b", ws},
        {"a\tb", ws},
        {"a\u00a0b", ws},
        {"a\u3000b", ws},
    });
}

TEST(BranchName, Table) {
    // At most one prefix is allowed, and both halves follow the slug rules: "-team/x" fails on its
    // prefix and "team/x.lock" on its last part. Segments are counted first, so "-a/b/c" is
    // reported for its two slashes and not for the dash.
    expect_table(quenox::validate_branch_name, {
        {"fix-login", std::nullopt},
        {"team/fix-login", std::nullopt},
        {"team/", "slug is empty"},
        {"/fix", "slug is empty"},
        {"a/b/c", "branch name \"a/b/c\" has more than one prefix segment"},
        {"-a/b/c", "branch name \"-a/b/c\" has more than one prefix segment"},
        {"-team/x", "slug starts with '-' (would be parsed as a flag)"},
        {"team/x.lock", "slug ends with '.lock' (collides with git lockfile naming)"},
        {".x", "slug starts or ends with '.' (rejected by git check-ref-format)"},
    });
}

TEST(RefName, Table) {
    // Any number of segments is allowed, but each must be non-empty. The messages quote the name
    // with tabs, quotes, backslashes and control characters escaped, while U+2028 appears as it
    // is. The literal "a\x01" "b" is split because a hex escape would otherwise take in the b. An
    // ending ".lock" on the whole name has its own message, apart from one on an earlier segment,
    // and "a/.lock/b" is again caught by the dot rule first.
    expect_table(quenox::validate_ref_name, {
        {"refs/heads/main", std::nullopt},
        {"HEAD", std::nullopt},
        {"origin/main", std::nullopt},
        {"0123456789abcdef0123456789abcdef01234567", std::nullopt},
        {"@x", std::nullopt},
        {"a@b", std::nullopt},
        {"lock", std::nullopt},
        {"", "ref name is empty"},
        {"-x", "ref name \"-x\" starts with '-' (would be parsed as a flag)"},
        {"@", "ref name is a bare '@'"},
        {"a@{1}", "ref name \"a@{1}\" contains forbidden sequence \"@{\""},
        {"a b", "ref name \"a b\" contains whitespace or a control character"},
        {std::string("a\x01" "b"), "ref name \"a\\u{1}b\" contains whitespace or a control character"},
        {"a\tb", "ref name \"a\\tb\" contains whitespace or a control character"},
        {"a\u2028b", "ref name \"a\u2028b\" contains whitespace or a control character"},
        {"a\\b", "ref name \"a\\\\b\" contains forbidden sequence \"\\\\\""},
        {"a..b", "ref name \"a..b\" contains forbidden sequence \"..\""},
        {"a/../b", "ref name \"a/../b\" contains forbidden sequence \"..\""},
        {"a~1", "ref name \"a~1\" contains forbidden sequence \"~\""},
        {"a^", "ref name \"a^\" contains forbidden sequence \"^\""},
        {"a:b", "ref name \"a:b\" contains forbidden sequence \":\""},
        {"a?", "ref name \"a?\" contains forbidden sequence \"?\""},
        {"a*", "ref name \"a*\" contains forbidden sequence \"*\""},
        {"a[", "ref name \"a[\" contains forbidden sequence \"[\""},
        {"a\"b", std::nullopt},
        {"a\"b c", "ref name \"a\\\"b c\" contains whitespace or a control character"},
        {"x.lock", "ref name \"x.lock\" ends with '.lock' (collides with git lockfile naming)"},
        {"x.lock/y", "ref name \"x.lock/y\" has a segment ending with '.lock'"},
        {"a/.b", "ref name \"a/.b\" has a segment starting or ending with '.'"},
        {"a/b.", "ref name \"a/b.\" has a segment starting or ending with '.'"},
        {".a", "ref name \".a\" has a segment starting or ending with '.'"},
        {"a//b", "ref name \"a//b\" has an empty path segment"},
        {"/a", "ref name \"/a\" has an empty path segment"},
        {"a/", "ref name \"a/\" has an empty path segment"},
        {"a/.lock/b", "ref name \"a/.lock/b\" has a segment starting or ending with '.'"},
    });
}

}  // namespace
