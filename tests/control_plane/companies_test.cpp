/*
 * Checks how company lists and the default company are read, how the active company is picked from
 * them, and how the resolve and select commands act on a stored session. The first tests hand
 * literal bodies straight to the readers and the chooser. The fixture tests store a session,
 * script the control plane's answer, run a command and then check its reply, the company left in
 * the session or the requests the server logged. The answer must be scripted before the command
 * that consumes it.
 */
#include "session_fixture.hpp"
#include "zorva/control_plane/companies.hpp"

#include <gtest/gtest.h>

using namespace control_plane;
using auth::AuthError;
using support::companies_json;

namespace {

// The span borrows the characters without copying them, so the text has to outlive the read. A
// temporary string passed in the same expression lasts long enough.
std::span<const std::uint8_t> companies_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<NativeCompany> list(std::initializer_list<const char*> ids) {
    std::vector<NativeCompany> out;
    for (const char* id : ids) out.push_back({id, "n", "r"});
    return out;
}

}  // namespace

TEST(CompanyReplies, ListAndDefaultReaders) {
    // An unknown key beside the list is tolerated, and an entry may be an object or an array in
    // the order id, name, role. The result keeps the order of the list, on which the first-company
    // fallback depends.
    auto good = read_companies_response(companies_bytes(
        R"({"ok":true,"extra":1,"companies":[{"companyId":"b","name":"B","role":"owner"},["a","A","member"]]})"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (std::vector<NativeCompany>{{"b", "B", "owner"}, {"a", "A", "member"}}));
    // Unlike the outer object, an entry may not carry an unknown key such as logo. The other
    // bodies fail on a false, repeated or absent ok, a dot in the id, an absent role, or text that
    // is not JSON.
    const char* unusable[] = {
        R"({"ok":false,"companies":[]})",
        R"({"ok":true,"companies":[{"companyId":"a","name":"A","role":"r","logo":"x"}]})",
        R"({"ok":true,"companies":[{"companyId":"a.b","name":"A","role":"r"}]})",
        R"({"ok":true,"companies":[{"companyId":"a","name":"A"}]})",
        R"({"ok":true,"ok":true,"companies":[]})",
        R"({"companies":[]})",
        "not json",
    };
    for (const char* body : unusable)
        EXPECT_EQ(read_companies_response(companies_bytes(body)).error(), AuthError::CompanyUnavailable) << body;
    std::string long_id = companies_json({std::string(65, 'a')});
    EXPECT_EQ(read_companies_response(companies_bytes(long_id)).error(), AuthError::CompanyUnavailable);

    EXPECT_EQ(*read_default_company_response(companies_bytes(R"({"ok":true,"company":{"companyId":"d","name":"D","role":"r"}})")),
              (NativeCompany{"d", "D", "r"}));
    EXPECT_FALSE(read_default_company_response(companies_bytes(R"({"ok":true,"company":null})")));
    EXPECT_FALSE(read_default_company_response(companies_bytes(R"({"ok":false,"company":{"companyId":"d","name":"D","role":"r"}})")));
}

TEST(CompanyChoice, StoredListedFirstOtherwise) {
    EXPECT_EQ(choose_active_company("b", list({"a", "b"})), "b");
    EXPECT_EQ(choose_active_company("gone", list({"a", "b"})), "a");
    EXPECT_EQ(choose_active_company(std::nullopt, list({"a", "b"})), "a");
    // The stored id differs from a listed one only in case, so it counts as unlisted and the first
    // entry wins.
    EXPECT_EQ(choose_active_company("B", list({"a", "b"})), "a");  // byte for byte
    // With nothing to choose from, even a stored id gives no active company.
    EXPECT_EQ(choose_active_company("a", {}), std::nullopt);
    EXPECT_EQ(company_selection_reply("a", list({"a"})),
              R"({"status":"ready","activeCompanyId":"a","companies":[{"companyId":"a","name":"n","role":"r"}]})");
}

class Companies : public ::testing::Test {
protected:
    cptest::SignedIn h;
};

TEST_F(Companies, ResolveKeepsAListedActiveCompanyEvenWhenNotFirst) {
    h.sign_in("acme");
    // The stored company is listed second, so a command that simply took the first entry would
    // fail here.
    h.cp.companies(200, companies_json({"first", "acme"}));
    auto reply = h.run(native_companies_resolve(h.rt));
    ASSERT_TRUE(reply) << auth::identifier(reply.error());
    EXPECT_NE(reply->find(R"("activeCompanyId":"acme")"), std::string::npos) << *reply;
    EXPECT_EQ(h.stored_company(), "acme");
    auto log = h.server.requests();
    ASSERT_FALSE(log.empty());
    // The list request carries the stored access token but no company header, although the session
    // has an active company.
    EXPECT_EQ(log.back().header("authorization"), "Bearer access-1");
    EXPECT_FALSE(log.back().has_header("x-vorlan-company-id"));
}

TEST_F(Companies, ResolveReplacesARemovedCompanyWithTheFirst) {
    h.sign_in("gone");
    h.cp.companies(200, companies_json({"first", "second"}));
    auto reply = h.run(native_companies_resolve(h.rt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, company_selection_reply("first", *read_companies_response(companies_bytes(companies_json({"first", "second"})))));
    EXPECT_EQ(h.stored_company(), "first");
}

TEST_F(Companies, EmptyListFallsBackToTheDefaultCompany) {
    // With no stored company and an empty list, the id can only come from the default company
    // route.
    h.sign_in(std::nullopt);
    h.cp.companies(200, companies_json({}));
    h.cp.default_company(200, R"({"ok":true,"company":)" + support::company_json("dflt") + "}");
    auto reply = h.run(native_companies_resolve(h.rt));
    ASSERT_TRUE(reply) << auth::identifier(reply.error());
    EXPECT_EQ(*reply, company_selection_reply("dflt", {{"dflt", "Company dflt", "owner"}}));
    EXPECT_EQ(h.stored_company(), "dflt");
    auto log = h.server.requests();
    auto post = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, log.end());
    EXPECT_EQ(post->body, "{}");
    EXPECT_EQ(post->header("content-type"), "application/json");
    // A version 00 traceparent has 2 + 32 + 16 + 2 hex digits and three dashes, which makes 55
    // characters.
    EXPECT_EQ(post->header("traceparent").size(), 55u);

    // The list is still scripted as empty, so a null default leaves nothing to select, even though
    // dflt is stored by now.
    h.cp.default_company(200, R"({"ok":true,"company":null})");
    EXPECT_EQ(h.run(native_companies_resolve(h.rt)).error(), AuthError::CompanyUnavailable);
}

TEST_F(Companies, RefusalsAndBrokenListsAreMapped) {
    h.sign_in("acme");
    // Only the 401 is reported as a session problem; the 500 and the unreadable list are company
    // errors. None of the three failures changes the stored company.
    h.cp.companies(401, R"({"ok":false,"code":"token_expired"})");
    EXPECT_EQ(h.run(native_companies_resolve(h.rt)).error(), AuthError::SessionUnavailable);
    h.cp.companies(500, "");
    EXPECT_EQ(h.run(native_companies_resolve(h.rt)).error(), AuthError::CompanyUnavailable);
    h.cp.companies(200, R"({"ok":true,"companies":[{"companyId":"a","name":"A","role":"r","x":1}]})");
    EXPECT_EQ(h.run(native_companies_resolve(h.rt)).error(), AuthError::CompanyUnavailable);
    EXPECT_EQ(h.stored_company(), "acme");
}

TEST_F(Companies, SelectConfirmsTheIdAgainstTheList) {
    h.sign_in("acme");
    h.cp.companies(200, companies_json({"acme", "beta"}));
    // Signing in writes to the store too, so the count is taken after it.
    int commits = h.store->commits();
    ASSERT_TRUE(h.run(native_company_select(h.rt, "acme")));
    EXPECT_EQ(h.store->commits(), commits);  // already active: nothing written
    auto reply = h.run(native_company_select(h.rt, "beta"));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("activeCompanyId":"beta")"), std::string::npos);
    EXPECT_EQ(h.stored_company(), "beta");
    EXPECT_EQ(h.run(native_company_select(h.rt, "gamma")).error(), AuthError::CompanyUnavailable);
    EXPECT_EQ(h.stored_company(), "beta");

    // These two ids are malformed, so they are refused before the list is fetched and the request
    // count stays put. The well-formed gamma above is refused with the same error.
    std::size_t before = h.server.requests().size();
    EXPECT_EQ(h.run(native_company_select(h.rt, std::string(65, 'a'))).error(), AuthError::CompanyUnavailable);
    EXPECT_EQ(h.run(native_company_select(h.rt, "acme.io")).error(), AuthError::CompanyUnavailable);
    EXPECT_EQ(h.server.requests().size(), before);
}

TEST_F(Companies, WithoutASessionBothAnswerAccountRequired) {
    // A missing session is a successful reply with its own status, not an error, and the company
    // list is not requested.
    EXPECT_EQ(*h.run(native_companies_resolve(h.rt)), R"({"status":"account_required"})");
    EXPECT_EQ(*h.run(native_company_select(h.rt, "acme")), R"({"status":"account_required"})");
    EXPECT_EQ(h.cp.count("GET", support::kCompaniesRoute), 0u);
}
