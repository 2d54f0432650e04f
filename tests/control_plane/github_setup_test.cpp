/*
 * Checks the command that opens a GitHub setup page in the browser, from reading its request to
 * the URL that is opened. The link target derives the site root from the configured issuer and
 * needs no session; the install target asks the control plane for a URL and accepts it only in a
 * narrow form. Table tests cover the two URL readers on their own. The fixture tests run the
 * command through the harness, which records opened URLs and server requests, so they can also
 * show that a refused call opened nothing.
 */
#include "session_fixture.hpp"
#include "zorva/auth/config.hpp"
#include "zorva/control_plane/github_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace control_plane;

namespace {

std::span<const std::uint8_t> setup_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The doubled braces are format escapes for literal ones. The URL is inserted without JSON
// escaping, so it must not contain quotes or backslashes.
std::string ready(std::string_view url, bool ok = true) {
    return fmt::format(R"({{"ok":{},"target":{{"installUrl":"{}","status":"ready"}}}})", ok, url);
}

// Sets or clears an environment variable for the life of the guard.
struct EnvGuard {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned. The name is kept as a bare pointer and must outlive the guard, as a string
    // literal does.
    EnvGuard(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) previous = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that was unset before is removed again rather than left empty, since the two
    // states differ for getenv.
    ~EnvGuard() {
        if (previous) ::setenv(name, previous->c_str(), 1);
        else ::unsetenv(name);
    }
    const char* name;
    std::optional<std::string> previous;
};

}  // namespace

TEST(GithubSetup, RequestReading) {
    auto read = [](std::string_view text) { return base::json::parse_as<GithubSetupOpenRequest>(text); };
    // The target can be a member of an object, the single element of an array, or a variant
    // written as a map with a null value.
    EXPECT_EQ(read(R"({"target":"install"})")->target, GithubSetupTarget::Install);
    EXPECT_EQ(read(R"(["link"])")->target, GithubSetupTarget::Link);
    EXPECT_EQ(read(R"({"target":{"install":null}})")->target, GithubSetupTarget::Install);
    // Errors are matched by substring, so wording around the quoted part may change. Variant names
    // are case-sensitive, and an array with a second element is refused rather than cut short.
    EXPECT_NE(read(R"({"target":"install","extra":1})").error().find("unknown field `extra`"), std::string::npos);
    EXPECT_NE(read(R"({"target":"Install"})").error().find("unknown variant `Install`"), std::string::npos);
    EXPECT_NE(read(R"({})").error().find("missing field `target`"), std::string::npos);
    EXPECT_NE(read(R"(["link","install"])").error().find("invalid length 2"), std::string::npos);
}

TEST(GithubSetup, IssuerSiteRoot) {
    // Outer spaces and trailing slashes are dropped, while the host's case and an explicit port
    // 443 are kept in the result. Another scheme, another port, a host without a dot, user info, a
    // query or a path that differs even in case gives no root.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"https://control.example/api/vorlan-auth", "https://control.example/"},
        {"  https://Control.Example/api/vorlan-auth/// ", "https://Control.Example/"},
        {"https://control.example:443/api/vorlan-auth", "https://control.example:443/"},
        {"http://control.example/api/vorlan-auth", std::nullopt},
        {"https://control.example:8443/api/vorlan-auth", std::nullopt},
        {"https://machine/api/vorlan-auth", std::nullopt},
        {"https://user@control.example/api/vorlan-auth", std::nullopt},
        {"https://control.example/api/vorlan-auth?x", std::nullopt},
        {"https://control.example/api/other", std::nullopt},
        {"https://control.example/API/vorlan-auth", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [issuer, root] : cases) EXPECT_EQ(issuer_origin_url(issuer), root) << issuer;
}

TEST(GithubSetup, InstallUrlTable) {
    // These names sit on either side of the length limit: 100 characters pass and 101 do not.
    std::string name100(100, 'a'), name101(101, 'a');
    // Unlike the issuer root, an accepted install URL comes back normalized: GitHub.com:443
    // becomes github.com. A trailing slash, a query, a fragment, a percent escape or an uppercase
    // app name is refused, and so is a good URL whose ok is false or whose status is absent.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {ready("https://github.com/apps/vorlan-zorva/installations/new"),
         "https://github.com/apps/vorlan-zorva/installations/new"},
        {ready("https://GitHub.com:443/apps/zorva-2/installations/new"), "https://github.com/apps/zorva-2/installations/new"},
        {ready("https://github.com/apps/" + name100 + "/installations/new"),
         "https://github.com/apps/" + name100 + "/installations/new"},
        {ready("https://github.com/apps/" + name101 + "/installations/new"), std::nullopt},
        {ready("https://github.com/apps//installations/new"), std::nullopt},
        {ready("https://github.com/apps/Vorlan/installations/new"), std::nullopt},
        {ready("https://github.com/apps/vorlan/installations/new?x=1"), std::nullopt},
        {ready("https://github.com/apps/vorlan/installations/new#top"), std::nullopt},
        {ready("https://github.com:8443/apps/vorlan/installations/new"), std::nullopt},
        {ready("https://me@github.com/apps/vorlan/installations/new"), std::nullopt},
        {ready("https://github.com/apps/vorlan/installations/new/"), std::nullopt},
        {ready("https://github.com/apps/a%2Fb/installations/new"), std::nullopt},
        {ready("http://github.com/apps/vorlan/installations/new"), std::nullopt},
        {ready("https://gitlab.com/apps/vorlan/installations/new"), std::nullopt},
        {ready("https://github.com/apps/vorlan/installations/new", false), std::nullopt},
        {R"({"ok":true,"target":{"status":"unavailable"}})", std::nullopt},
        {R"({"ok":true,"target":{"status":"misconfigured","installUrl":"x"}})", std::nullopt},
        {R"({"ok":true,"target":{"installUrl":"https://github.com/apps/v/installations/new"}})", std::nullopt},
        {R"([true,{"status":"ready","installUrl":"https://github.com/apps/v/installations/new"}])",
         "https://github.com/apps/v/installations/new"},
    };
    for (const auto& [body, url] : cases) EXPECT_EQ(read_install_url(setup_bytes(body)), url) << body;
}

