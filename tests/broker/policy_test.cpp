/*
 * Exercises the per-project tool permission mode: how its context is resolved, how the stored
 * record is read and replaced, and how a control plane reply is bound to a project. A mode change
 * writes a record at the next store revision and revokes the live grants, while setting the
 * current mode does neither. Records that do not hold together read as read_only with failClosed
 * set, and the setter refuses to overwrite them. The binding tests run a coroutine to its end
 * against a scripted control plane that logs each request it gets.
 */
#include <gtest/gtest.h>

#include "store_state_fixture.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/broker/project_policy.hpp"

namespace {

using broker::ProjectPolicyContext;
using broker::ToolPermissionMode;

// A valid handle is "repo_" and 32 characters; the cases below show that 31 characters or an
// upper-case letter are refused.
const std::string kHandle = "repo_" + std::string(32, 'a');
const ProjectPolicyContext kPolicyContext{"acct-1", "dev-1", "proj-1", kHandle};

// Accepts one account together with kHandle. Its own error text differs from the one the resolver
// reports, so the mismatch case also shows that the text is translated. The account is captured by
// value, because the check outlives this call.
broker::RepositoryMappingCheck mapped_for(std::string account) {
    return [account](storage::LocalStore&, const broker::RepositorySetupContext& setup,
                     std::string_view handle) -> base::Result<void, std::string> {
        if (setup.accountRef != account || handle != kHandle) return base::fail(std::string("repository_custody_unavailable"));
        return {};
    };
}

std::string policy_reply_json(const broker::ToolPermissionReply& reply) {
    base::json::Writer w;
    broker::write_json(w, reply);
    return std::move(w).take();
}

struct PolicyFixture : broker_test::StoreStateFixture {
    // Only the setup context is bound here. Tests that issue grants call bind() as well.
    PolicyFixture() { bind_setup(); }
    // The key holds the project but neither account nor device, so records of different owners for
    // proj-1 land in the same place. A read that yields nothing comes back as nullopt.
    std::optional<storage::EncryptedStoreRecord> stored() {
        auto r = storage::local_store_read(*store, "account", "tool-permission-policy:proj-1");
        return r ? std::optional(*r) : std::nullopt;
    }
    // Writes straight to the store, past the setter, so a test can plant text that the setter
    // would not produce.
    void store_policy_json(const std::string& json) {
        auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size());
        // The first write takes revision 0 and a later one the stored revision plus one, so a
        // fresh fixture always starts at 0.
        uint64_t revision = stored() ? stored()->revision + 1 : 0;
        ASSERT_TRUE(storage::local_store_write(
            *store, storage::make_store_record("account", "tool-permission-policy:proj-1", bytes, revision)));
    }
    // A well-formed record for `owner`, its revision over its own fields.
    std::string policy_for(const ProjectPolicyContext& owner, std::string_view mode, std::string_view updated) {
        // The policy revision stays empty at first because it is computed from the other fields
        // just below. The mode must be a known spelling, as the parsed result is dereferenced
        // unchecked.
        broker::ProjectToolPermissionPolicy p{"zorva-local.tool-permission.v1", owner.accountRef, owner.deviceRef,
                                              owner.projectRef, owner.repositoryHandleId,
                                              *broker::parse_tool_permission_mode(mode), "", std::string(updated)};
        p.policyRevision = broker::tool_permission_policy_revision(owner.accountRef, owner.deviceRef, owner.projectRef,
                                                                   owner.repositoryHandleId, mode, updated);
        return broker::write_tool_permission_policy(p);
    }
};

