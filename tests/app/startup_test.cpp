/*
 * Checks three start-up decisions: how the GIT_CONFIG_* variables are extended with
 * core.longpaths, whether a command line is refused or launches the sign-in callback, and which
 * texts pass as a blocking-thread count. The first works on the process environment, so each of
 * its cases runs in a forked child that sends its resulting variables back through a pipe as text,
 * which the parent parses into a map and compares. The other two are called directly, and their
 * returned values are checked against accepted and rejected inputs on both sides of each limit.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorva/app/startup.hpp"

// Walking the whole environment, rather than asking for expected names, lets a stray GIT_CONFIG_
// variable show up in the result.
extern char** environ;

namespace {

using Env = std::map<std::string, std::string>;

// Runs ensure_git_long_paths in a child process that starts from exactly `before`, and
// returns the GIT_CONFIG_* variables it ends with.
Env git_config_after(const Env& before) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the remaining tests a second time,
    // and a normal exit would flush stdio buffers copied from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        ::clearenv();
        // An empty value still sets the variable, which keeps the "empty" case distinct from
        // "absent count".
        for (const auto& [name, value] : before) ::setenv(name.c_str(), value.c_str(), 1);
        app::ensure_git_long_paths();
        std::string out;
        for (char** entry = environ; *entry; ++entry) {
            // Entries are separated by newlines, so a value in a case must not contain one.
            if (std::string_view(*entry).starts_with("GIT_CONFIG_")) out += std::string(*entry) + "\n";
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // read reports the end only when no write end is open, so the parent has to close its own
    // fds[1] first or this loop would never finish.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child is reaped after the pipe is drained; in the other order, a child blocked on a full
    // pipe would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Env after;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        // Splits at the first '=', so a value may hold more of them: in
        // "GIT_CONFIG_KEY_0=core.longpaths" it is at index 16, and the value starts at 17.
        after[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return after;
}

// With a count of n, the new pair goes to index n and the count becomes n + 1, so "+2" gives KEY_2
// and a count of 3. A count that does not parse is taken as 0, which overwrites entry 0. Nothing
// changes if a key below n already matches, ignoring case.
TEST(GitLongPaths, AppendsOrLeavesTheEnvironmentByTheCount) {
    struct Case {
        const char* what;
        Env before;
        Env after;
    };
    // In the last case the count becomes 2^64 instead of wrapping to 0, and a key lookup that
    // tried every index below the count would not finish in practice.
    const std::vector<Case> cases = {
        {"absent count", {}, {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"plus sign counts",
         {{"GIT_CONFIG_COUNT", "+2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "1"}, {"GIT_CONFIG_KEY_1", "c.d"}, {"GIT_CONFIG_VALUE_1", "2"}},
         {{"GIT_CONFIG_COUNT", "3"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "1"}, {"GIT_CONFIG_KEY_1", "c.d"},
          {"GIT_CONFIG_VALUE_1", "2"}, {"GIT_CONFIG_KEY_2", "core.longpaths"}, {"GIT_CONFIG_VALUE_2", "true"}}},
        {"not a number overwrites entry 0",
         {{"GIT_CONFIG_COUNT", "x"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "false"}},
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"negative", {{"GIT_CONFIG_COUNT", "-1"}, {"GIT_CONFIG_KEY_0", "user.name"}},
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"sign alone", {{"GIT_CONFIG_COUNT", "+"}},
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"empty", {{"GIT_CONFIG_COUNT", ""}},
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"too large for 64 bits", {{"GIT_CONFIG_COUNT", "18446744073709551616"}},
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.longpaths"}, {"GIT_CONFIG_VALUE_0", "true"}}},
        {"already named in other case",
         {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_KEY_1", "Core.LongPaths"}, {"GIT_CONFIG_VALUE_1", "false"}},
         {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_KEY_1", "Core.LongPaths"}, {"GIT_CONFIG_VALUE_1", "false"}}},
        {"a matching key beyond the count does not count",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_KEY_1", "core.longpaths"}},
         {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_KEY_1", "core.longpaths"}, {"GIT_CONFIG_VALUE_1", "true"}}},
        {"a key with a leading zero is not entry 0",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_00", "core.longpaths"}, {"GIT_CONFIG_KEY_0", "a.b"}},
         {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_00", "core.longpaths"}, {"GIT_CONFIG_KEY_0", "a.b"},
          {"GIT_CONFIG_KEY_1", "core.longpaths"}, {"GIT_CONFIG_VALUE_1", "true"}}},
        {"the largest count", {{"GIT_CONFIG_COUNT", "18446744073709551615"}},
         {{"GIT_CONFIG_COUNT", "18446744073709551616"}, {"GIT_CONFIG_KEY_18446744073709551615", "core.longpaths"},
          {"GIT_CONFIG_VALUE_18446744073709551615", "true"}}},
    };
    // Whole maps are compared, so an extra or missing variable fails as well as a wrong value.
    for (const auto& c : cases) EXPECT_EQ(git_config_after(c.before), c.after) << c.what;
}

// The word is matched exactly and only as the first argument. The limits are inclusive: 64
// arguments and 16384 bytes in total.
TEST(ClassifyInvocation, RefusesMcpAndOversizedCommandLines) {
    EXPECT_TRUE(app::classify_invocation({"mcp"}).refused);
    EXPECT_FALSE(app::classify_invocation({"x", "mcp"}).refused);
    EXPECT_FALSE(app::classify_invocation({"MCP"}).refused);
    EXPECT_FALSE(app::classify_invocation({}).refused);

    EXPECT_FALSE(app::classify_invocation(std::vector<std::string>(64, "a")).refused);
    EXPECT_TRUE(app::classify_invocation(std::vector<std::string>(65, "a")).refused);
    EXPECT_FALSE(app::classify_invocation({std::string(16384, 'a')}).refused);
    // Lengths are summed without separators: 16383 + 2 = 16385 is refused, while 16383 + 1 = 16384
    // below passes.
    EXPECT_TRUE(app::classify_invocation({std::string(16383, 'a'), "bc"}).refused);
    EXPECT_FALSE(app::classify_invocation({std::string(16383, 'a'), "b"}).refused);

    // A refusal wins over an earlier redirect URL.
    std::vector<std::string> args(65, "a");
    args[0] = "vorlan-zorva://oauth/callback";
    auto refused = app::classify_invocation(args);
    EXPECT_TRUE(refused.refused);
    EXPECT_FALSE(refused.callback_launch);
}

// The scheme matches in any case, but host and path must match exactly, with no user info or port;
// a query and fragment are allowed.
TEST(ClassifyInvocation, RecognisesOnlyTheSignInRedirect) {
    struct Case {
        const char* url;
        bool callback;
    };
    const std::vector<Case> cases = {
        {"vorlan-zorva://oauth/callback", true},
        {"vorlan-zorva://oauth/callback?code=1&state=2#frag", true},
        {"VORLAN-ZORVA://oauth/callback", true},
        {"vorlan-zorva://oauth/callback/", false},
        {"vorlan-zorva://OAUTH/callback", false},
        {"vorlan-zorva://user@oauth/callback", false},
        {"vorlan-zorva://:pw@oauth/callback", false},
        {"vorlan-zorva://oauth:8080/callback", false},
        {"vorlan-zorva://pair#abc", false},
        {"https://oauth/callback", false},
        {"vorlan-zorva:oauth/callback", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        // The URL comes second to show that it is found beyond the first argument, and that an
        // unrecognised one is ignored, not refused.
        auto result = app::classify_invocation({"first", c.url});
        EXPECT_FALSE(result.refused) << c.url;
        EXPECT_EQ(result.callback_launch, c.callback) << c.url;
    }
}

}  // namespace

namespace {

TEST(ForcedBlockingThreads, TakesOnlyACountFromOneTo1024) {
    const std::string refusal = "VORLAN_ZORVA_BLOCKING_THREADS must be a whole number from 1 to 1024";
    EXPECT_EQ(app::forced_blocking_threads(nullptr), std::size_t{0});  // unset: the runtime chooses
    for (auto [text, count] : std::vector<std::pair<const char*, std::size_t>>{{"4", 4}, {"1", 1}, {"1024", 1024}, {"+8", 8}})
        EXPECT_EQ(app::forced_blocking_threads(text), count) << text;
    // The long number is 2^64 + 1, which would wrap to an acceptable 1 if overflow went unnoticed.
    for (const char* text : {"", "0", "1025", "-4", "4 ", " 4", "4x", "0x10", "18446744073709551617", "\xff"}) {
        auto forced = app::forced_blocking_threads(text);
        // Stops here on an accepted text, since error() is meaningful only when no count is held.
        ASSERT_FALSE(forced) << text;
        EXPECT_EQ(forced.error(), refusal) << text;
    }
}

}  // namespace
