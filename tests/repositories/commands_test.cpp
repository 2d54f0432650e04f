// The repository-setup bind, pick and inspect bodies on a real store.
#include "repositories/repository_fixture.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/repositories/repository_commands.hpp"

namespace repositories_test {
namespace {

using broker::BrokerContext;
using repositories::RepositorySetupBindRequest;
using broker::RepositorySetupContext;

// Overrides nothing, so it keeps the base class behaviour; while one is installed as the agent
// host session, the first bind ends in local_session_cleanup_unconfirmed.
class OpenAgentHost final : public broker::AgentHostSession {};

// Replaces the services that bind receives with lambdas that log each call as text in calls, so a
// test can check order and arguments by string comparison. The lambdas capture this, so a copied
// or moved fixture would still write to the original object.
struct BindFixture : RepoFixture {
    std::vector<std::string> calls;
    repositories::RepositorySetupServices services;
    // Empty means the matching service succeeds; otherwise the text is returned as its error,
    // after the call has been logged.
    std::string erase_error, classify_error;

    BindFixture() {
        services.discardNotificationActivations = [this] { calls.push_back("discard"); };
        // A null store adds a suffix to the log entry, so an exact match on "erase acct-a dev-1"
        // also proves that a store was passed.
        services.eraseNotificationMetadata = [this](storage::LocalStore* s, std::string_view a,
                                                    std::string_view d) -> base::Result<void, std::string> {
            calls.push_back("erase " + std::string(a) + " " + std::string(d) + (s ? "" : " (no store)"));
            if (!erase_error.empty()) return base::fail(erase_error);
            return {};
        };
        services.classifyLegacyPlanWorktrees = [this](storage::LocalStore*, std::string_view a,
                                                      std::string_view d) -> base::Result<void, std::string> {
            calls.push_back("classify " + std::string(a) + " " + std::string(d));
            if (!classify_error.empty()) return base::fail(classify_error);
            return {};
        };
    }