// The case with a bad ref, a bad handle and no setup at once must report the ref, which fixes that
// check as the first. The length limit comes from the store key: "tool-permission-policy:" is 23
// bytes, so 233 characters make exactly 256 and 234 make 257.
TEST(ToolPermissionContext, ResolvedInItsOrder) {
    broker_test::StoreStateFixture f;
    auto check = mapped_for("acct-1");
    std::optional<broker::RepositorySetupContext> setup = broker::RepositorySetupContext{"acct-1", "dev-1"};
    struct Case {
        std::string ref, handle;
        bool with_setup;
        std::string expected;
    } cases[] = {
        {"proj-1", kHandle, true, ""},
        {"proj\t1", kHandle, true, "project_tool_permission_project_ref_invalid"},
        {" proj", kHandle, true, "project_tool_permission_project_ref_invalid"},
        {"", kHandle, true, "project_tool_permission_project_ref_invalid"},
        {std::string(233, 'p'), kHandle, true, ""},
        {std::string(234, 'p'), kHandle, true, "project_tool_permission_project_ref_invalid"},  // key over 256 bytes
        {"proj\x7f", kHandle, true, "project_tool_permission_project_ref_invalid"},
        {"proj-1", "repo_" + std::string(31, 'a'), true, "project_tool_permission_repository_handle_invalid"},
        {"proj-1", "repo_" + std::string(31, 'a') + "A", true, "project_tool_permission_repository_handle_invalid"},
        {"proj\t1", "bad", false, "project_tool_permission_project_ref_invalid"},
        {"proj-1", kHandle, false, "project_tool_permission_context_unestablished"},
        {"proj-1", "repo_" + std::string(32, 'b'), true, "project_tool_permission_context_mismatch"},
    };
    for (const auto& c : cases) {
        // The caller supplies just the project ref and the handle. Account and device come from
        // the setup context, which is left out when with_setup is false.
        auto resolved = broker::resolve_project_policy_context(f.store.get(), c.with_setup ? setup : std::nullopt, c.ref,
                                                               c.handle, check);
        // Success maps to the empty string, so a single comparison covers both accepted and
        // refused cases.
        EXPECT_EQ(resolved ? std::string() : resolved.error(), c.expected) << c.ref << " " << c.handle;
        if (resolved) {
            EXPECT_EQ(resolved->accountRef, "acct-1");
        }
    }
}

TEST(ToolPermissionPolicy, DefaultReadsAndUnchangedSetsTouchNothing) {
    PolicyFixture f;
    auto first = broker::get_tool_permission_policy(*f.state, kPolicyContext);
    ASSERT_TRUE(first) << first.error();
    // With no record there is no update time, so the word "default" takes its place. That keeps
    // the revision the same from one read to the next.
    const std::string default_revision =
        broker::tool_permission_policy_revision("acct-1", "dev-1", "proj-1", kHandle, "ask_every_time", "default");
    // A plain read leaves out the changed and revokedGrantCount members, which belong to the
    // setter's reply.
    EXPECT_EQ(policy_reply_json(*first), R"({"contractVersion":"zorva-local.tool-permission.v1","projectRef":"proj-1",)"
                                  R"("mode":"ask_every_time","policyRevision":")" + default_revision +
                                      R"(","failClosed":false})");
    EXPECT_EQ(broker::get_tool_permission_policy(*f.state, kPolicyContext)->policyRevision, default_revision);

    // A live grant is needed here, since otherwise a count of zero revoked grants would prove
    // nothing.
    f.bind();
    f.issue("repository_read", "repository", "repo-1");
    // The requested mode equals the default already in force, so no record is written and the
    // grant survives.
    auto same = broker::set_tool_permission_policy(*f.state, kPolicyContext, "ask_every_time");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same->changed, false);
    EXPECT_EQ(*same->revokedGrantCount, 0u);
    EXPECT_FALSE(f.stored());
    EXPECT_EQ(f.live_grants(), 1u);

    // Modes match by exact spelling: a capital letter, an empty string or a hyphen in place of the
    // underscore is an error, and the error revokes nothing.
    for (const char* bad : {"Read_Only", "", "full-access"})
        EXPECT_EQ(broker::set_tool_permission_policy(*f.state, kPolicyContext, bad).error(),
                  "project_tool_permission_mode_invalid");
    EXPECT_EQ(f.live_grants(), 1u);
}

