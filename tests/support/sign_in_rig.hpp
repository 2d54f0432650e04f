#pragma once
// A signed-in application for end-to-end tests: the loopback server as issuer (and control
// plane), the user's browser as an "xdg-open" stand-in, and the sign-in itself, completed
// the way the desktop completes it, by a second launch of the binary with the redirect.
//
//   support::SignInRig rig;
//   support::HeadlessApp app(rig.options);
//   auto begun = rig.sign_in(app, 1, {.access = "token-a", .refresh = "token-r", .code = "code-c"});
//
// Header-only: it needs the sign-in test fixtures (tests/auth), which the support library
// does not link.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "auth/auth_fixture.hpp"
#include "support/fake_https_server.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/auth/auth_state.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/url.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/native_state.hpp"

namespace support {

inline std::string line_text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

// TEXT as a JSON string.
inline std::string json_quoted(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

// A reply line as "ok: <value>" or "error: <error>", both as JSON.
inline std::string reply_text(const std::optional<base::json::Value>& line) {
    if (!line) return "<no reply>";
    const base::json::Value* ok = line->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return "ok: " + base::json::write(*line->find("value"));
    return "error: " + base::json::write(*line->find("error"));
}

inline std::string query_value(std::string_view url, std::string_view name) {
    auto parsed = base::parse_url(url);
    if (!parsed || !parsed->query()) return {};
    for (auto& [key, value] : base::parse_form_urlencoded(*parsed->query()))
        if (key == name) return value;
    return {};
}

inline std::string form_value(std::string_view body, std::string_view name) {
    for (auto& [key, value] : base::parse_form_urlencoded(body))
        if (key == name) return value;
    return {};
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The sign-in state of the installation in HOME's data folder, opened as the program opens
// it with the file store, while no program runs; nothing when it cannot be opened.
inline std::shared_ptr<storage::NativeState> open_sign_in_state(const std::filesystem::path& home) {
    auto data = home / "data" / "com.vorlanzorva.app";
    auto secrets = platform::make_file_secret_backend(platform::file_secret_folder(data));
    auto bootstrap = storage::new_local_store(std::string(storage::kBootstrapStoreLabel), data / "state", secrets);
    auto identity = storage::ensure_installation_identity(*bootstrap);
    if (!identity) return nullptr;
    auto root = storage::native_state_root(data / "state", secrets);
    auto state = storage::open_native_state_once(root, identity->installation_id, auth::kAuthStatePurpose);
    if (!state) return nullptr;
    return std::move(*state);
}

// The user's browser: an "xdg-open" first on PATH that writes down what it was asked to open
// and, as xdg-open does when no browser was running, leaves one behind that holds every
// descriptor xdg-open had (its standard streams included) after xdg-open has exited.
struct FakeBrowser {
    explicit FakeBrowser(const std::filesystem::path& home)
        : bin(home / "bin"), log(home / "opened.txt"), browsers(home / "browsers.txt") {
        std::filesystem::create_directories(bin);
        auto script = bin / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"
                              << "sleep 90 &\necho $! >> '" << browsers.string() << "'\nexit 0\n";
        ::chmod(script.c_str(), 0755);
    }
    ~FakeBrowser() {
        std::istringstream pids(read_text_file(browsers));
        for (int pid = 0; pids >> pid;)
            if (pid > 0) ::kill(pid, SIGKILL);
    }
    std::string path_variable() const {
        const char* path = std::getenv("PATH");
        return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    // The first URL it was given (or the one after `nth` others), once it has one.
    std::string wait_opened(std::chrono::milliseconds timeout = std::chrono::seconds(20), std::size_t nth = 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream opened(read_text_file(log));
            std::string line;
            for (std::size_t i = 0; std::getline(opened, line) && !opened.eof(); ++i)
                if (i == nth) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    std::filesystem::path bin;
    std::filesystem::path log;
    std::filesystem::path browsers;  // pids of the browsers left behind
};

// What the issuer hands out for the one sign-in.
struct SignInTokens {
    std::string access;
    std::string refresh;
    std::string code;
    std::optional<std::string> email = "user@example.com";  // the ID token's claim
};

struct SignInRig {
    SignInRig() : browser(home.path()) {
        server.route("GET", "/api/vorlan-auth/jwks",
                     [](const auto&) { return support::FakeReply{200, authtest::jwks_json()}; });
        options.home = home.path();
        options.env = {{"PATH", browser.path_variable()},
                       {"SSL_CERT_FILE", server.ca_file()},
                       {"VORLAN_ZORVA_AUTH_ISSUER", issuer()},
                       {"VORLAN_ZORVA_CONTROL_PLANE_URL", server.origin()}};
    }

    std::string issuer() const { return server.origin() + "/api/vorlan-auth"; }

    std::string id_token(const std::string& nonce,
                         const std::optional<std::string>& email = std::string("user@example.com")) const {
        authtest::Claims claims;
        claims.iss = issuer();
        auto now = static_cast<std::int64_t>(std::time(nullptr));
        claims.iat = now;
        claims.exp = now + 600;
        claims.auth_time = now - 10;
        claims.nonce = nonce;
        claims.email = email;
        return support::mint_rs256(authtest::signing_key(), authtest::rs256_header(), claims.json());
    }

    // Everything the app printed on stderr, over all its processes.
    void keep_stderr(HeadlessApp& app) { logs += app.stderr_until_closed(std::chrono::seconds(5)); }

    // The whole sign-in of a running app that is signed out: begin, the authorization page
    // opened in the browser, the issuer's token reply scripted, the redirect carried by a
    // second launch. The begin's reply (null on success). The ID token minted is kept.
    std::optional<base::json::Value> sign_in(HeadlessApp& app, int id, const SignInTokens& tokens) {
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_native_auth_begin","window":"main","args":{{}}}})", id));
        std::string authorize = browser.wait_opened();
        if (authorize.empty()) return std::nullopt;
        minted_id_token = id_token(query_value(authorize, "nonce"), tokens.email);
        server.script("POST", "/api/vorlan-auth/oauth2/token",
                      {support::FakeReply{200, authtest::token_reply(tokens.access, minted_id_token, tokens.refresh)}});
        AppOptions launch_options = options;
        launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", tokens.code,
                                           query_value(authorize, "state"))};
        HeadlessApp launch(launch_options);
        launch.close_input();  // as launched by the desktop: nothing on its input
        if (launch.wait_exit(std::chrono::seconds(30)) != 0) return std::nullopt;
        keep_stderr(launch);
        return app.reply(id, std::chrono::seconds(30));
    }

    support::TempDir home{"zorva-e2e"};
    support::FakeHttpsServer server;
    FakeBrowser browser;
    support::AppOptions options;
    std::string logs;
    std::string minted_id_token;
};

}  // namespace support
