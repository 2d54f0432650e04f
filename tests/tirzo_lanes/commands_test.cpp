// The lane commands against a real record store, real git and the fake daemon: resolving,
// recording, settling, clearing, the lookups and the refused receipts.
#include <sys/stat.h>

#include <thread>

#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "tirzo_lanes/lane_fixture.hpp"
#include "zorva/defect_resolution/lane_lookup.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/lane_receipts/digest.hpp"
#include "zorva/tirzo_lanes/folders.hpp"

namespace {

using namespace lanes_test;
using Lanes = LaneFixture;

// Drives the lane commands end to end through the fixture: a resolve leaves a pending resolution,
// a record turns it into a stored lane with a reader on the fake daemon, and a settle or clear
// ends that lane. The tests share the fixture's clock, pending list, readers and record store.
// Setup writes go straight to the store behind `records`, while `records` counts the commands'
// writes and can fail a chosen one. Results are compared as text, "ok: " plus JSON or "error: "
// plus a code. Order matters, since recording uses up a resolution and an active execution lane
// blocks further resolving.
const std::string kNotAllowed = "error: local_session_tirzo_not_allowed";

// ---- resolutions ---------------------------------------------------------------------------------

TEST_F(Lanes, ResolutionTable) {
    // Builds sixteen features f0 to f15 joined by commas, with no comma before the first. Sixteen
    // is the largest list accepted, so the table can append one more control of another kind and
    // reach seventeen.
    std::string controls16;
    for (int i = 0; i < 16; ++i) controls16 += std::string(i ? "," : "") + R"({"kind":"feature","id":"f)" + std::to_string(i) + R"(","value":{"Bool":true}})";
    struct Case {
        std::string extra;  // members after harnessId "claude" (or replacing it: see harness cases)
        // "ok" is a marker and not the whole reply: a successful reply carries a new resolution
        // id, so the loop checks only its "ok: " start. Errors are compared in full.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(,"nativeModelId":"   ")", "error: local_session_tirzo_request_invalid"},
        {R"(,"nativeModelId":")" + std::string(512, 'm') + "\"", "ok"},
        {R"(,"nativeModelId":")" + std::string(513, 'm') + "\"", "error: local_session_tirzo_request_invalid"},
        {R"(,"nativeModelId":"a\u0085b")", "error: local_session_tirzo_request_invalid"},
        {R"(,"nativeControls":[)" + controls16 + "]", "ok"},
        {R"(,"nativeControls":[)" + controls16 + R"(,{"kind":"mode","value":"m"}])", "error: local_session_tirzo_controls_invalid"},
        {R"(,"nativeControls":[{"kind":"mode","value":"a"},{"kind":"mode","value":"b"}])", "error: local_session_tirzo_controls_invalid"},
        {R"(,"nativeControls":[{"kind":"effort","value":"a"},{"kind":"effort","value":"b"}])", "error: local_session_tirzo_controls_invalid"},
        {R"(,"nativeControls":[{"kind":"feature","id":"web","value":{"Bool":false}},{"kind":"feature","id":"web","value":{"Choice":"x"}}])",
         "error: local_session_tirzo_controls_invalid"},
        {R"(,"nativeControls":[{"kind":"mode","value":""}])", "error: local_session_tirzo_controls_invalid"},
        {R"(,"nativeControls":[{"kind":"feature","id":"a\u0000","value":{"Bool":true}}])", "error: local_session_tirzo_controls_invalid"},
        {R"(,"defectResolutionMode":"apply")", "error: local_session_tirzo_request_invalid"},
        {R"(,"defectResolutionRef":"dres_00000000000000000000000000000000")", "error: local_session_tirzo_request_invalid"},
    };
    for (const Case& c : cases) {
        // The case's members are added behind a harness id that is already valid, so a refusal can
        // only come from the members under test.
        std::string out = resolve_text("product_planning", c.extra);
        if (c.expected == "ok") EXPECT_TRUE(out.starts_with("ok: ")) << c.extra.substr(0, 80) << " -> " << out;
        else EXPECT_EQ(out, c.expected) << c.extra.substr(0, 80);
    }

    // The harness id: absent, 65 characters, upper case, the built-in one; a long id is fine.
    auto with_harness = [&](const std::string& harness_member) {
        // The body is put together here because resolve_text already supplies a harness id, and
        // these cases need it absent, null or malformed.
        return run(create_resolve_command(
            services(), "main",
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) + R"(,"purpose":"product_planning")" +
                                          harness_member + "}")));
    };
    EXPECT_EQ(with_harness(""), "error: local_session_tirzo_provider_invalid");
    // An explicit null gets the same answer as a missing member.
    EXPECT_EQ(with_harness(R"(,"harnessId":null)"), "error: local_session_tirzo_provider_invalid");
    EXPECT_EQ(with_harness(R"(,"harnessId":")" + std::string(65, 'a') + "\""), "error: local_session_tirzo_provider_invalid");
    // One character shorter than the refused id above, which places the limit at 64.
    EXPECT_TRUE(with_harness(R"(,"harnessId":")" + std::string(64, 'a') + "\"").starts_with("ok: "));
    EXPECT_EQ(with_harness(R"(,"harnessId":"Claude")"), "error: local_session_tirzo_provider_invalid");
    EXPECT_EQ(with_harness(R"(,"harnessId":"lae_a1c3e50000000001")"), "error: local_session_tirzo_provider_invalid");
    // The refusal above is for that one built-in id and not for its prefix: this id also starts
    // with lae_ and, at 36 characters, is accepted.
    EXPECT_TRUE(with_harness(R"(,"harnessId":"lae_0123456789abcdef0123456789abcdef")").starts_with("ok: "));

    // The reply: exactly three keys without model and controls; a feature Bool false kept.
    std::string plain = resolve_text("product_planning");
    // The reply text is "ok: " followed by JSON, so dropping four characters leaves the document
    // to parse.
    auto value = base::json::parse(plain.substr(4));
    ASSERT_TRUE(value.has_value()) << plain;
    // Has to be an assertion that stops the test, because the next line indexes the first member.
    // The three keys are resolutionId, cwd and provider.
    ASSERT_EQ(value->as_object().size(), 3u);
    EXPECT_EQ(value->as_object()[0].key, "resolutionId");
    EXPECT_EQ(value->find("cwd")->as_string(), world.checkout().native());
    EXPECT_EQ(value->find("provider")->as_string(), "claude");
    // The controls are given in the order web, effort, a, mode. The reply sorts them into places
    // of its own: mode becomes modeId, effort becomes thinkingOptionId, and the features become
    // one object with "a" before "web".
    std::string full = resolve_text(
        "product_planning",
        R"(,"nativeModelId":"opus","nativeControls":[{"kind":"feature","id":"web","value":{"Bool":false}},{"kind":"effort","value":"high"},{"kind":"feature","id":"a","value":{"Choice":"c"}},{"kind":"mode","value":"plan"}])");
    ASSERT_TRUE(full.starts_with("ok: ")) << full;
    // Cutting the reply at the model member drops the resolution id, which differs from run to
    // run, and lets the rest be compared exactly, key order included.
    EXPECT_EQ(full.substr(full.find(",\"model\"")),
              R"(,"model":"opus","modeId":"plan","thinkingOptionId":"high","featureValues":{"a":"c","web":false}})");

    EXPECT_EQ(resolve_text("product_planning", "", "settings"), kNotAllowed);
    // A defect resolution without a project passes the binding step, then: not now.
    EXPECT_EQ(resolve_text("defect_resolution", R"(,"defectResolutionRef":"dres_00000000000000000000000000000000")"),
              "error: local_session_tirzo_not_now");
    // The same purpose without a reference fails on the request's own rules, and so gets a
    // different code from the case above.
    EXPECT_EQ(resolve_text("defect_resolution"), "error: local_session_tirzo_request_invalid");
}