TEST(ToolPermissionPolicy, ChangesWriteGrowingRevisionsAndRevokeGrants) {
    PolicyFixture f;
    f.bind();
    f.issue("repository_read", "repository", "repo-1");
    // The clock is fixed before the change because the update time goes into both the record and
    // its policy revision, which the test computes for itself.
    f.clock->set_millis(broker_test::kT0);
    auto set = broker::set_tool_permission_policy(*f.state, kPolicyContext, "full_access", *f.clock);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(*set->changed);
    EXPECT_EQ(*set->revokedGrantCount, 1u);
    EXPECT_EQ(f.live_grants(), 0u);
    ASSERT_TRUE(f.stored());
    // The store's revision counts writes and starts at 0. It is separate from policyRevision,
    // which is derived from the owner, the mode and the time.
    EXPECT_EQ(f.stored()->revision, 0u);
    auto content = storage::decode_store_ciphertext(f.stored()->ciphertextBase64);
    const std::string updated = base::format_rfc3339_millis(broker_test::kT0);
    // The stored bytes must match a record built independently from the same owner, mode and time,
    // so field order counts too.
    EXPECT_EQ(std::string(base::as_text(*content)), f.policy_for(kPolicyContext, "full_access", updated));
    EXPECT_EQ(set->policyRevision,
              broker::tool_permission_policy_revision("acct-1", "dev-1", "proj-1", kHandle, "full_access", updated));
    EXPECT_EQ(broker::get_tool_permission_policy(*f.state, kPolicyContext)->policyRevision, set->policyRevision);

    // The second change gets a later update time, and its write must move the store revision from
    // 0 to 1.
    f.clock->advance_millis(1000);
    auto again = broker::set_tool_permission_policy(*f.state, kPolicyContext, "read_only", *f.clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(f.stored()->revision, 1u);
    EXPECT_EQ(broker::get_tool_permission_policy(*f.state, kPolicyContext)->mode, ToolPermissionMode::ReadOnly);
}

TEST(ToolPermissionPolicy, TamperedRecordsFailClosed) {
    const std::string updated = "2025-01-01T00:00:00.000Z";
    PolicyFixture seed;
    // The cases are cut from this one intact record. Dropping
    // ,"updatedAt":"2025-01-01T00:00:00.000Z" removes 39 characters: 13 up to the colon and 26 for
    // the quoted time.
    const std::string good = seed.policy_for(kPolicyContext, "full_access", updated);
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"revision no longer matches", [&] {
             std::string j = good;
             // The mode changes while the old policy revision stays, so the record still parses
             // but no longer agrees with itself. The 11 is the length of full_access.
             j.replace(j.find("full_access"), 11, "read_only");
             return j;
         }()},
        {"extra key", good.substr(0, good.size() - 1) + R"(,"extra":1})"},
        {"missing key", seed.policy_for(kPolicyContext, "full_access", updated).replace(good.find(",\"updatedAt\""), 39, "")},
        {"unknown mode", [&] {
             std::string j = good;
             j.replace(j.find("full_access"), 11, "everything");
             return j;
         }()},
        {"another contract", [&] {
             std::string j = good;
             // The replaced text is 18 characters long and sits in contractVersion, the first
             // field, so the rest of the record stays intact.
             j.replace(j.find("tool-permission.v1"), 18, "tool-permission.v2");
             return j;
         }()},
        {"not JSON", "{"},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case means the planted record has revision 0, which the last check
        // relies on.
        PolicyFixture f;
        f.store_policy_json(c.json);
        auto got = broker::get_tool_permission_policy(*f.state, kPolicyContext);
        // A spoiled record is not an error to the reader. It reports the strictest answer instead,
        // so callers must look at failClosed to tell it from a real read_only policy.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->mode, ToolPermissionMode::ReadOnly) << c.name;
        EXPECT_TRUE(*got->failClosed) << c.name;
        // The words "read_only" and "fail_closed" stand in the revision where the stored mode and
        // time would go, so each kind of spoiled record gives the same revision.
        EXPECT_EQ(got->policyRevision, broker::tool_permission_policy_revision("acct-1", "dev-1", "proj-1", kHandle,
                                                                               "read_only", "fail_closed"));
        // Even a valid mode is refused here, so setting a policy cannot silently repair a damaged
        // record.
        EXPECT_EQ(broker::set_tool_permission_policy(*f.state, kPolicyContext, "ask_every_time").error(),
                  "project_tool_permission_record_fail_closed")
            << c.name;
        EXPECT_EQ(f.stored()->revision, 0u) << c.name;  // not replaced
    }

    // The array form of the eight values is an accepted spelling of the same record.
    PolicyFixture f;
    auto value = base::json::parse(good);
    std::string array = "[";
    // The values keep the order in which the record was written, which the array form depends on.
    // The comma is added once the text is longer than the opening bracket, so none comes before
    // the first value.
    for (const auto& m : value->as_object()) array += (array.size() > 1 ? "," : "") + base::json::write(m.value, base::json::Mode::Compact);
    f.store_policy_json(array + "]");
    EXPECT_FALSE(*broker::get_tool_permission_policy(*f.state, kPolicyContext)->failClosed);
}

