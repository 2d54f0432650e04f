/*
 * Checks both ends of the browser sign-in: the authorize URL that is sent out and the callback URL
 * that comes back. The first tests pin the URL's parameters, the lengths of its random values and
 * the PKCE challenge. The rest feed callback URLs to the parser with the state it is waiting for
 * and expect a decoded code or a particular error. The last test uses the general URL and form
 * parsers as its reference, so expected results are worked out and not written down.
 */
#include "zorva/auth/authorize.hpp"

#include "zorva/base/url.hpp"

#include "expect_error.hpp"

#include <gtest/gtest.h>

using namespace auth;

namespace {
const std::string kIssuer = "https://id.example/api/vorlan-auth";
}

TEST(AuthorizeRequest, FreshValuesOfFixedLengthsAndNineParametersInOrder) {
    // The trailing slash on one issuer must not lead to a double slash in the path checked below.
    auto a = build_authorize_request(kIssuer + "/");
    auto b = build_authorize_request(kIssuer);
    ASSERT_TRUE(a && b);
    // 43 characters is what 32 bytes come to in unpadded base64url, and the shortest verifier PKCE
    // allows.
    EXPECT_EQ(a->code_verifier.size(), 43u);
    EXPECT_EQ(a->state.size(), 32u);
    EXPECT_EQ(a->nonce.size(), 32u);
    EXPECT_NE(a->code_verifier.view(), b->code_verifier.view());
    EXPECT_NE(a->state, b->state);
    EXPECT_NE(a->nonce.view(), b->nonce.view());

    auto url = base::parse_url(a->authorize_url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/api/vorlan-auth/oauth2/authorize");
    // The whole query is compared, so order and escaping count too. State and nonce are inserted
    // as they are, which holds because they contain nothing that needs escaping.
    std::string expected = "max_age=3600&client_id=vorlan-zorva-native&redirect_uri=vorlan-zorva%3A%2F%2Foauth%2Fcallback"
                           "&response_type=code&scope=openid+profile+email+offline_access&code_challenge=" +
                           pkce_challenge(a->code_verifier.view()) + "&code_challenge_method=S256&state=" + a->state +
                           "&nonce=" + std::string(a->nonce.view());
    EXPECT_EQ(*url->query(), expected);
}

TEST(AuthorizeRequest, ChallengeIsS256OfTheVerifier) {
    // Golden value from `openssl dgst -sha256 -binary | base64`, alphabet made URL-safe, "=" dropped.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ0kzsXOKR0_Wl1-v9A4A1G9hOFfWQ"), "4VpbGrFRrQTvDT7yQF9ZbRDz90vl9oeLaZ4jVo2wMhw");
}

TEST(CallbackParsing, CodeForThePendingState) {
    // The code comes back percent-decoded, so %20 is a space.
    auto code = parse_oauth_callback("vorlan-zorva://oauth/callback?state=abc&code=the%20code", "abc");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->view(), "the code");
}

TEST(CallbackParsing, RefusalsTable) {
    // Code and state are valid and come first, so cutting the text to 16385 characters leaves its
    // length as the sole reason for refusal.
    std::string long_url = "vorlan-zorva://oauth/callback?code=c&state=abc&x=" + std::string(16385, 'a');
    long_url.resize(16385);
    // Three errors are told apart: a malformed callback, a well-formed one for another state, and
    // one where the issuer reports an error. A reported error wins even when a code is present.
    struct Case {
        std::string url;
        AuthError expected;
    } cases[] = {
        {"vorlan-zorva://oauth/callback?state=abc&state=abc&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://OAUTH/callback?state=abc&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback/?state=abc&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=abc&code=c#frag", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth:99/callback?state=abc&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://u@oauth/callback?state=abc&code=c", AuthError::CallbackInvalid},
        {"https://oauth/callback?state=abc&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=a.b&code=c", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=abc", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=abc&code=", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=abc&code=a&code=b", AuthError::CallbackInvalid},
        {"vorlan-zorva://oauth/callback?state=other&code=c", AuthError::CallbackStateMismatch},
        {"vorlan-zorva://oauth/callback?state=abc&error=access_denied", AuthError::CallbackRejected},
        {"vorlan-zorva://oauth/callback?state=abc&error=x&code=c", AuthError::CallbackRejected},
        {long_url, AuthError::CallbackInvalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_oauth_callback(c.url, "abc")), c.expected) << c.url;
}

TEST(CallbackParsing, StateLengthLimit) {
    // 128 characters is the longest state accepted.
    std::string ok(128, 'a'), too_long(129, 'a');
    EXPECT_EQ(callback_state("vorlan-zorva://oauth/callback?state=" + ok), ok);
    EXPECT_FALSE(callback_state("vorlan-zorva://oauth/callback?state=" + too_long));
    // The escape decodes to an equals sign, which is not allowed in a state, so escaping a
    // character does not get it past the check.
    EXPECT_FALSE(callback_state("vorlan-zorva://oauth/callback?state=ab%3D"));
}

// The callback's query is read into wiped buffers by hand; what it yields is what the URL
// parser and the form reader would give for the same text.
TEST(CallbackParsing, QueryReadAsTheUrlParserAndFormReaderRead) {
    // The rows mix broken escapes, plus signs, stray whitespace, invalid UTF-8 and an encoded NUL.
    // In the fourth, st%61te reads as state and the tab inside co\tde is dropped, giving one code;
    // the bare code at the end is a second, so that row must be refused.
    const std::string cases[] = {
        "vorlan-zorva://oauth/callback?state=abc&code=a+b%2Bc%zz%4",
        "  vorlan-zorva://oauth/callback?state=abc&code=x\ty\nz\r \x01",
        "vorlan-zorva://oauth/callback?&&state=abc&&code=%E2%82%AC%FF%C3&other",
        "vorlan-zorva://oauth/callback?st%61te=abc&co\tde=\"<q>\"&=x&code",
        "vorlan-zorva://oauth/callback?state=abc&code=caf\xc3\xa9\xe2\x82",
        "vorlan-zorva://oauth/callback?state=abc&code=%00nul",
        "vorlan-zorva://oauth/callback?state=abc&code=\xff",
    };
    for (const auto& url : cases) {
        auto parsed = base::parse_url(url);
        std::string expected;
        // Stays 0 when the URL does not parse, which leads to the refusal branch below.
        int codes = 0;
        if (parsed) {
            for (auto& [name, value] : base::parse_form_urlencoded(parsed->query().value_or("")))
                if (name == "code") expected = value, ++codes;
        }
        auto code = parse_oauth_callback(url, "abc");
        // The parser must return a code exactly when the reference finds one that is not empty;
        // none, several or an empty one must give CallbackInvalid.
        if (codes == 1 && !expected.empty()) {
            ASSERT_TRUE(code) << url;
            EXPECT_EQ(code->view(), expected) << url;
        } else {
            EXPECT_EQ(error_of(code), AuthError::CallbackInvalid) << url;
        }
    }
}