class GithubSetupCommand : public ::testing::Test {
protected:
    base::Result<void, std::string_view> open(GithubSetupTarget target, std::string_view window = "main") {
        return h.run(github_setup_open(h.rt, window, GithubSetupOpenRequest{target}));
    }
    cptest::SignedIn h;
};

TEST_F(GithubSetupCommand, OnlyTheMainWindow) {
    // The link target needs no session, so this error can only come from the window check.
    EXPECT_EQ(open(GithubSetupTarget::Link, "zorva-billing").error(), kGithubNotHere);
    EXPECT_TRUE(h.opened_urls().empty());
}

TEST_F(GithubSetupCommand, LinkOpensTheSiteRootFromTheEnvironment) {
    {
        // Each guard lives in its own block, so the variable is restored before the next case sets
        // it.
        EnvGuard issuer("VORLAN_ZORVA_AUTH_ISSUER", "https://accounts.example/api/vorlan-auth///");
        ASSERT_TRUE(open(GithubSetupTarget::Link));
    }
    {
        // A blank value falls back to the built-in issuer, which is why the second opened URL is
        // compared with that issuer's root.
        EnvGuard issuer("VORLAN_ZORVA_AUTH_ISSUER", "   ");
        ASSERT_TRUE(open(GithubSetupTarget::Link));
    }
    {
        // A value that is present but invalid does not fall back: the command fails and opens
        // nothing, leaving two URLs in the list below.
        EnvGuard issuer("VORLAN_ZORVA_AUTH_ISSUER", "http://accounts.example/api/vorlan-auth");
        EXPECT_EQ(open(GithubSetupTarget::Link).error(), kGithubUnavailable);
    }
    auto opened = h.opened_urls();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "https://accounts.example/");
    EXPECT_EQ(opened[1], *issuer_origin_url(auth::builtin_auth_issuer()));
    EXPECT_TRUE(h.server.requests().empty());  // no session, no request
}

TEST_F(GithubSetupCommand, InstallAsksTheControlPlaneWithoutTheCompany) {
    EXPECT_EQ(open(GithubSetupTarget::Install).error(), kGithubSignIn);
    // A session without an active company gets the same answer as no session at all.
    h.sign_in(std::nullopt);
    EXPECT_EQ(open(GithubSetupTarget::Install).error(), kGithubSignIn);
    h.sign_in("acme");
    h.cp.install_target(200, ready("https://github.com/apps/vorlan-zorva/installations/new"));
    ASSERT_TRUE(open(GithubSetupTarget::Install));
    EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://github.com/apps/vorlan-zorva/installations/new"});
    auto log = h.server.requests();
    auto asked = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.path == support::kInstallTargetRoute; });
    ASSERT_NE(asked, log.end());
    EXPECT_EQ(asked->header("authorization"), "Bearer access-1");
    // An active company is required for the command to proceed, yet its id is not sent with the
    // request.
    EXPECT_FALSE(asked->has_header("x-vorlan-company-id"));

    // The scripted target is still valid, so the command gets as far as the browser and reports
    // that failure separately from an unavailable target.
    h.browser_works = false;
    EXPECT_EQ(open(GithubSetupTarget::Install).error(), kGithubBrowserFailed);
}

TEST_F(GithubSetupCommand, InstallFailuresAreOneSentence) {
    h.sign_in("acme");
    std::string padded = ready("https://github.com/apps/v/installations/new");
    // Trailing spaces keep the JSON valid while bringing the body to 16385 bytes, one more than 16
    // KiB, so its size is what gets it refused.
    padded += std::string(16385 - padded.size(), ' ');
    // All four answers end in the same error; the message in the 403 body does not reach the
    // caller.
    const std::pair<int, std::string> answers[] = {
        {200, padded},
        {403, R"({"ok":false,"code":"repository_access_denied","message":"Ask your admin."})"},
        {200, ready("https://github.com/apps/v/installations/new", false)},
        {500, ""},
    };
    for (const auto& [status, body] : answers) {
        h.cp.install_target(status, body);
        EXPECT_EQ(open(GithubSetupTarget::Install).error(), kGithubUnavailable) << status;
    }
    EXPECT_TRUE(h.opened_urls().empty());
}