TEST(ToolPermissionPolicy, AnotherOwnersIntactRecordReadsClosedButMayBeReplaced) {
    PolicyFixture f;
    ProjectPolicyContext other = kPolicyContext;
    other.accountRef = "acct-0";
    // The record is valid for acct-0, its revision included, yet it sits under the key that acct-1
    // reads.
    f.store_policy_json(f.policy_for(other, "full_access", "2025-01-01T00:00:00.000Z"));
    auto got = broker::get_tool_permission_policy(*f.state, kPolicyContext);
    EXPECT_EQ(got->mode, ToolPermissionMode::ReadOnly);
    EXPECT_TRUE(*got->failClosed);

    // The mode asked for equals the one just read, but that one was a fallback and not this
    // owner's policy. The set therefore counts as a change and writes revision 1 over the other
    // record.
    auto set = broker::set_tool_permission_policy(*f.state, kPolicyContext, "read_only");
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(*set->changed);
    EXPECT_EQ(f.stored()->revision, 1u);
    got = broker::get_tool_permission_policy(*f.state, kPolicyContext);
    EXPECT_FALSE(*got->failClosed);
    EXPECT_EQ(got->policyRevision, set->policyRevision);
}

TEST(ToolPermissionPolicy, BodiesRecheckTheSetupContext) {
    PolicyFixture f;
    // The state now belongs to acct-2 while the calls still pass a context resolved for acct-1, as
    // can happen when the account switches between resolving and acting.
    f.bind_setup("acct-2", "dev-1");
    f.bind("acct-2", "dev-1");
    f.issue("repository_read", "repository", "repo-1");
    EXPECT_EQ(broker::set_tool_permission_policy(*f.state, kPolicyContext, "full_access").error(),
              "project_tool_permission_context_mismatch");
    EXPECT_EQ(f.live_grants(), 1u);  // another account's grants are left alone
    {
        // The inner block releases the lock before the next call works on the same state.
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext.reset();
    }
    EXPECT_EQ(broker::get_tool_permission_policy(*f.state, kPolicyContext).error(),
              "project_tool_permission_context_unestablished");
}

// ---- the binding step ---------------------------------------------------------------------------

struct FakePlane final : broker::ToolPermissionControlPlane {
    // An empty device means signed out: current_session then fails.
    std::optional<std::string> device = "dev-1";
    std::string reply;
    // Holds the route and body of each post, so a test can check both what was sent and that
    // nothing was.
    std::vector<std::string> bodies;
    boost::asio::awaitable<base::Result<broker::ControlPlaneSession, std::string>> current_session() override {
        if (!device) co_return base::Result<broker::ControlPlaneSession, std::string>(base::fail(std::string("signed_out")));
        co_return broker::ControlPlaneSession{*device};
    }
    boost::asio::awaitable<base::Result<std::string, std::string>> post(const broker::ControlPlaneSession&,
                                                                        std::string route, std::string body) override {
        // The post itself succeeds each time, so refusals in the reply cases come from the content
        // of the reply.
        bodies.push_back(route + " " + body);
        co_return reply;
    }
};