    // Shell context acct-a/dev-1, setup context acct-a/dev-1, one live grant.
    void establish() {
        // Writes both contexts straight into the state instead of binding, so calls stays empty
        // and the registry counters stay at zero before the bind under test.
        auto guard = state->lock();
        (*guard)->brokerContext = BrokerContext{"acct-a", "dev-1", "plan-1"};
        (*guard)->repositorySetupContext = account_a;
    }
    // Uses EXPECT because the ASSERT macros need a function returning void; a failed issue is
    // reported and yields an empty id.
    std::string issue_grant() {
        auto guard = broker::lock_broker_state_mutex(*state);
        auto grant = broker::issue_grant_locked(*guard, broker_test::issue_input(broker_test::scope_input()));
        EXPECT_TRUE(grant.has_value());
        return grant ? grant->grantId : std::string();
    }
    // Returns the record by value, since the lock ends with this function and a reference into the
    // broker state would outlive it.
    std::optional<broker::GrantRecord> grant(const std::string& id) {
        auto guard = broker::lock_broker_state_mutex(*state);
        return broker::find_grant_locked(*guard, id);
    }
    base::Result<repositories::RepositorySetupBindReply, std::string> bind(const std::string& account,
                                                                     const std::string& device = "dev-1") {
        return repositories::bind_repository_setup(*state, RepositorySetupBindRequest{account, device}, services);
    }
    std::optional<RepositorySetupContext> setup_context() {
        auto guard = state->lock();
        return (*guard)->repositorySetupContext;
    }
    std::optional<BrokerContext> broker_context() {
        auto guard = state->lock();
        return (*guard)->brokerContext;
    }
    // The first two keys have prefixes that a bind removes and the third must survive, so the
    // table test can tell selective removal from wiping the whole scope. An ASSERT here only
    // leaves this helper, not the calling test.
    void put_receipt_records() {
        for (const char* key : {"receipt-signing-seed:v1:abc", "receipt-goal-native:v1:def", "receipt-other:v1:x"}) {
            auto record = storage::make_store_record("account", key, base::as_bytes(std::string("x")), 0);
            ASSERT_TRUE(storage::local_store_write(*store, record).has_value());
        }
    }
    // Asks for at most 100 keys, so comparing sizes before and after is only meaningful while the
    // account scope holds fewer than that.
    std::vector<std::string> account_keys() {
        auto listed = storage::local_store_list_keys(*store, "account", 100);
        EXPECT_TRUE(listed.has_value());
        return listed ? listed->keys : std::vector<std::string>{};
    }
};

// The request decodes from an object or from a positional array. An unknown, missing, mistyped,
// surplus or repeated member must make it fail rather than be ignored.
TEST(SetupBind, RequestForms) {
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"accountRef":"a","deviceRef":"d"})", true},
        {R"(["a","d"])", true},
        {R"({"accountRef":"a","deviceRef":"d","extra":"x"})", false},
        {R"({"accountRef":"a"})", false},
        {R"({"accountRef":"a","deviceRef":1})", false},
        {R"(["a","d","x"])", false},
        {R"({"accountRef":"a","accountRef":"b","deviceRef":"d"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = base::json::parse(c.json);
        // A refusal by the parser and one by the decoder count alike, so the table does not fix
        // which of the two catches a repeated member.
        bool ok = parsed && base::json::decode<RepositorySetupBindRequest>(*parsed).has_value();
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(SetupBind, ReferenceRule) {
    // The length limit lies between 128 and 129 bytes. Inner spaces and UTF-8 letters pass; white
    // space at either end, control characters (tab, DEL, and U+0085 as c2 85) and malformed UTF-8
    // do not. The DEL literal is split in two because "\x7fb" would be read as one longer hex
    // escape.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"acct-1", true},   {std::string(128, 'a'), true}, {"", false},        {std::string(129, 'a'), false},
        {"acct ", false},   {" acct", false},              {"a\tb", false},    {"a\xc2\x85", false},
        {"a\x7f" "b", false}, {"caf\xc3\xa9", true},       {"a b", true},      {"bad\xff", false},
        {"a\xe2\x80\x83", false},  // trailing em space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repositories::is_valid_ref_text(c.text), c.ok);
    }
}

TEST(SetupBind, InvalidReferenceClosesTheHostAndClearsTheSetupContextOnly) {
    // One reference for each way to be invalid: empty, one byte over the limit, and ending in a
    // space. Each gets a fresh fixture because the binds change its state.
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("acct ")}) {
        SCOPED_TRACE(bad);
        BindFixture f;
        f.establish();
        std::string grant = f.issue_grant();
        {
            // The inner block drops the guard before helpers such as setup_context lock the same
            // state again.
            auto guard = f.state->lock();
            (*guard)->agentHostSession = std::make_unique<OpenAgentHost>();
        }
        // The session cannot be confirmed closed: nothing else changes.
        EXPECT_EQ(f.bind(bad).error(), "local_session_cleanup_unconfirmed");
        // The failed close comes before any other effect: the setup context is still there and the
        // registry has not been touched.
        EXPECT_EQ(f.setup_context(), f.account_a);
        EXPECT_EQ(f.registry->retained, 0);
        // Now there is none to close.
        EXPECT_EQ(f.bind(bad).error(), "repository_setup_identity_invalid");
        EXPECT_EQ(f.setup_context(), std::nullopt);
        EXPECT_TRUE(f.broker_context().has_value());
        // An invalid reference is no identity change, so the grant stays live and the broker
        // context stays in place.
        EXPECT_EQ(f.grant(grant)->revocationReason, std::nullopt);
        // The registry's retain count goes up once but nothing is reloaded, which separates this
        // path from a successful bind, where both counters move.
        EXPECT_EQ(f.registry->retained, 1);
        EXPECT_EQ(f.registry->reloads, 0);
        EXPECT_TRUE(f.calls.empty());
    }
}