TEST_F(Lanes, AProjectRefThatIsNotItsTrimmedFormIsRefusedWithoutAskingTheControlPlane) {
    // The error text alone would prove nothing here, because a missing session gives the same
    // refusal. The counter shows that the session was not even asked for.
    int asked = 0;
    LaneServices s = services();
    // The coroutine keeps a reference to the counter, so `asked` has to outlive `s` and the
    // commands run with it.
    s.plane.session = [&asked]() -> boost::asio::awaitable<std::optional<le::SessionView>> {
        ++asked;
        co_return std::nullopt;
    };
    // Trailing blank, leading blank, a DEL character, one character past 128, and empty. They are
    // refused as they stand and not trimmed into a usable reference.
    for (const std::string& ref : std::vector<std::string>{"proj-1 ", " proj-1", "proj\x7f", std::string(129, 'p'), ""}) {
        auto r = request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                               R"(,"purpose":"product_planning","harnessId":"claude","projectRef":)" +
                                               jq(ref) + "}");
        EXPECT_EQ(run(create_resolve_command(s, "main", r)), "error: local_session_tirzo_project_binding_refused") << ref;
    }
    EXPECT_EQ(asked, 0);
    // A refused request must not take up one of the sixteen pending places.
    EXPECT_EQ(lanes->pending.size(), 0u);
}

TEST_F(Lanes, ASeventeenthResolutionEvictsTheOldestAndStaleOnesGo) {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(resolve());
        // The clock moves after each store, so ids 0 to 8 are created at T, id 9 at T+1 and id 15
        // at T+7. The seventeenth comes at T+8, when the list is full but nothing has expired, so
        // the eviction below is due to the count and not to age.
        clock.advance_millis(i < 8 ? 0 : 1);  // the first nine share one creation time
    }
    EXPECT_EQ(lanes->pending.size(), 16u);
    std::string seventeenth = resolve();
    EXPECT_EQ(lanes->pending.size(), 16u);
    // Nine entries tie for the oldest time, so creation time alone cannot choose the victim;
    // insertion order has to break the tie.
    EXPECT_FALSE(lanes->pending.holds(ids[0]));  // of equal times, the earliest stored goes
    for (int i = 1; i < 16; ++i) EXPECT_TRUE(lanes->pending.holds(ids[i])) << i;
    EXPECT_TRUE(lanes->pending.holds(seventeenth));
    // The newest entry is now one millisecond past its lifetime and the others are older still, so
    // the next resolve drops the sixteen of them before it stores its own.
    clock.advance_millis(kResolutionLifetimeMs + 1);
    std::string fresh = resolve();
    EXPECT_EQ(lanes->pending.size(), 1u);
    EXPECT_TRUE(lanes->pending.holds(fresh));
}

TEST_F(Lanes, AnotherWindowIsRefusedEvenWithoutABrokerState) {
    LaneServices s = services();
    // An empty broker state makes a command that gets past the window check fail with its own
    // code. The wrong window still gets the window error, which shows that check comes first; an
    // empty window name counts as wrong too.
    s.source = [] { return broker::SharedBrokerState(); };
    EXPECT_EQ(run(session_repository_command(s, "settings", SessionRequest{"ses-1"})), kNotAllowed);
    EXPECT_EQ(run(lanes_open_command(s, "", RepositoryRequest{"repo-1"})), kNotAllowed);
    EXPECT_EQ(run(session_repository_command(s, "main", SessionRequest{"ses-1"})), "error: broker_command_unavailable");
    EXPECT_EQ(run(lanes_open_command(s, "main", RepositoryRequest{"repo-1"})), "error: broker_command_unavailable");
}

// ---- folders -------------------------------------------------------------------------------------

TEST_F(Lanes, WorkingFolderTexts) {
    // One slash and 4095 letters make 4096 bytes, the longest text accepted; one more byte is
    // refused.
    std::string longest = "/" + std::string(4095, 'a');
    EXPECT_EQ(lane_cwd_text(longest).value(), longest);
    EXPECT_EQ(lane_cwd_text(longest + "a").error(), "local_session_tirzo_cwd_unavailable");
    EXPECT_EQ(lane_cwd_text("").error(), "local_session_tirzo_cwd_unavailable");
    // The byte 0xff cannot occur in UTF-8, so this path cannot be handed on as text.
    EXPECT_EQ(lane_cwd_text("/a\xff").error(), "local_session_tirzo_cwd_unavailable");
    // The long-path prefix is taken off a drive path but kept on a UNC path, where removing those
    // four characters would leave UNC\server\share, which names no network share.
    EXPECT_EQ(lane_cwd_text("\\\\?\\C:\\repo").value(), "C:\\repo");
    EXPECT_EQ(lane_cwd_text("\\\\?\\UNC\\server\\share").value(), "\\\\?\\UNC\\server\\share");

    fs::path dir = world.tmp() / "Folder";
    fs::create_directories(dir);
    fs::create_symlink(dir, world.tmp() / "link");
    // Both sides are resolved before they are compared, so the link, the doubled slash and the dot
    // make no difference.
    EXPECT_TRUE(same_folder(dir.native(), (world.tmp() / "link").native() + "//./"));
    EXPECT_FALSE(same_folder(dir.native(), (world.tmp() / "folder").native()));  // case counts
    // The length argument keeps the leading NUL in the string. Without it the literal would end at
    // the NUL, add nothing, and compare a folder with itself.
    EXPECT_FALSE(same_folder(dir.native(), dir.native() + std::string("\0/x", 3)));  // NUL never resolves
    // For a path that does not exist, equal text is enough for same_folder, while
    // same_canonical_folder needs a path that resolves.
    EXPECT_TRUE(same_folder("/gone/x", "/gone/x"));
    EXPECT_FALSE(same_canonical_folder("/gone/x", "/gone/x"));
}

