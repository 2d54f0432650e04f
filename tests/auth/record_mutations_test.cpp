// Sign-in's stored records, spoiled one member at a time: the stored session, its
// verification key, a callback route and the relay registration inside it.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/auth/auth_state.hpp"
#include "zorva/auth/id_token.hpp"
#include "zorva/auth/relay.hpp"

namespace {

using zorva::test::decode_only;
using zorva::test::round_trip_report;

// Each member is spoiled in four ways, one report line each: - leaves it out, + repeats it, ~ adds
// X to its name and ! puts true in its place. The parser messages in the next test show which is
// which.
TEST(AuthRecordMutations, StoredSession) {
    // Fills every member the report lists, activeCompanyId included, because a member absent from
    // the text could not be spoiled.
    auth::StoredNativeSession session;
    session.access_token = base::SecureString("at");
    // The times and token texts all differ, so a reader that mixed up two members would write back
    // a different text.
    session.access_token_expires_at = 1700000100;
    session.active_company_id = "co_1";
    session.auth_time = 1700000000;
    session.id_token = base::SecureString("it");
    session.id_token_expires_at = 1700000200;
    session.offline_lease_expires_at = 1700000300;
    session.refresh_token = base::SecureString("rt");
    session.session_id = base::SecureString("sid");
    session.subject = base::SecureString("sub");
    // Filled by position: exponent, key id, modulus. All three are strings, so a swap would still
    // compile.
    session.verification_key = {"AQAB", "kid-1", "bW9k"};
    // The reader says only that a stored session is refused; the report shows which
    // spoiled texts it refuses.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto read = auth::read_native_session(text);
        if (!read) return base::fail(std::string("refused"));
        // The copy to std::string is made while the temporary that view() points into still
        // exists; a string_view kept beyond this statement would dangle.
        return std::string(auth::write_native_session(*read).view());
    };
    // Leaving out activeCompanyId is the one spoiling that still reads; a repeated, renamed or
    // mistyped one is refused like the rest. The lines of the literal start at column one because
    // indentation would become part of the expected text.
    EXPECT_EQ(round_trip_report(std::string(auth::write_native_session(session).view()), read_back), R"(round trip: ok
-accessToken: refused
+accessToken: refused
~accessToken: refused
!accessToken: refused
-accessTokenExpiresAt: refused
+accessTokenExpiresAt: refused
~accessTokenExpiresAt: refused
!accessTokenExpiresAt: refused
-activeCompanyId: ok
+activeCompanyId: refused
~activeCompanyId: refused
!activeCompanyId: refused
-authTime: refused
+authTime: refused
~authTime: refused
!authTime: refused
-idToken: refused
+idToken: refused
~idToken: refused
!idToken: refused
-idTokenExpiresAt: refused
+idTokenExpiresAt: refused
~idTokenExpiresAt: refused
!idTokenExpiresAt: refused
-offlineLeaseExpiresAt: refused
+offlineLeaseExpiresAt: refused
~offlineLeaseExpiresAt: refused
!offlineLeaseExpiresAt: refused
-refreshToken: refused
+refreshToken: refused
~refreshToken: refused
!refreshToken: refused
-sessionId: refused
+sessionId: refused
~sessionId: refused
!sessionId: refused
-subject: refused
+subject: refused
~subject: refused
!subject: refused
-verificationKey: refused
+verificationKey: refused
~verificationKey: refused
!verificationKey: refused
)");
}

// These records go straight through the JSON parser, so the report shows the reason for each
// refusal and pins its exact wording: a changed error text fails here.
TEST(AuthRecordMutations, VerificationKeyRouteAndRegistration) {
    auto key_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        // TRY leaves the lambda with the parser's error, which becomes the text after the colon in
        // the report.
        auto key = TRY(base::json::parse_as<auth::IdTokenVerificationKey>(text));
        base::json::Writer w;
        auth::write_verification_key(w, key);
        return std::move(w).take();
    };
    // A renamed member is both unknown and missing; the expected text names the unknown one, so
    // that complaint comes first.
    EXPECT_EQ(round_trip_report(R"({"exponent":"AQAB","keyId":"kid-1","modulus":"bW9k"})", key_back), R"(round trip: ok
-exponent: missing field `exponent`
+exponent: duplicate field `exponent`
~exponent: unknown field `exponentX`, expected one of `exponent`, `keyId`, `modulus`
!exponent: invalid type: boolean `true`, expected a string
-keyId: missing field `keyId`
+keyId: duplicate field `keyId`
~keyId: unknown field `keyIdX`, expected one of `exponent`, `keyId`, `modulus`
!keyId: invalid type: boolean `true`, expected a string
-modulus: missing field `modulus`
+modulus: duplicate field `modulus`
~modulus: unknown field `modulusX`, expected one of `exponent`, `keyId`, `modulus`
!modulus: invalid type: boolean `true`, expected a string
)");

    auto registration_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto registration = TRY(base::json::parse_as<auth::RelayRegistration>(text));
        base::json::Writer w;
        auth::write_relay_registration(w, registration);
        return std::move(w).take();
    };
    EXPECT_EQ(round_trip_report(R"({"port":4242,"secret":"ab"})", registration_back), R"(round trip: ok
-port: missing field `port`
+port: duplicate field `port`
~port: unknown field `portX`, expected `port` or `secret`
!port: invalid type: boolean `true`, expected u16
-secret: missing field `secret`
+secret: duplicate field `secret`
~secret: unknown field `secretX`, expected `port` or `secret`
!secret: invalid type: boolean `true`, expected a string
)");

    // This record is only read, not written back. The report spoils its outer members alone; port
    // and secret inside registration are covered by the report above. The known names are listed
    // as state, expires_at, registration, not by the alphabet.
    EXPECT_EQ(round_trip_report(R"({"state":"s-1","expires_at":1700000000,"registration":{"port":4242,"secret":"ab"}})",
                                decode_only<auth::StoredCallbackRoute>),
              R"(round trip: ok
-state: missing field `state`
+state: duplicate field `state`
~state: unknown field `stateX`, expected one of `state`, `expires_at`, `registration`
!state: invalid type: boolean `true`, expected a string
-expires_at: missing field `expires_at`
+expires_at: duplicate field `expires_at`
~expires_at: unknown field `expires_atX`, expected one of `state`, `expires_at`, `registration`
!expires_at: invalid type: boolean `true`, expected i64
-registration: missing field `registration`
+registration: duplicate field `registration`
~registration: unknown field `registrationX`, expected one of `state`, `expires_at`, `registration`
!registration: invalid type: boolean `true`, expected struct RelayRegistration
)");
}

}  // namespace
