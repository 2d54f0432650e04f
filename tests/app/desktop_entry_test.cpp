// The vorlan-zorva:// handler as the desktop entry installed by ./run registers it, started
// through xdg-open: in its generic mode (no GNOME, no KDE: it runs the first word of Exec as
// it stands) and on GNOME's path (gio). The program it starts hands the link to the running
// instance, which shows it as an event.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using support::HeadlessApp;
using namespace std::chrono_literals;

std::string text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Runs one program to its end in the shared home, with the desktop's folders; its status.
std::optional<int> run_in(const fs::path& home, const fs::path& program, std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    support::AppOptions options;
    options.home = home;
    options.binary = program;
    options.args = std::move(args);
    options.env = std::move(env);
    options.env.push_back({"XDG_CONFIG_HOME", (home / "config").string()});
    // A display name is all xdg-open's generic mode asks for; nothing is drawn.
    options.env.push_back({"DISPLAY", ":139"});
    options.unset_env = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS"};
    for (auto& [name, value] : options.env)
        if (name == "XDG_CURRENT_DESKTOP") std::erase(options.unset_env, name);
    HeadlessApp run(options);
    run.close_input();
    auto status = run.wait_exit(60s);
    if (status != 0) ADD_FAILURE() << program << " ended with " << status.value_or(-1) << ":\n" << run.stderr_until_closed();
    return status;
}

std::string token() { return fmt::format("{:016x}", std::random_device{}() * 0x9e3779b97f4a7c15ull ^ ::getpid()); }

TEST(DesktopEntry, XdgOpenStartsTheProgramInGenericModeAndOnGnomesPath) {
    auto xdg_open = on_path("xdg-open");
    if (!xdg_open) GTEST_SKIP() << "xdg-open is not installed (xdg-utils)";
    HeadlessApp running;
    ASSERT_TRUE(running.call(1, "zorva_native_auth_custody_set_aside_take"));
    const fs::path home = running.home();
    ASSERT_EQ(run_in(home, ZORVA_INSTALL_DESKTOP_ENTRY, {support::app_binary().string()}), 0);
    const std::string entry = support::read_file(home / "data" / "applications" / "vorlan-zorva.desktop");
    EXPECT_NE(entry.find("\nExec=" + fs::canonical(support::app_binary()).string() + " %u\n"), std::string::npos) << entry;

    struct Mode {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
    };
    std::vector<Mode> modes = {{"generic", {}}};
    if (on_path("gio")) modes.push_back({"GNOME", {{"XDG_CURRENT_DESKTOP", "GNOME"}}});
    for (const auto& mode : modes) {
        const std::string link = "vorlan-zorva://pair#" + std::string(mode.what) + "-" + token();
        EXPECT_EQ(run_in(home, *xdg_open, {link}, mode.env), 0) << mode.what;
        EXPECT_EQ(text(running.event("zorva://pairing-link", 30s)),
                  R"({"event":"zorva://pairing-link","payload":")" + link + R"("})")
            << mode.what;
    }
}

TEST(DesktopEntry, AProgramPathThatNeedsQuotingIsReachedThroughALinkThatDoesNot) {
    auto xdg_open = on_path("xdg-open");
    if (!xdg_open) GTEST_SKIP() << "xdg-open is not installed (xdg-utils)";
    support::TempDir home("zorva-entry");
    // A stand-in program in a folder with a space, that writes down the link it was given.
    const fs::path program = home.path() / "my apps" / "vorlan-zorva";
    fs::create_directories(program.parent_path());
    const fs::path got = home.path() / "got.txt";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << got.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    ASSERT_EQ(run_in(home.path(), ZORVA_INSTALL_DESKTOP_ENTRY, {program.string()}), 0);
    const std::string entry = support::read_file(home.path() / "data" / "applications" / "vorlan-zorva.desktop");
    const fs::path link = home.path() / "data" / "vorlan-zorva" / "bin" / "vorlan-zorva";
    EXPECT_NE(entry.find("\nExec=" + link.string() + " %u\n"), std::string::npos) << entry;
    EXPECT_EQ(fs::read_symlink(link), program);

    const std::string url = "vorlan-zorva://pair#" + token();
    EXPECT_EQ(run_in(home.path(), *xdg_open, {url}), 0);
    EXPECT_EQ(support::read_file(got), url + "\n");
}

}  // namespace