TEST_F(Lanes, WorkspaceExecutionFolders) {
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_execution_admission_unavailable");
    // Admission is what gives an execution a folder: the same request failed one line earlier only
    // because no binding had been admitted.
    admit(binding());
    std::string ready = resolve_text("workspace_execution");
    ASSERT_TRUE(ready.starts_with("ok: ")) << ready;
    EXPECT_EQ(base::json::parse(ready.substr(4))->find("cwd")->as_string(), world.worktree().native());

    // The plan worktree's source is another revision than the binding's.
    pw::PlanWorktreeRecordV1 other = plan;
    // The folder and its branch are left as they were; only the accepted revision differs from the
    // binding's, and that alone withdraws the worktree.
    other.acceptedSource.acceptedRevisionId = "rev-2";
    ASSERT_TRUE(pw::save_plan_worktree_record(plan_records, other));
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_session_tirzo_worktree_unavailable");

    // Plans without a plan worktree record: by their legacy classification.
    broker::ExecutionBindingV1 legacy_binding = binding();
    legacy_binding.planId = "plan-legacy";
    legacy_binding.planWorkspaceId = "pws-legacy";
    // The first binding has to go before the legacy one is admitted. With both present the request
    // would end in the mismatch checked at the end of this test and would not reach the
    // classification.
    with_state([](broker::BrokerRuntimeState& s) { s.executionBindings.clear(); return 0; });
    admit(legacy_binding);
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_session_tirzo_worktree_unavailable");  // none yet
    pw::LegacyPlanWorktreeClassificationV1 legacy;
    legacy.accountRef = "acct-1";
    legacy.deviceRef = "device-1";
    legacy.repositoryHandleId = handle;
    legacy.planWorkspaceId = "pws-legacy";
    legacy.acceptedRevisionId = "rev-1";
    // A classification that says a plan worktree took over must not fall back to the checkout, so
    // merely having a classification is not enough.
    legacy.kind = pw::LegacyPlanWorktreeKind::superseded_by_plan_worktree;
    legacy.classifiedAt = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(pw::save_legacy_plan_worktree_classification(plan_records, legacy));
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_session_tirzo_worktree_unavailable");
    // Only this kind names the checkout as the place to work. Saving it replaces the
    // classification stored just above, since the account, device, repository and workspace are
    // unchanged.
    legacy.kind = pw::LegacyPlanWorktreeKind::legacy_selected_checkout;
    ASSERT_TRUE(pw::save_legacy_plan_worktree_classification(plan_records, legacy));
    std::string in_checkout = resolve_text("workspace_execution");
    ASSERT_TRUE(in_checkout.starts_with("ok: ")) << in_checkout;
    EXPECT_EQ(base::json::parse(in_checkout.substr(4))->find("cwd")->as_string(), world.checkout().native());

    // Two admitted bindings of the repository: a mismatch.
    admit(binding());
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_execution_admission_mismatch");
}

// A defect resolution of this owner and repository, stored in the lanes' own record store,
// with its worktree checked out on its branch beside the checkout.
struct DefectResolutions {
    // Held by reference and declared before `worktree`, whose initial value is computed from it.
    // The fixture has to outlive this object.
    LaneFixture& f;
    fs::path worktree;
    zorva::defect_resolution::DefectResolutionRecordV1 record;
    // Counts calls across the wrappers that lookup() hands out, so a test can show that a refusal
    // came before any lookup.
    int lookups = 0;

    DefectResolutions(LaneFixture& fixture, const std::string& folder) : f(fixture), worktree(f.world.tmp() / folder) {
        record = of_project("proj-1");
        // The record has to be built first because its branch name comes from its id. Git then
        // creates that branch and worktree together, so the record saved next describes a folder
        // that is really on its branch.
        f.world.sandbox().git_ok(f.world.checkout(), {"worktree", "add", "-q", "-b", record.branch, worktree.native()});
        save(record);
    }
    zorva::defect_resolution::DefectResolutionRecordV1 of_project(const std::string& project) const {
        zorva::defect_resolution::DefectResolutionRecordV1 r;
        r.accountRef = "acct-1";
        r.deviceRef = "device-1";
        r.repositoryHandleId = f.handle;
        r.projectRef = project;
        r.groupId = "grp_" + std::string(32, '0');
        // The id is derived from the owner, repository, project and group, so those fields must be
        // filled in before this call. Another project or device gives another id and therefore
        // another stored record.
        r.resolutionId = zorva::defect_resolution::defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId,
                                                                        r.projectRef, r.groupId);
        r.repositoryFullName = "vorlan/widget";
        r.defectIds = {"d-1"};
        r.worktreePath = worktree.native();
        // Skips the five characters of "dres_" and takes the next twelve, so
        // dres_0123456789abcdef... puts 0123456789ab at the end of the branch name.
        r.branch = "vorlan/fix-" + r.resolutionId.substr(5, 12);
        r.baseCommit = f.world.base_commit();
        r.catalogWorkspaceId = "ws-1";
        r.repositoryRoot = f.world.checkout().native();
        r.createdAt = r.updatedAt = "2026-12-01T10:00:00.000Z";
        return r;
    }
    void save(const zorva::defect_resolution::DefectResolutionRecordV1& r) {
        // A fatal assertion needs a function it can return from without a value, which a
        // constructor is not; hence this helper. It leaves only this function, so the test goes on
        // after a failed save, with the failure reported.
        ASSERT_TRUE(zorva::defect_resolution::save_defect_resolution(f.real, r));
    }
    // The lookup the setup hook registers, counted.
    DefectResolutionLookup lookup() {
        // The registered lookup is copied into the wrapper when this is called, while the counter
        // is reached through `this`, so the wrapper must not outlive the object.
        return [this, real = zorva::defect_resolution::lane_defect_lookup()->lookup](
                   broker::BrokerRuntimeState& st, std::string_view ref, std::string_view account,
                   std::string_view device) {
            ++lookups;
            return real(st, ref, account, device);
        };
    }
};