// After a failure at each step, exactly the contexts that the step leaves.
TEST(SetupBind, PartialFailureTable) {
    enum class Fail { None, LaneActive, HostUnconfirmed, EraseMetadata, Classify, ReloadAgents };
    // Each row names the step that fails and the state it must leave behind. Read together, the
    // rows fix the order: the broker context and grants go before the metadata erase, the old
    // setup context goes after it, and the new one is set only when the agents have reloaded.
    struct Case {
        const char* name;
        Fail fail;
        bool identity_change;  // the request names acct-b (else acct-a with a new device? no: the same pair)
        const char* error;
        // The two setup flags give three outcomes: bound to the request, still the old pair, or,
        // with both false, no setup context at all.
        bool setup_bound_to_request;    // else: see setup_unchanged
        bool setup_unchanged;           // still acct-a/dev-1
        bool broker_cleared;
        // In every row this equals broker_cleared: an identity change that gets past the lane and
        // the host session revokes the grant and drops the broker context together.
        bool grant_revoked;
    } cases[] = {
        {"success, same pair", Fail::None, false, nullptr, true, false, false, false},
        {"success, identity change", Fail::None, true, nullptr, true, false, true, true},
        {"lane active", Fail::LaneActive, true, "local_execution_lane_active", false, true, false, false},
        {"lane active, same pair", Fail::LaneActive, false, nullptr, true, false, false, false},
        {"host unconfirmed", Fail::HostUnconfirmed, true, "local_session_cleanup_unconfirmed", false, true, false, false},
        {"metadata erase", Fail::EraseMetadata, true, "fail_closed:encrypted_local_store_unavailable", false, true, true, true},
        {"legacy classification", Fail::Classify, true, "plan_worktree_record_corrupt", false, false, true, true},
        {"configured agents", Fail::ReloadAgents, true, "registry_settings_unavailable", false, false, true, true},
        {"configured agents, same pair", Fail::ReloadAgents, false, "registry_settings_unavailable", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindFixture f;
        f.establish();
        f.put_receipt_records();
        std::string grant = f.issue_grant();
        {
            auto guard = f.state->lock();
            // An active lane blocks only an identity change; the row with the same pair sets it
            // too and still expects success.
            if (c.fail == Fail::LaneActive) (*guard)->activeExecutionLane = broker::ActiveExecutionLane{.laneId = "lane-1"};
            if (c.fail == Fail::HostUnconfirmed) (*guard)->agentHostSession = std::make_unique<OpenAgentHost>();
        }
        // Injected errors must come back from bind word for word, so the row's error column
        // repeats these texts.
        if (c.fail == Fail::EraseMetadata) f.erase_error = "fail_closed:encrypted_local_store_unavailable";
        if (c.fail == Fail::Classify) f.classify_error = "plan_worktree_record_corrupt";
        if (c.fail == Fail::ReloadAgents) f.registry->reload_error = "registry_settings_unavailable";
        std::string account = c.identity_change ? "acct-b" : "acct-a";

        auto reply = f.bind(account);
        if (c.error) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.error);
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            base::json::Writer w;
            write_json(w, *reply);
            EXPECT_EQ(w.text(), R"({"status":"bound"})");
        }
        // The receipt records go first, whatever follows.
        EXPECT_EQ(f.account_keys(), std::vector<std::string>{"receipt-other:v1:x"});

        auto setup = f.setup_context();
        // The braces sit in an extra pair of parentheses because the macro would otherwise split
        // its arguments at the comma inside them.
        if (c.setup_bound_to_request) EXPECT_EQ(setup, (RepositorySetupContext{account, "dev-1"}));
        else if (c.setup_unchanged) EXPECT_EQ(setup, f.account_a);
        else EXPECT_EQ(setup, std::nullopt);
        EXPECT_EQ(!f.broker_context().has_value(), c.broker_cleared);
        auto record = f.grant(grant);
        ASSERT_TRUE(record.has_value());
        if (c.grant_revoked) {
            EXPECT_EQ(record->revocationReason, "company_switch");
        } else {
            EXPECT_EQ(record->revocationReason, std::nullopt);
        }
        // Notification clean-up runs for the previous setup identity only when it changes.
        bool reaches_notifications = c.identity_change && c.fail != Fail::LaneActive && c.fail != Fail::HostUnconfirmed;
        // Size is asserted before indexing, because a missing call would otherwise read past the
        // end of the vector. The erase must name the old pair acct-a dev-1, not the requested
        // acct-b.
        if (reaches_notifications) {
            ASSERT_GE(f.calls.size(), 2u);
            EXPECT_EQ(f.calls[0], "discard");
            EXPECT_EQ(f.calls[1], "erase acct-a dev-1");
        } else {
            // Only an erase is ruled out here; other recorded calls, such as classify, are allowed
            // when the pair stays the same.
            for (const std::string& call : f.calls) EXPECT_FALSE(call.starts_with("erase")) << call;
        }
    }
}

