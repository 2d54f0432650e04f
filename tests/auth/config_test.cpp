#include "zorva/auth/config.hpp"
#include "zorva/auth/error.hpp"

#include "expect_error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace auth;

TEST(AuthError, IdentifiersAndVariantNamesInOrder) {
    EXPECT_EQ(identifier(AuthError::ConfigurationInvalid), "auth_configuration_invalid");
    EXPECT_EQ(identifier(AuthError::CallbackReplayed), "auth_callback_replayed");
    EXPECT_EQ(identifier(AuthError::CompanyUnavailable), "company_unavailable");
    EXPECT_EQ(identifier(AuthError::ControlPlaneUnavailable), "control_plane_unavailable");
    EXPECT_EQ(static_cast<int>(AuthError::ControlPlaneUnavailable), kAuthErrorCount - 1);
    EXPECT_EQ(variant_name(AuthError::SessionIdentityChanged), "SessionIdentityChanged");
}

TEST(Endpoints, IssuerAcceptedForms) {
    EXPECT_EQ(validate_auth_issuer("https://id.example/api/vorlan-auth///"), "https://id.example/api/vorlan-auth");
    EXPECT_EQ(validate_auth_issuer("  https://id.example:8443/api/vorlan-auth \t"), "https://id.example:8443/api/vorlan-auth");
    // The text is kept as written, not re-serialised.
    EXPECT_EQ(validate_auth_issuer("HTTPS://ID.example/api/vorlan-auth"), "HTTPS://ID.example/api/vorlan-auth");
}

TEST(Endpoints, IssuerRefusals) {
    for (const char* text : {"https://id.example/api/vorlan-auth/more", "http://id.example/api/vorlan-auth",
                             "https://u@id.example/api/vorlan-auth", "https://u:p@id.example/api/vorlan-auth",
                             "https://id.example/api/vorlan-auth?", "https://id.example/api/vorlan-auth?x=1",
                             "https://id.example/api/vorlan-auth#f", "https://id.example/API/vorlan-auth", "", "   ",
                             "not a url"}) {
        EXPECT_EQ(error_of(validate_auth_issuer(text)), AuthError::ConfigurationInvalid) << text;
    }
}

TEST(Endpoints, ControlPlaneOrigins) {
    EXPECT_EQ(validate_control_plane_url("https://cp.example/"), "https://cp.example");
    EXPECT_EQ(validate_control_plane_url("https://cp.example:9000"), "https://cp.example:9000");
    for (const char* text : {"https://cp.example/api", "http://cp.example", "https://cp.example/?", "https://a@cp.example"})
        EXPECT_FALSE(validate_control_plane_url(text)) << text;
}

TEST(Endpoints, EnvironmentOverrideIgnoredWhenBlankOrNotUtf8) {
    ::setenv("ZORVA_TEST_ENDPOINT", "   ", 1);
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), "builtin");
    ::setenv("ZORVA_TEST_ENDPOINT", "\xff\xfe", 1);
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), "builtin");
    ::setenv("ZORVA_TEST_ENDPOINT", " https://x ", 1);
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", "builtin", std::nullopt), " https://x ");
    ::unsetenv("ZORVA_TEST_ENDPOINT");
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", " ", "second"), "second");
    EXPECT_EQ(env_or_default("ZORVA_TEST_ENDPOINT", std::nullopt, std::nullopt), std::nullopt);
}

TEST(Endpoints, BuiltInsAreValid) {
    EXPECT_TRUE(validate_auth_issuer(builtin_auth_issuer()));
    EXPECT_TRUE(validate_control_plane_url(builtin_control_plane_url()));
}