TEST_F(Lanes, DefectResolutionFolders) {
    // The folder name starts with a dash and contains a space, so the git and folder checks have
    // to cope with an awkward path.
    DefectResolutions defects(*this, "-resolution worktree");
    const std::string ref = defects.record.resolutionId;
    const fs::path worktree = defects.worktree;
    auto resolve_defect = [&](const std::string& extra) {
        LaneServices s = services();
        s.defects = defects.lookup();
        return run(create_resolve_command(
            s, "main",
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                          R"(,"purpose":"defect_resolution","harnessId":"claude","defectResolutionRef":")" +
                                          ref + "\"" + extra + "}")));
    };
    // projectRef is checked against the control plane first; without a session it is refused.
    EXPECT_EQ(resolve_defect(R"(,"projectRef":"proj-1")"), "error: local_session_tirzo_project_binding_refused");
    // The project binding is checked before the reference is used, so a caller without a confirmed
    // project learns nothing about which resolutions exist.
    EXPECT_EQ(defects.lookups, 0);
    // The body's own rules, past the binding step.
    auto body_of = [&](const std::string& reference, const std::string& extra) -> std::string {
        auto r = request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                               R"(,"purpose":"defect_resolution","harnessId":"claude","defectResolutionRef":")" +
                                               reference + R"(","projectRef":"proj-1")" + extra + "}");
        auto out = with_state([&](broker::BrokerRuntimeState& st) {
            // Calls the resolving step directly with a fixed resolution id, under the state that
            // with_state supplies. No control plane is involved, so the project in the request
            // counts as already confirmed.
            return create_lane_resolution(st, r, "prs_" + std::string(32, '0'), clock, defects.lookup());
        });
        // Folds the folder and the error into one string, so each case below needs a single
        // comparison.
        return out ? out->cwd : "error: " + out.error();
    };
    auto body = [&](const std::string& extra) { return body_of(ref, extra); };
    EXPECT_EQ(body(""), worktree.native());
    // The same record leads to two folders: without a mode the work happens in the resolution's
    // worktree, and in apply mode it happens in the checkout.
    EXPECT_EQ(body(R"(,"defectResolutionMode":"apply")"), world.checkout().native());
    auto changed = defects.record;
    changed.worktreePath = world.checkout().native();  // the worktree is the checkout
    // The branch is set to the one the checkout is on, so the branch check has nothing to object
    // to and the refusal can only come from the worktree being the checkout.
    changed.branch = world.sandbox().git_ok(world.checkout(), {"symbolic-ref", "--short", "HEAD"});
    defects.save(changed);
    EXPECT_EQ(body(R"(,"defectResolutionMode":"apply")"), "error: local_session_tirzo_worktree_unavailable");
    // Each case starts again from the untouched record, so one fault is present at a time. The id
    // stays the same, so each save replaces the one before.
    changed = defects.record;
    changed.repositoryRoot = worktree.native();  // another root than the checkout
    defects.save(changed);
    EXPECT_EQ(body(R"(,"defectResolutionMode":"apply")"), "error: local_session_tirzo_worktree_unavailable");
    changed = defects.record;
    changed.branch = "vorlan/elsewhere";  // the worktree is not on the record's branch
    defects.save(changed);
    EXPECT_EQ(body(""), "error: local_session_tirzo_worktree_unavailable");
    // Putting the record back brings the folder back, which shows that the refusals came from the
    // stored fields and not from damage to the worktree.
    defects.save(defects.record);
    EXPECT_EQ(body(""), worktree.native());
    // Another project's resolution, asked for under this project.
    auto other = defects.of_project("proj-2");
    defects.save(other);
    // The resolution is stored and readable, yet the answer is the same as for one that does not
    // exist, so the caller cannot tell the two apart.
    EXPECT_EQ(body_of(other.resolutionId, ""), "error: defect_resolution_not_found");
    // Another device's resolution, and no record at all.
    auto theirs = defects.of_project("proj-1");
    theirs.deviceRef = "device-2";
    // The id has to be derived again after the device changes, or the save would overwrite this
    // device's own record.
    theirs.resolutionId = zorva::defect_resolution::defect_resolution_id(theirs.accountRef, theirs.deviceRef,
                                                                         theirs.repositoryHandleId, theirs.projectRef,
                                                                         theirs.groupId);
    defects.save(theirs);
    EXPECT_EQ(body_of(theirs.resolutionId, ""), "error: defect_resolution_not_found");
    EXPECT_EQ(body_of("dres_" + std::string(32, 'a'), ""), "error: defect_resolution_not_found");
    // A stored record that cannot be read.
    auto spoiled = storage::make_store_record("workspace", zorva::defect_resolution::defect_resolution_key(ref),
                                              base::Bytes{'{', '}'}, 100);
    ASSERT_TRUE(storage::local_store_write(*local, spoiled));
    EXPECT_EQ(body(""), "error: defect_resolution_unavailable");
    // Without a lookup registered, no reference names a resolution.
    auto none = with_state([&](broker::BrokerRuntimeState& st) {
        // The record is still the spoiled one, so consulting the store would give the unavailable
        // error. Getting "not found" shows that without a lookup the store is not read.
        return create_lane_resolution(
            st,
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                          R"(,"purpose":"defect_resolution","harnessId":"claude","defectResolutionRef":")" +
                                          ref + R"(","projectRef":"proj-1"})"),
            "prs_" + std::string(32, '0'), clock, DefectResolutionLookup());
    });
    EXPECT_EQ(none.error(), "defect_resolution_not_found");
}

// A control plane that confirms every project binding it is asked about, and a session
// of the given device.
struct ProjectBindings {
    // Declared before the control plane, which is built on it; swapping the two members would hand
    // `cp` a server that is not yet constructed.
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    ProjectBindings() { cp.checkout_bindings(true); }
    le::ExecutionControlPlane plane(std::string device) {
        net::HttpClientOptions options;
        // The client has to be given the fake server's own certificate authority, or its HTTPS
        // connections would fail verification.
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::milliseconds(5'000);
        options.total_timeout = std::chrono::milliseconds(20'000);
        le::ExecutionControlPlane p;
        p.http = *net::HttpClient::create(options);
        std::string url = server.origin();
        // The address and device are captured by value because the session is asked for after
        // plane() has returned.
        p.session = [url, device]() -> boost::asio::awaitable<std::optional<le::SessionView>> {
            co_return le::SessionView{base::SecureString("tok-1"), device, "acct-1", url};
        };
        return p;
    }
    // Counts requests that reached the server, which tells a refusal made locally from one made
    // after asking.
    std::size_t asked() const { return server.count("POST", support::kCheckoutResolveRoute); }
};

TEST_F(Lanes, ABindingIsConfirmedOnlyForASessionOfThisDevice) {
    ProjectBindings bindings;
    auto resolve_with = [&](const std::string& device) {
        LaneServices s = services();
        s.plane = bindings.plane(device);
        return run(create_resolve_command(
            s, "main",
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                          R"(,"purpose":"product_planning","harnessId":"claude","projectRef":"proj-1"})")));
    };
    // This control plane confirms whatever it is asked, so the refusal can only come from
    // comparing the session's device with this one. The request count stays at zero because the
    // comparison comes before the request.
    EXPECT_EQ(resolve_with("device-2"), "error: local_session_tirzo_project_binding_refused");
    EXPECT_EQ(bindings.asked(), 0u);
    EXPECT_EQ(lanes->pending.size(), 0u);
    EXPECT_TRUE(resolve_with("device-1").starts_with("ok: "));
    EXPECT_EQ(bindings.asked(), 1u);
}

TEST_F(Lanes, ApplyModeScreensTheBranchAndSavesOnlyNewLeftOutKinds) {
    ProjectBindings bindings;
    DefectResolutions defects(*this, "resolution-worktree");
    const std::string ref = defects.record.resolutionId;
    const fs::path worktree = defects.worktree;
    // Read by the lambda below on each call, so one helper serves the cases both before and after
    // the apply steps are registered.
    bool with_apply = false;
    auto resolve_defect = [&](const std::string& extra) {
        LaneServices s = services();
        s.plane = bindings.plane("device-1");
        s.defects = defects.lookup();
        if (with_apply) s.defectApply = zorva::defect_resolution::lane_defect_apply_function();
        return run(create_resolve_command(
            s, "main",
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) +
                                          R"(,"purpose":"defect_resolution","harnessId":"claude","projectRef":"proj-1",)"
                                          R"("defectResolutionRef":")" + ref + "\"" + extra + "}")));
    };
    // Reads the stored revision again on each call. A first save has revision 0 and each rewrite
    // adds one, so an unchanged number means the record was not written.
    auto revision = [&] { return real.read("workspace", zorva::defect_resolution::defect_resolution_key(ref))->revision; };
    const std::string apply = R"(,"defectResolutionMode":"apply")";
    // Without its steps registered, apply mode hands out nothing.
    EXPECT_EQ(resolve_defect(apply), "error: defect_resolution_unavailable");
    // The failed request must not leave a resolution behind that could later be recorded.
    EXPECT_EQ(lanes->pending.size(), 0u);
    with_apply = true;
    // A clean branch: the checkout, and the record not written.
    std::string clean = resolve_defect(apply);
    ASSERT_TRUE(clean.starts_with("ok: ")) << clean;
    EXPECT_EQ(base::json::parse(clean.substr(4))->find("cwd")->as_string(), world.checkout().native());
    EXPECT_EQ(revision(), 0u);
    // A branch bringing a link out of the checkout: it is left out and the kind saved, once.
    fs::create_symlink("/etc", worktree / "outside");
    // Git stores the link itself and not what it points to. It has to be committed, because a file
    // that merely lies in the worktree is not part of the branch.
    world.sandbox().git_ok(worktree, {"add", "outside"});
    world.sandbox().git_ok(worktree, {"commit", "-q", "-m", "link"});
    // The link does not make the request fail; the checkout is still handed out, and what was left
    // out is noted in the record.
    ASSERT_TRUE(resolve_defect(apply).starts_with("ok: "));
    auto loaded = zorva::defect_resolution::load_defect_resolution(real, ref);
    ASSERT_TRUE(loaded && *loaded);
    // Compared as a whole set, so a further kind noted by mistake would fail too.
    EXPECT_EQ((*loaded)->leftOut, std::set<zorva::defect_resolution::LeftOutKind>{zorva::defect_resolution::LeftOutKind::link_out});
    EXPECT_EQ(revision(), 1u);
    ASSERT_TRUE(resolve_defect(apply).starts_with("ok: "));
    EXPECT_EQ(revision(), 1u) << "nothing new left out: not written again";
    // Without apply mode the worktree is handed out as before, even though its branch now carries
    // the link.
    std::string plain = resolve_defect("");
    ASSERT_TRUE(plain.starts_with("ok: ")) << plain;
    EXPECT_EQ(base::json::parse(plain.substr(4))->find("cwd")->as_string(), worktree.native());
}