TEST(SetupBind, ChangedDeviceAloneIsAnIdentityChangeAndRebindsTheRegistryEachTime) {
    BindFixture f;
    f.establish();
    std::string grant = f.issue_grant();
    // The account is unchanged, so the revoked grant and the dropped broker context can only come
    // from the new device.
    ASSERT_TRUE(f.bind("acct-a", "dev-2").has_value());
    EXPECT_EQ(f.grant(grant)->revocationReason, "company_switch");
    EXPECT_FALSE(f.broker_context().has_value());
    EXPECT_EQ(f.setup_context(), (RepositorySetupContext{"acct-a", "dev-2"}));
    // Again with the same pair: no broker context now, so no identity change; the registry
    // and classification run again.
    ASSERT_TRUE(f.bind("acct-a", "dev-2").has_value());
    EXPECT_EQ(f.registry->reloads, 2);
    EXPECT_EQ(f.registry->retained, 2);
    // Classification receives the newly requested pair on both binds. The erase for dev-1 happens
    // once, because by the second bind the previous setup pair is already acct-a/dev-2.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "classify acct-a dev-2"), 2);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "erase acct-a dev-1"), 1);
}

TEST(SetupBind, NoBrokerContextIsNoIdentityChange) {
    BindFixture f;
    // Sets up acct-a without establish, so no broker context is put in place beside the setup
    // context.
    f.bind_setup(f.account_a);
    std::string grant = f.issue_grant();
    {
        auto guard = f.state->lock();
        (*guard)->activeExecutionLane = broker::ActiveExecutionLane{.laneId = "lane-1"};
    }
    // With a broker context this request would fail on the active lane, as the table's lane row
    // shows. Its success proves that the identity comparison needs a broker context.
    ASSERT_TRUE(f.bind("acct-b").has_value());
    EXPECT_EQ(f.grant(grant)->revocationReason, std::nullopt);
    // The setup identity changed all the same: the previous one's metadata goes.
    EXPECT_EQ(f.calls[0], "discard");
    EXPECT_EQ(f.calls[1], "erase acct-a dev-1");
}

// ---- pick and inspect ------------------------------------------------------------------------

TEST(Pick, StepsAroundTheDialog) {
    BindFixture f;
    // Without a setup context the snapshot itself fails, so a caller learns this before it has a
    // dialog to show.
    EXPECT_EQ(repositories::snapshot_repository_setup_context(*f.state).error(), "repository_setup_context_unestablished");
    f.bind_setup(f.account_a);
    // The snapshot is taken before the dialog and handed back with the answer, which lets the pick
    // notice a context that changed in between.
    auto snapshot = repositories::snapshot_repository_setup_context(*f.state);
    ASSERT_TRUE(snapshot.has_value());

    // An empty path stands for a dismissed dialog: a normal reply with status cancelled, not an
    // error.
    auto cancelled = repositories::pick_repository_command(*f.state, *snapshot, std::nullopt);
    ASSERT_TRUE(cancelled.has_value());
    base::json::Writer w;
    write_json(w, *cancelled);
    EXPECT_EQ(w.text(), R"({"status":"cancelled"})");

    fs::path repo = f.checkout("widget");
    // Cargo.toml is what makes the expected languages list contain "rust".
    f.git.commit_file(repo, "Cargo.toml", "[package]\n");
    auto picked = repositories::pick_repository_command(*f.state, *snapshot, repo);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    base::json::Writer w2;
    write_json(w2, *picked);
    // The handle id differs between runs, so it is taken from the reply and spliced into the
    // expected text; everything else, including member order, is compared exactly.
    EXPECT_EQ(w2.text(), R"({"status":"selected","repositoryHandleId":")" + picked->selected->repositoryHandleId +
                             R"(","label":"widget","origin":{"owner":"acme","name":"widget"},"languages":["rust"]})");

    auto inspected = repositories::inspect_repository_command(*f.state, picked->selected->repositoryHandleId);
    ASSERT_TRUE(inspected.has_value());
    base::json::Writer w3;
    write_json(w3, *inspected);
    EXPECT_EQ(w3.text(), R"({"origin":{"owner":"acme","name":"widget"},"languages":["rust"]})");
    EXPECT_EQ(repositories::inspect_repository_command(*f.state, "repo_" + std::string(32, 'A')).error(),
              "repository_handle_invalid");

    // Not a checkout: nothing stored.
    size_t keys = f.account_keys().size();
    // The fixture's own directory exists but is no checkout; the unchanged key count shows that
    // the refusal came without storing a record.
    EXPECT_EQ(repositories::pick_repository_command(*f.state, *snapshot, f.dir.path()).error(), "repository_selection_not_git");
    EXPECT_EQ(f.account_keys().size(), keys);

    // A re-bind while the dialog was open, cancelled or not.
    f.bind_setup(f.account_b);
    // The context is compared before the answer is looked at, so even a cancelled dialog reports
    // the change instead of status cancelled.
    EXPECT_EQ(repositories::pick_repository_command(*f.state, *snapshot, std::nullopt).error(),
              "repository_setup_context_changed");
    EXPECT_EQ(repositories::pick_repository_command(*f.state, *snapshot, repo).error(), "repository_setup_context_changed");
    EXPECT_EQ(f.account_keys().size(), keys);
    // The handle was picked under acct-a. Under acct-b it is refused as a mismatch, which is
    // distinct from the invalid error for the made-up handle above.
    EXPECT_EQ(repositories::inspect_repository_command(*f.state, picked->selected->repositoryHandleId).error(),
              "repository_context_mismatch");
    {
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext.reset();
    }
    // A context that is gone gives a different error from one that was replaced, even though the
    // same old snapshot is passed.
    EXPECT_EQ(repositories::pick_repository_command(*f.state, *snapshot, repo).error(), "repository_setup_context_unestablished");
    EXPECT_EQ(repositories::inspect_repository_command(*f.state, picked->selected->repositoryHandleId).error(),
              "repository_setup_context_unestablished");
    EXPECT_EQ(repositories::resolve_repository_checkout(*f.state, picked->selected->repositoryHandleId).error(),
              "repository_setup_context_unestablished");
}

