#pragma once
// A signed-in runtime against the fake issuer and control plane, for the commands that
// need a session.
#include "auth/auth_fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "zorva/auth/auth_state.hpp"

#include <gtest/gtest.h>

namespace cptest {

struct SignedIn : authtest::Harness {
    SignedIn() : cp(server) {}

    // A fresh session (no refresh due) with this active company and ID-token e-mail.
    void sign_in(std::optional<std::string> company = "acme", std::optional<std::string> email = std::nullopt,
                 std::string subject = "user-1") {
        auth::StoredNativeSession s;
        auto c = claims();
        c.sub = std::move(subject);
        c.email = std::move(email);
        s.access_token = base::SecureString("access-1");
        s.access_token_expires_at = authtest::kStart + 600;
        s.active_company_id = std::move(company);
        s.auth_time = c.auth_time;
        s.id_token = base::SecureString(id_token(c));
        s.id_token_expires_at = c.exp;
        s.offline_lease_expires_at = c.auth_time + 86400;
        s.refresh_token = base::SecureString("refresh-1");
        s.session_id = base::SecureString(c.sid);
        s.subject = base::SecureString(c.sub);
        s.verification_key = {authtest::signing_key().exponent(), "k1", authtest::signing_key().modulus()};
        ASSERT_TRUE(auth::save_native_session(*rt, s));
    }

    std::optional<std::string> stored_company() {
        auto session = auth::load_native_session(*rt);
        if (!session || !*session) return std::nullopt;
        return (*session)->active_company_id;
    }

    support::FakeControlPlane cp;
};

}  // namespace cptest
