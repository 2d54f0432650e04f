// A file-size limit (ulimit -f) the program is started under, through the real binary: a
// write past it fails and says why, it never ends the program by its signal (SIGXFSZ). At
// the first start the instance lock cannot be written, and start-up ends with one line that
// names the cause; mid-run a save too large for the limit answers its storage error, and
// the program goes on answering.
#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The binary started by a shell that first lowers the file-size limit to BLOCKS of 512
// bytes (as dash counts them).
support::AppOptions limited(int blocks, const std::filesystem::path& home) {
    support::AppOptions options;
    options.binary = "/bin/sh";
    options.args = {"-c", fmt::format("ulimit -f {} && exec \"$0\"", blocks), support::app_binary().string()};
    options.home = home;
    return options;
}

// A notification document whose seen list holds COUNT ids of hexadecimal digits that do not
// repeat in any pattern a compressor could use.
std::string document(uint64_t revision, int count) {
    std::string seen;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count; ++i) {
        std::string id = "sha256:";
        for (int word = 0; word < 4; ++word) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            id += fmt::format("{:016x}", state);
        }
        seen += fmt::format("{}\"{}\"", i ? "," : "", id);
    }
    return fmt::format(
        R"({{"request":{{"metadata":{{"contractVersion":"zorva-notification-metadata.v1","revision":{},)"
        R"("preferences":{{"desktop":true,"previews":true,"sound":false,"alertFocusedSession":false,"categories":)"
        R"({{"reply_stopped":true,"permission_needed":true,"input_needed":true,"review_ready":true,)"
        R"("work_completed":true,"goal_completed":true,"actionable_failure":true}}}},"records":[],"seen":[{}],)"
        R"("dedupeExhausted":false,"overflow":0}},"expectedRevision":{}}}}})",
        revision, seen, revision - 1);
}

TEST(FileSizeLimit, AtTheFirstStartTheLockThatCannotBeWrittenIsNamed) {
    support::TempDir home("zorva-fsize");
    support::HeadlessApp app(limited(0, home.path()));
    app.close_input();
    EXPECT_EQ(app.wait_exit(20s), 1);
    const std::string err = app.stderr_until_closed();
    const std::string lock = (home.path() / "data" / "com.vorlanzorva.app" / "state" / "instance.lock").string();
    EXPECT_TRUE(err.ends_with(fmt::format(": cannot write {}: File too large\nVorlan Zorva failed to start.\n", lock)))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(FileSizeLimit, ASaveTooLargeAnswersItsStorageErrorAndTheProgramGoesOn) {
    support::TempDir home("zorva-fsize");
    // 8 KiB: the state a start writes fits, a document of 400 seen ids does not.
    support::HeadlessApp app(limited(16, home.path()));
    auto answer = [&](int id, std::string_view cmd, std::string_view args) {
        return support::answer_text(app.call(id, cmd, args));
    };
    ASSERT_EQ(answer(1, "zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");
    EXPECT_EQ(answer(2, "zorva_notifications_save", document(1, 400)),
              R"({"reason":"fail_closed:encrypted_local_store_unavailable"})");
    // Nothing of it was kept, and a save that fits is kept.
    EXPECT_EQ(answer(3, "zorva_notifications_load", "{}"), "null");
    EXPECT_EQ(answer(4, "zorva_notifications_save", document(1, 2)), "true");
    EXPECT_NE(answer(5, "zorva_notifications_load", "{}").find(R"("revision":1,)"), std::string::npos);
    app.close_input();
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
