// Project keys against the system's own sha256sum, and fresh prefixed ids.
#include <set>

#include <gtest/gtest.h>

#include "zorva/base/process.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace {

// The text travels as a separate argument, $1, instead of being pasted into the script, so spaces,
// quotes or a leading dash reach printf unchanged; the lone "sh" fills $0. printf %s adds no
// newline, which would change the digest. The first 64 characters of the output are the hex
// digest, before the file name column. If the process can't be run the result is empty, so the
// comparison in the test fails too.
std::string sha256sum_of(const std::string& text) {
    base::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "printf %s \"$1\" | sha256sum", "sh", text};
    auto run = base::run_process(spec);
    EXPECT_TRUE(run && run->success());
    return run ? run->out.substr(0, 64) : std::string();
}

TEST(ProjectKey, IsPdAndTheFirst32DigitsOfTheSystemsSha256OfTheExactText) {
    for (std::string path : {"/home/u/repo", "/home/u/repo/", "/home/U/repo", "/home/u/répo", "/-rf"}) {
        std::string key = tirzo_daemon::project_key(path);
        // Three prefix characters and 32 digits make the 35 checked next.
        EXPECT_EQ(key, "pd_" + sha256sum_of(path).substr(0, 32)) << path;
        EXPECT_EQ(key.size(), 35u);
        EXPECT_EQ(tirzo_daemon::project_key(path), key);
    }
    EXPECT_NE(tirzo_daemon::project_key("/home/u/repo"), tirzo_daemon::project_key("/home/u/repo/"));
    // Bytes that are not UTF-8 are hashed as U+FFFD.
    EXPECT_EQ(tirzo_daemon::project_key("/a\xff"), tirzo_daemon::project_key("/a\xef\xbf\xbd"));
}

TEST(PrefixedId, FreshLowercaseHexAfterThePrefix) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = tirzo_daemon::new_prefixed_id("pc_");
        ASSERT_EQ(id.size(), 35u);
        ASSERT_TRUE(id.starts_with("pc_"));
        // The search starts at index 3 because the prefix itself isn't hex.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_TRUE(tirzo_daemon::new_prefixed_id("desktop-42-").starts_with("desktop-42-"));
}

}  // namespace