TEST(ToolPermissionBinding, ShapeSessionDeviceAndReply) {
    PolicyFixture f;
    base::Runtime runtime;
    FakePlane plane;
    // The extra text lands inside the object after connectionId, so it has to bring its own
    // leading comma.
    auto ready = [](std::string extra) {
        return R"({"status":"ready","projectId":"proj-1","deviceId":"dev-1","repositoryHandleId":")" + kHandle +
               R"(","connectionId":"c1")" + extra + "}";
    };
    auto run = [&](std::string ref, std::string handle) {
        broker::SharedBrokerState state = f.state;
        // The step gets its state through a callable, which holds its own copy of the shared
        // handle, and block_on drives the coroutine until it has a result.
        return runtime.block_on(broker::tool_permission_binding_step(
            runtime, [state] { return state; }, plane, mapped_for("acct-1"), std::move(ref), std::move(handle)));
    };

    plane.reply = ready("");
    auto ok = run("proj-1", kHandle);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, kPolicyContext);
    ASSERT_EQ(plane.bodies.size(), 1u);
    // The request names the device of the signed-in session, and the body is compared as exact
    // text.
    EXPECT_EQ(plane.bodies[0], R"(/client/checkouts/resolve {"deviceId":"dev-1","projectId":"proj-1","repositoryHandleId":")" +
                                   kHandle + R"("})");

    plane.device.reset();  // signed out: shape errors still come first
    // A ref of 257 characters, an empty ref, a trailing space and an empty handle all fail on
    // shape, before the missing session is noticed.
    for (auto [ref, handle] : {std::pair<std::string, std::string>{"", kHandle}, {std::string(257, 'p'), kHandle},
                               {"proj ", kHandle}, {"proj-1", ""}})
        EXPECT_EQ(run(ref, handle).error(), "project_tool_permission_binding_invalid");
    EXPECT_EQ(run("proj-1", kHandle).error(), "project_tool_permission_binding_unavailable");
    // A tab inside the ref passes the shape check and is caught later. Signed out, the session
    // error therefore wins; signed in, the ref's own error appears.
    EXPECT_EQ(run("proj\t1", kHandle).error(), "project_tool_permission_binding_unavailable");
    plane.device = "dev-1";
    EXPECT_EQ(run("proj\t1", kHandle).error(), "project_tool_permission_project_ref_invalid");

    // The log is cleared so that finding it empty shows the device mismatch was caught before any
    // request went out.
    plane.bodies.clear();
    plane.device = "dev-9";
    EXPECT_EQ(run("proj-1", kHandle).error(), "project_tool_permission_binding_mismatch");
    EXPECT_TRUE(plane.bodies.empty());
    plane.device = "dev-1";

    // The repository id may be absent, as in the first run. 42 is accepted, while 0 and
    // 9007199254740992, which is 2 to the 53rd, are refused.
    struct ReplyCase {
        std::string reply;
        bool ok;
    } replies[] = {
        {ready(R"(,"githubRepositoryId":42)"), true},
        {ready(R"(,"githubRepositoryId":0)"), false},
        {ready(R"(,"githubRepositoryId":9007199254740992)"), false},
        {R"({"status":"unavailable"})", false},
        {R"({"status":"ready","projectId":"proj-1","deviceId":"dev-1","repositoryHandleId":"repo_)" +
             std::string(32, 'b') + R"(","connectionId":"c1"})", false},
        {R"({"status":"ready","projectId":"proj-1","deviceId":"dev-1","repositoryHandleId":")" + kHandle +
             R"(","connectionId":""})", false},
        {"not json", false},
    };
    for (const auto& c : replies) {
        plane.reply = c.reply;
        auto out = run("proj-1", kHandle);
        EXPECT_EQ(out.has_value(), c.ok) << c.reply;
        if (!out) {
            // Malformed, mismatching and unavailable replies share one error, so the caller cannot
            // tell them apart by its text.
            EXPECT_EQ(out.error(), "project_tool_permission_binding_unavailable") << c.reply;
        }
    }

    {
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext.reset();
    }
    // The last reply, "not json", is still in place. The context error comes back instead, so the
    // missing setup is noticed before the reply is judged.
    EXPECT_EQ(run("proj-1", kHandle).error(), "project_tool_permission_context_unestablished");
}

}  // namespace