TEST(Pick, PickedItemsAndPathLength) {
    // A path of nullopt means that the item must be refused. File URLs are percent-decoded, so %20
    // becomes a space, and their host may be empty or localhost; an encoded NUL, another host,
    // another scheme, a relative path and an empty item all fail.
    struct Case {
        std::string item;
        std::optional<std::string> path;
    } cases[] = {
        {"/home/me/widget", "/home/me/widget"},
        {"file:///home/me/my%20widget", "/home/me/my widget"},
        {"file://localhost/home/me/widget", "/home/me/widget"},
        {"file://otherhost/home/me/widget", std::nullopt},
        {"file:///home/me/a%00b", std::nullopt},
        {"https://example.com/widget", std::nullopt},
        {"relative/widget", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto path = repositories::picked_item_path(c.item);
        if (c.path) {
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(path->native(), *c.path);
        } else {
            EXPECT_EQ(path.error(), "repository_selection_invalid");
        }
    }
    // The slash plus 247 letters makes 248 characters, the longest length accepted.
    std::string base = "/" + std::string(247, 'a');
    EXPECT_FALSE(repositories::path_too_long(base));        // 248 characters
    EXPECT_TRUE(repositories::path_too_long(base + "a"));   // 249
    // Counts characters, not bytes: the accented letter takes two bytes but counts once, so 1 +
    // 246 + 1 is 248 and passes.
    std::string accented = "/" + std::string(246, 'a') + "\xc3\xa9";  // 248 characters, 249 bytes
    EXPECT_FALSE(repositories::path_too_long(accented));
    // The verbatim prefix before a drive letter does not count; before "UNC\" it does.
    EXPECT_TRUE(repositories::path_too_long("\\\\?\\C:" + std::string(247, 'a')));
    // Without the four-character prefix this is 2 + 246 = 248 and passes, while the line above
    // reaches 249. The UNC form keeps its prefix in the count: 8 + 241 = 249, too long, though it
    // would be 245 without it.
    EXPECT_FALSE(repositories::path_too_long("\\\\?\\C:" + std::string(246, 'a')));
    EXPECT_TRUE(repositories::path_too_long("\\\\?\\UNC\\" + std::string(241, 'a')));
}

}  // namespace
}  // namespace repositories_test
