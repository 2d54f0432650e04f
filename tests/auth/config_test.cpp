/*
 * Pins the names of auth errors and the rules by which configured endpoint texts are accepted.
 * Text passes two steps: env_or_default picks the first usable candidate and hands it on
 * unchanged, then a validator trims it, drops trailing slashes and returns the result, or refuses
 * it. Repairs stop there: a text that parses but is not in its normal form is refused, not
 * rewritten. The override test changes the process environment and unsets its variable before it
 * checks the fallbacks.
 */
#include "zorva/auth/config.hpp"
#include "zorva/auth/error.hpp"

#include "expect_error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace auth;

TEST(AuthError, IdentifiersAndVariantNamesInOrder) {
    EXPECT_EQ(identifier(AuthError::ConfigurationInvalid), "auth_configuration_invalid");
    EXPECT_EQ(identifier(AuthError::CallbackReplayed), "auth_callback_replayed");
    // The auth_ prefix is not a rule: this identifier and the next go without it, so the text
    // cannot be derived from the enumerator's name by one pattern.
    EXPECT_EQ(identifier(AuthError::CompanyUnavailable), "company_unavailable");
    EXPECT_EQ(identifier(AuthError::ControlPlaneUnavailable), "control_plane_unavailable");
    // Ties the count to the last enumerator: one added after it and counted makes this fail.
    EXPECT_EQ(static_cast<int>(AuthError::ControlPlaneUnavailable), kAuthErrorCount - 1);
    EXPECT_EQ(variant_name(AuthError::SessionIdentityChanged), "SessionIdentityChanged");
}

// Three trailing slashes go, outer blanks and the tab go, and a port other than the default 443
// stays.
TEST(Endpoints, IssuerAcceptedForms) {
    EXPECT_EQ(validate_auth_issuer("https://id.example/api/vorlan-auth///"), "https://id.example/api/vorlan-auth");
    EXPECT_EQ(validate_auth_issuer("  https://id.example:8443/api/vorlan-auth \t"), "https://id.example:8443/api/vorlan-auth");
    EXPECT_EQ(validate_auth_issuer("https://127.0.0.1:1/api/vorlan-auth"), "https://127.0.0.1:1/api/vorlan-auth");
}

// Every refused text is one that some client would read differently from our parser, or
// that does not read back as itself: the text approved is the text every request uses.
TEST(Endpoints, IssuerRefusals) {
    using namespace std::string_literals;
    // Two examples of texts that change when parsed: port 443 is the https default and is dropped,
    // and 0x7f.1 is another spelling of 127.0.0.1. Blank text is refused here too, since replacing
    // it by a default is the work of env_or_default. In the row with a tab, an x follows it, so
    // trimming the ends does not reach it.
    const std::string cases[] = {
        "https://id.example/api/vorlan-auth/more", "http://id.example/api/vorlan-auth",
        "https://u@id.example/api/vorlan-auth", "https://u:p@id.example/api/vorlan-auth",
        "https://@id.example/api/vorlan-auth", "https://:@id.example/api/vorlan-auth",
        "https://id.example/api/vorlan-auth?", "https://id.example/api/vorlan-auth?x=1",
        "https://id.example/api/vorlan-auth#f", "https://id.example/API/vorlan-auth", "", "   ", "not a url",
        // Read one way by a browser's parser and another by libcurl.
        "https://good.example\\@evil.example/../api/vorlan-auth",
        "https://good.example\\api\\vorlan-auth", "https:\\\\id.example/api/vorlan-auth",
        // Parsed into something else than what is written.
        "HTTPS://id.example/api/vorlan-auth", "https://ID.example/api/vorlan-auth",
        "https:id.example/api/vorlan-auth", "https:/id.example/api/vorlan-auth",
        "https:///id.example/api/vorlan-auth", "https://id.example/x/../api/vorlan-auth",
        "https://id.example/./api/vorlan-auth", "https://id.example/api/%76orlan-auth",
        "https://id.example:443/api/vorlan-auth", "https://id.example:/api/vorlan-auth",
        "https://id.example./api/vorlan-auth/.", "https://0x7f.1/api/vorlan-auth",
        "https://id.example/api/vorlan-auth\t"s + "x", "https://id.ex\nample/api/vorlan-auth",
    };
    // error_of turns success into Cancelled, so a text that was accepted fails the comparison and
    // is printed.
    for (const std::string& text : cases)
        EXPECT_EQ(error_of(validate_auth_issuer(text)), AuthError::ConfigurationInvalid) << text;
}

// A control plane is a bare origin: trailing slashes are dropped, but a path such as /api is
// refused. An IPv6 address must be in its shortest form, so [::1] passes and [0:0::1] does not.
TEST(Endpoints, ControlPlaneOrigins) {
    EXPECT_EQ(validate_control_plane_url("https://cp.example/"), "https://cp.example");
    EXPECT_EQ(validate_control_plane_url("https://cp.example"), "https://cp.example");
    EXPECT_EQ(validate_control_plane_url("https://cp.example:9000"), "https://cp.example:9000");
    EXPECT_EQ(validate_control_plane_url(" https://[::1]:9000// "), "https://[::1]:9000");
    for (const char* text : {"https://cp.example/api", "http://cp.example", "https://cp.example/?", "https://a@cp.example",
                             "https://good.example\\@evil.example", "https://good.example\\@evil.example/..",
                             "HTTPS://cp.example", "https://CP.example", "https:cp.example", "https:/cp.example",
                             "https://cp.example/.", "https://cp.example/x/..", "https://cp.example:443",
                             "https://[0:0::1]:9000", "https://@cp.example"})
        EXPECT_FALSE(validate_control_plane_url(text)) << text;
}

TEST(Endpoints, EnvironmentOverrideIgnoredWhenBlankOrNotUtf8) {
    ::setenv("ZORVA_TEST_ENDPOINT", "   ", 1);
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), "builtin");
    ::setenv("ZORVA_TEST_ENDPOINT", "\xff\xfe", 1);
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the value is passed over like a blank one.
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), "builtin");
    ::setenv("ZORVA_TEST_ENDPOINT", " https://x ", 1);
    // Blanks around a usable value are kept at this step; the validators trim them.
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), " https://x ");
    ::unsetenv("ZORVA_TEST_ENDPOINT");
    // With the variable gone, the blank first fallback is skipped as well and the second one is
    // taken.
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", " ", "second"), "second");
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", std::nullopt, std::nullopt), std::nullopt);
}

// Built-in values get no exemption: they have to pass the same validators as overrides.
TEST(Endpoints, BuiltInsAreValid) {
    EXPECT_TRUE(validate_auth_issuer(builtin_auth_issuer()));
    EXPECT_TRUE(validate_control_plane_url(builtin_control_plane_url()));
}