TEST_F(Lanes, TheOpenLanesListingKeepsToThisDevice) {
    for (const std::string device : {"device-1", "device-2"}) {
        // Account, repository and purpose are the same for both lanes, so only the device can
        // separate them.
        auto r = new_lane_record("acct-1", device, "ses-" + device, handle, HostSessionPurpose::ProductPlanning, "/w",
                                 "claude", std::nullopt, clock);
        ASSERT_TRUE(save_lane_record(real, r));
    }
    auto listed = list_lane_records(real, "acct-1", "device-1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().sessionId, "ses-device-1");
    // The same rule seen through the command, which takes the device from its own identity and
    // only the repository from the request.
    std::string open = run(lanes_open_command(services(), "main", RepositoryRequest{handle}));
    EXPECT_NE(open.find("ses-device-1"), std::string::npos) << open;
    EXPECT_EQ(open.find("ses-device-2"), std::string::npos) << open;
}

TEST_F(Lanes, TwoExecutionResolutionsRecordOneLane) {
    admit(binding());
    const std::string first = resolve("workspace_execution");
    // Both resolutions have to be taken before either is recorded, since an active execution lane
    // would refuse the second resolve. That leaves recording as the step that must allow only one.
    const std::string second = resolve("workspace_execution");
    script_recording(agent_json(world.worktree().native()));
    ASSERT_EQ(record(first, "ses-1", "workspace_execution"), "ok: {}");
    // The daemon is scripted to confirm ses-2 as well, so the refusal comes from the existing lane
    // and not from a failed subscription.
    script_recording(agent_json(world.worktree().native()), {}, R"(["ses-2"])");
    EXPECT_EQ(record(second, "ses-2", "workspace_execution"), "error: local_execution_lane_exists");
    EXPECT_EQ(with_state([](broker::BrokerRuntimeState& s) {
                  return s.activeExecutionLane ? s.activeExecutionLane->sessionId : std::string("none");
              }),
              "ses-1");
    auto chain = pending();
    // The losing record must not add a receipt: the chain still holds the one start, and its lane
    // id is the one stored with ses-1.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].kind, le::LocalExecutionKind::Started);
    EXPECT_EQ(chain[0].laneId, stored("ses-1")->receiptLaneId.value_or(""));
    EXPECT_FALSE(stored("ses-2"));
}

// ---- recording -----------------------------------------------------------------------------------

TEST_F(Lanes, RecordingAgesAndTheResolutionsFate) {
    const std::string agent = agent_json(world.checkout().native());
    script_recording(agent, {}, R"(["ses-1","ses-2","ses-3"])");
    std::string at_limit = resolve();
    std::string past_limit = resolve();
    // Both resolutions were made at the same moment. At exactly the lifetime the first is still
    // accepted; one millisecond later the second is not.
    clock.advance_millis(kResolutionLifetimeMs);
    EXPECT_EQ(record(at_limit), "ok: {}");
    clock.advance_millis(1);
    EXPECT_EQ(record(past_limit, "ses-2"), "error: local_session_tirzo_resolution_mismatch");
    EXPECT_EQ(record(past_limit, "ses-2"), "error: local_session_tirzo_resolution_mismatch");  // consumed
    EXPECT_FALSE(stored("ses-2"));

    // A bad session id leaves the resolution in place; a failure later consumes it.
    std::string kept = resolve();
    // The session id's form is checked before the resolution is taken, so a caller can correct the
    // id and use the same resolution again.
    EXPECT_EQ(record(kept, std::string(129, 's')), "error: local_session_tirzo_request_invalid");
    EXPECT_EQ(record(kept, "ses/3"), "error: local_session_tirzo_request_invalid");
    EXPECT_TRUE(lanes->pending.holds(kept));
    daemon_running = false;
    // By now the resolution has been taken, so this failure uses it up: the retry with a running
    // daemon finds nothing, and the caller has to resolve afresh.
    EXPECT_EQ(record(kept, "ses-3"), "error: local_session_tirzo_daemon_not_running");
    daemon_running = true;
    EXPECT_EQ(record(kept, "ses-3"), "error: local_session_tirzo_resolution_mismatch");
    EXPECT_EQ(record(resolve(), "ses-3", "product_planning", "other"), kNotAllowed);
}

TEST_F(Lanes, TheAgentMustRunWhereAndWithWhatTheResolutionSaid) {
    // A second path to the checkout, for the case where the agent reports its folder through a
    // link.
    fs::create_symlink(world.checkout(), world.tmp() / "via-link");
    struct Case {
        std::string agent;
        std::string expected;
    };
    // Folders are compared once resolved, so a link or a trailing slash is accepted, and so is an
    // agent already closed. A folder that does not exist, another provider, a missing agent, or
    // the flag that the settling tests set to let a lane finish is a mismatch.
    const std::vector<Case> cases = {
        {agent_json((world.tmp() / "via-link").native()), "ok: {}"},
        {agent_json(world.checkout().native() + "/"), "ok: {}"},
        {agent_json(world.checkout().native(), "claude", false, "closed"), "ok: {}"},
        {agent_json((world.tmp() / "missing").native()), "error: local_session_tirzo_agent_mismatch"},
        {agent_json(world.checkout().native(), "codex"), "error: local_session_tirzo_agent_mismatch"},
        {agent_json(world.checkout().native(), "claude", true), "error: local_session_tirzo_agent_mismatch"},
        {"null", "error: local_session_tirzo_agent_mismatch"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own session, so the stored lane and the reader checked below cannot
        // be left over from an earlier case.
        std::string session = "ses-" + std::to_string(++n);
        script_recording(c.agent, {}, R"([")" + session + R"("])");
        EXPECT_EQ(record(resolve(), session), c.expected) << c.agent;
        // A refused recording leaves neither a lane nor a reader, and an accepted one leaves both.
        EXPECT_EQ(stored(session).has_value(), c.expected == "ok: {}") << c.agent;
        EXPECT_EQ(has_reader(session), c.expected == "ok: {}") << c.agent;
    }
    // A subscription the daemon did not confirm for this session.
    script_recording(agent_json(world.checkout().native()), {}, R"(["someone-else"])");
    EXPECT_EQ(record(resolve(), "ses-x"), "error: local_session_tirzo_daemon_unreadable");
}

TEST_F(Lanes, RecordingTheSameSessionAgainWritesNothingAndReplacesTheReader) {
    script_recording(agent_json(world.checkout().native()));
    ASSERT_EQ(record(resolve()), "ok: {}");
    auto first = stored();
    ASSERT_TRUE(first);
    // Planning lanes have no receipt chain, so there is no receipt lane id to store.
    EXPECT_EQ(first->receiptLaneId, std::nullopt);
    EXPECT_FALSE(first->settleIncomplete);
    std::size_t writes = records.writes();
    // Moves the time on so that a rewritten record would carry another recording time and differ
    // from `first`, in addition to raising the write count.
    clock.advance_millis(5000);
    EXPECT_EQ(record(resolve()), "ok: {}");
    EXPECT_EQ(records.writes(), writes);
    EXPECT_EQ(stored(), first);
    // The first reader's connection was dropped.
    EXPECT_TRUE(daemon.wait_until([](const auto& c) { return c.size() >= 2 && c[0].ended && !c[1].ended; }, 10s));
    // Another purpose for the same session: the lane exists, and nothing is opened.
    admit(binding());
    script_recording(agent_json(world.worktree().native()));
    EXPECT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "error: local_execution_lane_exists");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(stored(), first);
}

TEST_F(Lanes, AnExecutionLaneThatCannotBeRecordedIsTakenBackAndThePlanRecordsNextTime) {
    admit(binding());
    // Fills the lane list for this account and device with 128 lanes, the most it takes, so the
    // recording below fails at the very step that stores the lane, after the execution has been
    // opened.
    for (int i = 0; i < 128; ++i) {
        auto r = new_lane_record("acct-1", "device-1", "other-" + std::to_string(i), handle,
                                 HostSessionPurpose::ProductPlanning, "/w", "claude", std::nullopt, clock);
        ASSERT_TRUE(save_lane_record(real, r)) << i;
    }
    script_recording(agent_json(world.worktree().native()));
    std::string resolution = resolve("workspace_execution");
    EXPECT_EQ(record(resolution, "ses-1", "workspace_execution"), "error: custody_invalid_record");
    // These checks go through the things an opening creates: the receipt chain, the stored active
    // lane, the workspace lifecycle, the active lane in memory and the reader. One left behind
    // would block or distort the next attempt.
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(le::load_active_lane_receipt(real, "acct-1", "device-1")->has_value());
    EXPECT_FALSE(le::load_workspace_lifecycle(real, "acct-1", "device-1", handle, "pws-1")->has_value());
    EXPECT_FALSE(with_state([](broker::BrokerRuntimeState& s) { return s.activeExecutionLane.has_value(); }));
    EXPECT_FALSE(has_reader());
    EXPECT_EQ(submissions, 0);

    // Removing one lane leaves 127, which makes room for exactly the one recorded next.
    ASSERT_TRUE(records.remove("account", lane_record_key("acct-1", "device-1", "other-0")));
    EXPECT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    auto lane = stored();
    ASSERT_TRUE(lane && lane->receiptLaneId);
    auto chain = pending();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].kind, le::LocalExecutionKind::Started);
    // The chain starts at zero with no predecessor, so the attempt that was taken back has left no
    // trace in the numbering.
    EXPECT_EQ(chain[0].sequence, 0u);
    EXPECT_EQ(chain[0].predecessorReceiptId, std::nullopt);
    EXPECT_EQ(chain[0].evidenceDigest, std::string(le::kEmptyEvidenceDigest));
    EXPECT_EQ(chain[0].laneId, *lane->receiptLaneId);
    EXPECT_EQ(submissions, 1);

    // While it is active: a second execution resolution, and a planning one.
    EXPECT_EQ(resolve_text("workspace_execution"), "error: local_execution_lane_exists");
    EXPECT_EQ(resolve_text("product_planning"), "error: local_session_tirzo_identity_unavailable");
}

