// Page channels: a command reads the page's channel id as an argument, and what it sends
// reaches that window's page in order, as headless lines or over the event path.
#include <unistd.h>

#include <gtest/gtest.h>

#include "zorva/base/runtime.hpp"
#include "zorva/commands/command_table.hpp"
#include "zorva/platform/shell.hpp"

namespace {

// A shell whose per-window events are recorded; the channel path is the default one.
class RecordingShell final : public platform::Shell {
public:
    const platform::ShellConfig& config() const override { return config_; }
    void set_invoke_handler(platform::InvokeHandler) override {}
    base::Result<void> open_windows() override { return {}; }
    int run() override { return 0; }
    void request_exit(int) override {}
    // Runs the task at once on the calling thread, so no event loop is needed before a test looks
    // at what was sent.
    void post(std::function<void()> task) override { task(); }
    // Channel messages belong to one window, so a broadcast fails the test.
    void emit(std::string_view, std::string) override { ADD_FAILURE() << "a channel message went to every window"; }
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        sent.push_back(std::string(label) + " " + std::string(event) + " " + payload);
    }
    platform::DeepLinks& deep_links() override { return links_; }
    // A reference has to be returned and there is no dialog to give; no test here asks for one.
    platform::FileDialog& file_dialog() override { std::abort(); }

    std::vector<std::string> sent;

private:
    platform::ShellConfig config_;
    platform::DeepLinks links_;
};

// Builds a call directly, without table or dispatcher, to read arguments from. The argument text
// must be valid JSON.
commands::CommandCall call_with(commands::Application& app, std::string_view args, std::string window = "main") {
    platform::Invocation invocation;
    invocation.command = "zorva_tirzo_agent_sign_in";
    invocation.window = std::move(window);
    invocation.payload = platform::Payload::object(*base::json::parse(args));
    return commands::CommandCall(app, std::move(invocation));
}

TEST(Channel, TheArgumentIsAnUnsigned32BitIdAndMessagesReachTheCallingWindowInOrder) {
    RecordingShell shell;
    base::Runtime runtime;
    commands::Application app{shell, runtime, {}};
    // The largest value 32 bits can hold, 2^32 - 1. The window differs from the helper's default,
    // so the label recorded below must have come from the call.
    auto call = call_with(app, R"({"channel":4294967295})", "settings");
    auto channel = call.channel("channel");
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), 4294967295u);
    // Messages are JSON text already and go into the envelope unchanged, which is why the string
    // below brings its own quotes.
    channel->send(R"({"n":1})");
    channel->send(R"("two")");
    channel->send("null");
    EXPECT_EQ(shell.sent, (std::vector<std::string>{
                              R"(settings zorva://channel {"channel":4294967295,"message":{"n":1}})",
                              R"(settings zorva://channel {"channel":4294967295,"message":"two"})",
                              R"(settings zorva://channel {"channel":4294967295,"message":null})",
                          }));
    // Below zero, one past the largest id, a number in quotes, a fraction, null, and no such key.
    for (const char* bad : {R"({"channel":-1})", R"({"channel":4294967296})", R"({"channel":"7"})",
                            R"({"channel":1.5})", R"({"channel":null})", R"({})"}) {
        auto refused = call_with(app, bad).channel("channel");
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().find("channel"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(call_with(app, R"({"channel":"x"})").channel("channel").error(),
              "invalid args `channel` for command `zorva_tirzo_agent_sign_in`: invalid type: string \"x\", expected u32");
}

TEST(Channel, TheHeadlessShellWritesOneLineAMessage) {
    // Standard output is pointed at a pipe while the shell writes. Nothing reads until it is done,
    // so the output has to fit in the pipe's buffer, as these two short lines do.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    {
        // The shell lives in this inner scope so that it is gone before standard output is put
        // back.
        auto shell = platform::create_shell(platform::ShellKind::headless, platform::ShellConfig{});
        ASSERT_TRUE(shell);
        auto sink = (*shell)->channel_sink("main", 3);
        platform::Channel channel(3, sink);
        channel.send(R"({"event":"opened"})");
        channel.send(R"([1,2])");
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Read returns 0 only once every write end is closed. That is why the pipe's own end and its
    // copy on standard output are both given up first; with either left open this loop would block
    // for ever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // The headless form carries the channel id but not the window's label.
    EXPECT_EQ(out, "{\"channel\":3,\"message\":{\"event\":\"opened\"}}\n{\"channel\":3,\"message\":[1,2]}\n");
}

}  // namespace