TEST_F(Lanes, AnOpeningThatFailsHalfWayLeavesNothingOfItsLane) {
    admit(binding());
    script_recording(agent_json(world.worktree().native()));
    // The active-lane record and the chain are written, the lifecycle is not.
    records.fail_write(records.writes() + 3);
    EXPECT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"),
              "error: local_execution_custody_unavailable");
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(le::load_workspace_lifecycle(real, "acct-1", "device-1", handle, "pws-1")->has_value());
    EXPECT_FALSE(stored());
    // Just one write was made to fail, so the same steps now succeed, and the single pending
    // receipt shows that nothing of the first attempt was kept.
    EXPECT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    EXPECT_EQ(pending().size(), 1u);
}

// ---- settling and clearing -----------------------------------------------------------------------

TEST_F(Lanes, SettlingAPlanningLane) {
    script_recording(agent_json(world.checkout().native()));
    ASSERT_EQ(record(resolve()), "ok: {}");
    script_agent(agent_json(world.checkout().native()));  // still running
    std::size_t writes = records.writes();
    // A running agent does not make settling an error: it reports that cleanup is incomplete,
    // keeps the lane and marks it, which is the one write counted below.
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":false,"receipt":null})");
    EXPECT_TRUE(stored()->settleIncomplete);
    EXPECT_EQ(records.writes(), writes + 1);
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":false,"receipt":null})");
    EXPECT_EQ(records.writes(), writes + 1);  // written once
    // The mark set by settling appears in the listing as cleanupUnconfirmed.
    EXPECT_EQ(run(lanes_open_command(services(), "main", RepositoryRequest{handle})),
              R"(ok: {"lanes":[{"sessionId":"ses-1","purpose":"product_planning","recordedAt":")" + stored()->recordedAt +
                  R"(","cleanupUnconfirmed":true}]})");

    // Its own worktree: present, then gone.
    fs::path own = world.tmp() / "own-worktree";
    fs::create_directories(own);
    auto r = *stored();
    // The worktree is put directly into the stored record, and the commands below then find it
    // there.
    r.ownWorktree = own.native();
    ASSERT_TRUE(save_lane_record(real, r));
    EXPECT_EQ(session_call(worktree_gone_command), R"(ok: {"gone":false})");
    // The agent has now finished, but the lane's own folder is still there, so cleanup stays
    // incomplete. Both conditions have to hold before the lane is removed.
    script_agent(agent_json(world.checkout().native(), "claude", true));
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":false,"receipt":null})");
    fs::remove(own);
    EXPECT_EQ(session_call(worktree_gone_command), R"(ok: {"gone":true})");
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":true,"receipt":null})");
    EXPECT_FALSE(stored());
    EXPECT_FALSE(has_reader());
    EXPECT_EQ(submissions, 0);
    // Null means that there is no such lane, as distinct from false for a folder still present and
    // true for one that has gone.
    EXPECT_EQ(session_call(worktree_gone_command), R"(ok: {"gone":null})");
    EXPECT_EQ(session_call(session_repository_command), R"(ok: {"repositoryHandleId":null})");
    EXPECT_EQ(settle(), "error: local_execution_lane_missing");
}

TEST_F(Lanes, SettlingAnExecutionLaneAfterARestartGivesCancelledWithTheEmptyDigest) {
    admit(binding());
    // The script holds a turn that starts, produces an item and completes. With the reader still
    // in place this would be evidence to report; the test is about losing it.
    script_recording(agent_json(world.worktree().native()), {lane::stream_frame(lane::turn("turn_started", "ses-1", "t1")),
                                                             lane::stream_frame(lane::item("ses-1", "t1", R"({"a":1})")),
                                                             lane::stream_frame(lane::turn("turn_completed", "ses-1", "t1"))});
    ASSERT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    (void)lanes->remove_reader("ses-1");  // as after a restart: no reader, no timeline
    script_agent(agent_json(world.worktree().native(), "claude", true));
    // Without a timeline nothing shows how the work ended, so the receipt says cancelled and
    // carries the digest of empty evidence, while cleanup still counts as complete.
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":true,"receipt":"cancelled"})");
    auto chain = pending();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].kind, le::LocalExecutionKind::Cancelled);
    EXPECT_EQ(chain[1].sequence, 1u);
    EXPECT_TRUE(chain[1].cleanupComplete);
    // The closing receipt names the opening one as its predecessor, and its sequence goes from 0
    // to 1, which is what links the chain.
    EXPECT_EQ(chain[1].predecessorReceiptId, chain[0].receiptId);
    EXPECT_EQ(chain[1].evidenceDigest, std::string(le::kEmptyEvidenceDigest));
    EXPECT_EQ(submissions, 2);
}

TEST_F(Lanes, ALongTurnIdKeepsTheLaneAndAFailedRemovalIsFinishedByTheNextSettle) {
    admit(binding());
    // A turn id of 257 characters is taken in while recording and is refused only when settling
    // turns the timeline into evidence.
    const std::string turn(257, 't');
    script_recording(agent_json(world.worktree().native()), {lane::stream_frame(lane::turn("turn_started", "ses-1", turn)),
                                                             lane::stream_frame(lane::item("ses-1", turn, R"({"a":1})")),
                                                             lane::stream_frame(lane::turn("turn_failed", "ses-1", turn))});
    ASSERT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    script_agent(agent_json(world.worktree().native(), "claude", true));
    // The evidence is checked before anything is changed, so the lane, its reader, the active lane
    // and the chain of one receipt are as they were.
    EXPECT_EQ(settle(), "error: local_execution_evidence_invalid");
    EXPECT_TRUE(stored());
    EXPECT_TRUE(has_reader());
    EXPECT_TRUE(with_state([](broker::BrokerRuntimeState& s) { return s.activeExecutionLane.has_value(); }));
    EXPECT_EQ(pending().size(), 1u);

    // Now the turn is short enough, but the record's removal fails once.
    (void)lanes->remove_reader("ses-1");
    records.fail_write(records.writes() + 4);  // chain, lifecycle, active-lane record, then the removal
    // The store's own text, which the front end reads as the channel's failure.
    EXPECT_EQ(settle(), "error: fail_closed:broker_channel_unavailable");
    // The removal was the last step, so the execution is already closed in memory and only the
    // lane record remains for the next settle.
    EXPECT_FALSE(with_state([](broker::BrokerRuntimeState& s) { return s.activeExecutionLane.has_value(); }));
    EXPECT_TRUE(stored());
    // The receipt is null this time because the chain was closed by the settle before; writing
    // another would end the same lane twice. The chain therefore stays at two.
    EXPECT_EQ(settle(), R"(ok: {"cleanupComplete":true,"receipt":null})");
    EXPECT_FALSE(stored());
    EXPECT_EQ(pending().size(), 2u);
}

TEST_F(Lanes, ClearingTable) {
    admit(binding());
    script_recording(agent_json(world.worktree().native()));
    ASSERT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    script_agent(agent_json(world.worktree().native()));
    // Clearing refuses while the agent is still running and changes nothing, unlike settling,
    // which answers with an incomplete cleanup and marks the lane.
    EXPECT_EQ(session_call(clear_lane_command), "error: local_session_tirzo_lane_still_running");
    EXPECT_TRUE(stored());
    EXPECT_TRUE(has_reader());
    script_agent(agent_json(world.worktree().native(), "claude", false, "closed"));
    EXPECT_EQ(session_call(clear_lane_command), R"(ok: {"receipt":"cancelled"})");
    EXPECT_FALSE(stored());
    EXPECT_FALSE(has_reader());
    auto chain = pending();
    ASSERT_EQ(chain.size(), 2u);
    // Clearing does not confirm the cleanup, so its receipt says so; settling the same kind of
    // lane gives a cancelled receipt with this flag true.
    EXPECT_FALSE(chain[1].cleanupComplete);
    EXPECT_EQ(chain[1].kind, le::LocalExecutionKind::Cancelled);
    EXPECT_EQ(session_call(clear_lane_command), "error: local_execution_lane_missing");  // twice

    // Without a daemon a planning lane is cleared: no receipt, no submission.
    int before = submissions;
    script_recording(agent_json(world.checkout().native()), {}, R"(["ses-2"])");
    ASSERT_EQ(record(resolve(), "ses-2"), "ok: {}");
    // With no daemon there is nobody to say that the agent is still running, and the lane can
    // still be cleared.
    daemon_running = false;
    EXPECT_EQ(session_call(clear_lane_command, "ses-2"), R"(ok: {"receipt":null})");
    EXPECT_EQ(submissions, before);
    EXPECT_EQ(session_call(clear_lane_command, std::string(129, 'a')), "error: local_session_tirzo_request_invalid");
    with_state([](broker::BrokerRuntimeState& s) { s.repositorySetupContext.reset(); return 0; });
    // The lane has gone as well, yet the answer is about the missing identity, so the identity is
    // checked before the lane is looked up.
    EXPECT_EQ(session_call(clear_lane_command, "ses-2"), "error: local_session_tirzo_identity_unavailable");
}

TEST_F(Lanes, TwoOverlappingSettlesFinishALaneOnce) {
    admit(binding());
    script_recording(agent_json(world.worktree().native()));
    ASSERT_EQ(record(resolve("workspace_execution"), "ses-1", "workspace_execution"), "ok: {}");
    script_agent(agent_json(world.worktree().native(), "claude", true));
    // The async policy gives each settle a thread of its own. Left to the default, the calls might
    // be deferred and run one after the other in get().
    auto a = std::async(std::launch::async, [&] { return settle(); });
    auto b = std::async(std::launch::async, [&] { return settle(); });
    std::vector<std::string> outs = {a.get(), b.get()};
    // Either thread may win, so the results are sorted: "error" comes before "ok", which puts the
    // loser first however the race went.
    std::sort(outs.begin(), outs.end());
    EXPECT_EQ(outs[0], "error: local_execution_lane_missing");
    EXPECT_EQ(outs[1], R"(ok: {"cleanupComplete":true,"receipt":"cancelled"})");
    // The opening receipt and one closing receipt. A third would mean that both settles had closed
    // the lane.
    EXPECT_EQ(pending().size(), 2u);
}

TEST_F(Lanes, EightPlanningLanesRecordedAndSettledAtOnceKeepTheirOwnReaders) {
    std::string ids = "[";
    // Gives ["s0","s1",...,"s7"], which has the daemon confirm all eight sessions to each
    // subscriber, since the order of the connections is not known in advance.
    for (int i = 0; i < 8; ++i) ids += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    ids += "]";
    std::vector<std::string> resolutions;
    // Eight resolutions fit within the sixteen pending places, so none is evicted before its
    // thread uses it.
    for (int i = 0; i < 8; ++i) resolutions.push_back(resolve());
    script_recording(agent_json(world.checkout().native()), {}, ids);
    std::vector<std::future<std::string>> recorded;
    for (int i = 0; i < 8; ++i)
        recorded.push_back(std::async(std::launch::async, [&, i] { return record(resolutions[i], "s" + std::to_string(i)); }));
    for (auto& f : recorded) EXPECT_EQ(f.get(), "ok: {}");
    {
        // The lock is held only within this block. Settling removes readers, so keeping it any
        // longer would block the threads started below.
        auto readers = lanes->lock_readers();
        ASSERT_EQ(readers->size(), 8u);
        // The recordings overlapped, so this checks that each timeline was built for the session
        // it is filed under and not for a neighbour's.
        for (const auto& [session, entry] : *readers) EXPECT_EQ(lock_timeline(*entry.timeline)->timeline.agent_id, session);
    }
    script_agent(agent_json(world.checkout().native(), "claude", true));
    std::vector<std::future<std::string>> settled;
    // The index is captured by value because the loop changes it while the threads are running.
    for (int i = 0; i < 8; ++i) settled.push_back(std::async(std::launch::async, [&, i] { return settle("s" + std::to_string(i)); }));
    for (auto& f : settled) EXPECT_EQ(f.get(), R"(ok: {"cleanupComplete":true,"receipt":null})");
    EXPECT_TRUE(lanes->lock_readers()->empty());
    EXPECT_EQ(run(lanes_open_command(services(), "main", RepositoryRequest{handle})), R"(ok: {"lanes":[]})");
}

// ---- refused receipts ----------------------------------------------------------------------------

le::RefusedReceipt refusal(const std::string& repository, int n) {
    // Puts `n` into the receipt id, lane id, plan id and reason code, so a test can tell from the
    // output which receipt it is looking at.
    le::RefusedReceipt r;
    auto id = [n](std::string_view prefix) {
        std::string hex = std::to_string(n);
        // Pads the number with zeros to 32 digits, so 3 becomes 31 zeros and a 3 after the prefix.
        // The digits are decimal, which are valid hexadecimal digits as well.
        return std::string(prefix) + std::string(32 - hex.size(), '0') + hex;
    };
    r.envelope.receipt.receiptId = id("lrx_");
    r.envelope.receipt.laneId = id("lln_");
    // Filled by position, so a field added to or moved within the binding would shift these
    // values. The repository is the one that the listing filters by.
    r.envelope.receipt.binding = {1, "acct-1", "device-1", "plan-" + std::to_string(n), "rev-1", "pws-1", "conn-1",
                                  repository, "conv-1", "rel-1", "sha256:" + std::string(64, 'b')};
    r.envelope.receipt.kind = le::LocalExecutionKind::Started;
    r.envelope.receipt.occurredAt = 1'700'000'000'000;
    r.envelope.receipt.evidenceDigest = std::string(le::kEmptyEvidenceDigest);
    r.reasonCode = "refused_" + std::to_string(n);
    r.safeMessage = "no";
    r.refusedAt = "2026-12-17T07:00:00.000Z";
    return r;
}

TEST_F(Lanes, RefusedReceipts) {
    auto list = [&](const std::string& repository) {
        return run(receipts_refused_command(services(), "main", RepositoryRequest{repository}));
    };
    // With nothing stored yet the answer is an empty list and not an error.
    EXPECT_EQ(list("repo-A"), R"(ok: {"receipts":[]})");
    // The three are saved as one list for this account and device, with repo-B in the middle, so
    // the listing has to filter and still keep the stored order.
    ASSERT_TRUE(le::save_refused_receipts(real, "acct-1", "device-1",
                                          {refusal("repo-A", 1), refusal("repo-B", 2), refusal("repo-A", 3)}));
    std::string a = list("repo-A");
    EXPECT_NE(a.find("lrx_00000000000000000000000000000001"), std::string::npos) << a;
    EXPECT_NE(a.find("lrx_00000000000000000000000000000003"), std::string::npos) << a;
    EXPECT_LT(a.find("lrx_00000000000000000000000000000001"), a.find("lrx_00000000000000000000000000000003"));
    EXPECT_EQ(a.find("lrx_00000000000000000000000000000002"), std::string::npos);
    // Checks neighbouring members as one piece of text, which fixes their order as well as their
    // values.
    EXPECT_NE(a.find(R"("planId":"plan-1","kind":"started","reasonCode":"refused_1")"), std::string::npos) << a;
    EXPECT_EQ(list("repo-C"), R"(ok: {"receipts":[]})");
    // A repository id of 128 characters is well formed but unknown and gives an empty list; one
    // more character, or a blank inside, makes the request invalid.
    EXPECT_EQ(list(std::string(128, 'r')), R"(ok: {"receipts":[]})");
    EXPECT_EQ(list(std::string(129, 'r')), "error: local_session_tirzo_request_invalid");
    EXPECT_EQ(list("a b"), "error: local_session_tirzo_request_invalid");

    auto clear = [&](const std::string& id) {
        return run(receipt_refused_clear_command(services(), "main", ReceiptRequest{id}));
    };
    std::size_t writes = records.writes();
    // Clearing a receipt that is not listed succeeds without a write, so repeating a clear does no
    // harm.
    EXPECT_EQ(clear("lrx_0000000000000000000000000000000f"), "ok: {}");  // not in the list
    EXPECT_EQ(records.writes(), writes);
    // The same id with a capital F is refused for its form, before it is looked for in the list.
    EXPECT_EQ(clear("lrx_0000000000000000000000000000000F"), "error: local_execution_receipt_invalid");
    EXPECT_EQ(clear("lrx_00000000000000000000000000000001"), "ok: {}");
    EXPECT_EQ(clear("lrx_00000000000000000000000000000002"), "ok: {}");
    EXPECT_EQ(clear("lrx_00000000000000000000000000000003"), "ok: {}");
    // Clearing the last receipt removes the record itself and does not leave an empty list stored.
    EXPECT_EQ(records.read("account", *le::refused_receipts_key("acct-1", "device-1")).error(),
              storage::LocalStoreError::RecordNotFound);
    EXPECT_EQ(list("repo-A"), R"(ok: {"receipts":[]})");
    with_state([](broker::BrokerRuntimeState& s) { s.repositorySetupContext.reset(); return 0; });
    // The id is malformed too, but the missing identity is reported, so the identity is checked
    // first.
    EXPECT_EQ(clear("bad"), "error: local_session_tirzo_identity_unavailable");
}

}  // namespace
