// The user's defect-resolution commands with real git, the real catalog and record store
// and the loopback control plane: preparation and its request checks, the frame's steps,
// status and find, checkout changes, removal, keep and diff.
#include <gtest/gtest.h>

#include <thread>

#include "defect_resolution/command_fixture.hpp"
#include "zorva/base/json.hpp"
#include "zorva/defect_resolution/frame.hpp"
#include "zorva/defect_resolution/guard.hpp"
#include "support/daemon_home.hpp"

namespace {

using namespace defect_test;
using base::json::Value;

// Counts the entries of the porcelain listing. The first starts the text and the others follow a
// newline, so "worktree " inside a path is not counted. A checkout with one linked worktree has 2
// entries and gives 1.
std::size_t worktrees_of(const CommandWorld& w) {
    std::string list = w.git(w.world().checkout(), {"worktree", "list", "--porcelain"});
    std::size_t n = 0;
    for (std::size_t at = list.find("worktree "); at != std::string::npos; at = list.find("\nworktree ", at + 1)) ++n;
    return n - 1;  // the checkout itself
}

// ---- preparation ----------------------------------------------------------------------------

TEST(DefectPrepare, TwiceIsTheSameResolutionWithTheSecondDefects) {
    CommandWorld w;
    auto first = json_of(w.prepare(w.request()));
    // Project, handle and group stay the same and so does the id made from them; the defects and
    // the review take no part in it.
    auto again = w.request();
    again.defectIds = {"d-9"};
    again.reviewId = "job_" + std::string(32, 'a');
    auto second = json_of(w.prepare(again));
    EXPECT_EQ(base::json::write(first), base::json::write(second));
    const std::string id = w.id_of(1);
    EXPECT_EQ(first.find("resolutionId")->as_string(), id);
    EXPECT_EQ(first.find("worktree")->find("worktreeId")->as_string(), id);
    // The 5 characters of "dres_" are skipped and the next 12 digits name the branch.
    EXPECT_EQ(first.find("worktree")->find("branch")->as_string(), "vorlan/fix-" + id.substr(5, 12));
    EXPECT_EQ(first.find("worktree")->find("baseCommit")->as_string(), w.world().base_commit());
    EXPECT_EQ(worktrees_of(w), 1u);
    auto record = w.stored(id);
    ASSERT_TRUE(record);
    // The second request's defects replace the first's; d-1 and d-2 are not kept beside d-9.
    EXPECT_EQ(record->defectIds, std::vector<std::string>{"d-9"});
    EXPECT_EQ(record->reviewId, again.reviewId);
    EXPECT_EQ(w.git(record->worktreePath, {"symbolic-ref", "--short", "HEAD"}), record->branch);

    // Another project is another resolution with a worktree of its own.
    auto other = json_of(w.prepare(w.request(1, "proj-2")));
    // The project is part of the id, so the same group in another project shares neither record
    // nor worktree.
    EXPECT_NE(other.find("resolutionId")->as_string(), id);
    EXPECT_EQ(worktrees_of(w), 2u);
}

TEST(DefectPrepare, AWorktreeDeletedByHandNeedsRepairAndLeavesTheRecord) {
    CommandWorld w;
    auto record = w.prepared();
    auto before = w.stored_bytes(record.resolutionId);
    // Only the folder goes; git's own entry for the worktree and the stored record remain, and the
    // preparation reports this instead of making a new worktree over them.
    fs::remove_all(record.worktreePath);
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_worktree_repair_required");
    auto after = w.stored_bytes(record.resolutionId);
    ASSERT_TRUE(before && after);
    // Comparing both the ciphertext and the revision shows that the refused preparation did not
    // write the record again.
    EXPECT_EQ(before->ciphertextBase64, after->ciphertextBase64);
    EXPECT_EQ(before->revision, after->revision);
}

TEST(DefectPrepare, ContextAndSessionFailuresLeaveNothing) {
    CommandWorld w;
    // The handle's mapping is the context's before the device is compared.
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-2"});
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_checkout_unavailable");
    w.set_context(std::nullopt);
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_context_unavailable");
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-1"});
    // The context is whole again here and the session is what disagrees: the two must name the
    // same device.
    w.session->device_id = "device-2";  // signed in on another device than the context's
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_context_unavailable");
    EXPECT_FALSE(w.stored(w.id_of(1)));
    EXPECT_EQ(worktrees_of(w), 0u);
    // The context goes while the binding is asked for: the lookup after it still refuses.
    w.session->device_id = "device-1";
    // The hook runs while the server handles the binding request, after the command has already
    // seen a context, so this reaches the second lookup and not the first.
    w.cp.on_request("POST", support::kCheckoutResolveRoute, [&](const support::FakeRequest&) { w.set_context(std::nullopt); });
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_context_unavailable");
    // Without taking the hook away, the next binding request would clear the context set below.
    w.cp.on_request("POST", support::kCheckoutResolveRoute, nullptr);
    EXPECT_EQ(worktrees_of(w), 0u);
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-1"});
    w.session.reset();
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_sign_in_required");
    w.session = local_execution::SessionView{base::SecureString("tok-1"), "device-1", "acct-1", w.server.origin()};
    // The user is signed in and the context is valid; only the server's answer about the project
    // now refuses.
    w.cp.checkout_bindings(false);
    EXPECT_EQ(w.prepare(w.request()).error(), "defect_resolution_project_unbound");
    auto bad = w.request();
    // Upper-case digits make the group id invalid, and the session is removed as well: with both
    // wrong, the answer shows which check comes first.
    bad.groupId = "grp_" + std::string(32, 'A');
    w.session.reset();
    EXPECT_EQ(w.prepare(bad).error(), "defect_resolution_invalid_request");  // before the session
    EXPECT_EQ(worktrees_of(w), 0u);
}

TEST(DefectPrepare, RequestTable) {
    CommandWorld w;
    w.session.reset();  // a valid request answers sign_in_required, an invalid one invalid_request
    // The ids differ, d-0, d-1 and so on, so the 200 and 201 rows test the count and not the rule
    // against equal ids.
    auto ids = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("d-" + std::to_string(i));
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(dr::PrepareRequest&)> change;
        bool valid;
    };
    // Several limits come as a pair of rows, the last accepted and the first refused length, such
    // as 39 and 40 characters for an owner. A dot is refused in project and defect ids but
    // accepted within a repository name, unless the name is just "." or "..".
    const std::vector<Case> cases = {
        {"project 128", [](auto& r) { r.projectId = std::string(128, 'p'); }, true},
        {"project 129", [](auto& r) { r.projectId = std::string(129, 'p'); }, false},
        {"project dot", [](auto& r) { r.projectId = "p.1"; }, false},
        {"handle 256", [](auto& r) { r.repositoryHandleId = std::string(256, 'h'); }, true},
        {"handle 257", [](auto& r) { r.repositoryHandleId = std::string(257, 'h'); }, false},
        {"200 defects", [&](auto& r) { r.defectIds = ids(200); }, true},
        {"201 defects", [&](auto& r) { r.defectIds = ids(201); }, false},
        {"no defects", [](auto& r) { r.defectIds = {}; }, false},
        {"65-byte defect", [](auto& r) { r.defectIds = {std::string(65, 'd')}; }, false},
        {"defect dot", [](auto& r) { r.defectIds = {"d.1"}; }, false},
        {"equal defects", [](auto& r) { r.defectIds = {"d-1", "d-1"}; }, false},
        {"group 31", [](auto& r) { r.groupId = "grp_" + std::string(31, '0'); }, false},
        {"group 33", [](auto& r) { r.groupId = "grp_" + std::string(33, '0'); }, false},
        {"group upper", [](auto& r) { r.groupId = "grp_" + std::string(32, 'F'); }, false},
        {"owner 39", [](auto& r) { r.repositoryFullName = std::string(39, 'o') + "/w"; }, true},
        {"owner 40", [](auto& r) { r.repositoryFullName = std::string(40, 'o') + "/w"; }, false},
        {"name 100", [](auto& r) { r.repositoryFullName = "o/" + std::string(100, 'n'); }, true},
        {"name 101", [](auto& r) { r.repositoryFullName = "o/" + std::string(101, 'n'); }, false},
        {"name dot", [](auto& r) { r.repositoryFullName = "o/."; }, false},
        {"name dot dot", [](auto& r) { r.repositoryFullName = "o/.."; }, false},
        {"two slashes", [](auto& r) { r.repositoryFullName = "o/n/x"; }, false},
        {"hyphen, dot, underscore", [](auto& r) { r.repositoryFullName = "my-org/w.x_y"; }, true},
        {"review empty", [](auto& r) { r.reviewId = ""; }, false},
        {"review none", [](auto& r) { r.reviewId.reset(); }, true},
        {"review job", [](auto& r) { r.reviewId = "job_" + std::string(32, 'e'); }, true},
    };
    for (const Case& c : cases) {
        auto r = w.request();
        c.change(r);
        EXPECT_EQ(w.prepare(r).error(),
                  c.valid ? "defect_resolution_sign_in_required" : "defect_resolution_invalid_request")
            << c.what;
    }
}

TEST(DefectPrepare, DerivedNames) {
    const std::string id = "dres_0123456789abcdef0123456789abcdef";
    // The branch takes the first 12 digits of the id, the slug all 32 and the label the first 8 of
    // the group's, so only the slug carries the whole id.
    EXPECT_EQ(dr::resolution_branch(id), "vorlan/fix-0123456789ab");
    EXPECT_EQ(dr::resolution_slug(id), "fix-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(dr::resolution_worktree_label("grp_89abcdef" + std::string(24, '0')), "Fix 89abcdef");
}

// ---- the frame ------------------------------------------------------------------------------

TEST(DefectFrame, AThrowingStepPoisonsEveryLaterStep) {
    CommandWorld w;
    auto thrown = w.run(dr::run_broker_step<int>(w.runtime, w.context().source, [](broker::BrokerStateGuard&) -> dr::StepResult<int> {
        // The exception leaves the body while the step holds the state's guard. The frame turns it
        // into an error for this caller, and the state counts as poisoned from then on.
        throw std::runtime_error("step failed");
    }));
    EXPECT_EQ(thrown.error(), "broker_command_unavailable");
    auto later = w.run(dr::run_broker_step<int>(w.runtime, w.context().source,
                                                [](broker::BrokerStateGuard&) -> dr::StepResult<int> { return 1; }));
    EXPECT_EQ(later.error(), "broker_state_poisoned");
    // A raw step ignores the in-use mark, but not the poisoning.
    auto raw = w.run(dr::run_broker_step<int>(
        w.runtime, w.context().source, [](broker::BrokerStateGuard&) -> dr::StepResult<int> { return 1; },
        dr::LockMark::raw));
    EXPECT_EQ(raw.error(), "broker_state_poisoned");
    EXPECT_EQ(w.prepare(w.request()).error(), "broker_state_poisoned");
}

TEST(DefectFrame, AStoreInUseRefusesMarkedStepsButNotRawOnes) {
    CommandWorld w;
    auto record = w.prepared();
    {
        // The guard is released at the end of this block, before the commands below need the lock.
        auto guard = w.broker.state->lock();
        (*guard)->localStore->in_use_marker().store(true);
    }
    // The diff goes through a marked step, which refuses a store already in use.
    EXPECT_EQ(w.run(dr::diff_defect_resolution(w.context(), record.resolutionId)).error(),
              "fail_closed:encrypted_local_store_unavailable");
    // Saving a change and loading for a request are raw steps, so they go on in spite of the mark.
    auto saved = w.run(dr::save_defect_resolution_change(w.runtime, w.context().source, record.resolutionId,
                                                        dr::approve_corrected_test("d-1")));
    ASSERT_TRUE(saved) << saved.error();
    auto requested = w.run(dr::load_resolution_for_request(w.runtime, w.context().source, record.resolutionId));
    ASSERT_TRUE(requested) << requested.error();
    // Finding the approval shows that the save reached the store and did not just report success.
    EXPECT_EQ(requested->record.correctedTestsApproved, std::set<std::string>{"d-1"});
    EXPECT_TRUE((*w.broker.state->lock())->localStore->in_use_marker().load());  // a raw step leaves the mark
}

TEST(DefectFrame, SavesOfChangesMadeApartKeepBothInEitherOrder) {
    for (bool approval_first : {true, false}) {
        CommandWorld w;
        auto record = w.prepared();
        // Both changes are made before either save. Each alters its own part of the record as it
        // is when saved, so the later save does not put an older copy over the earlier one.
        auto approve = dr::approve_corrected_test("d-2");
        auto red = dr::record_red_tests("d-1", {{"tests/a_test.py", std::string(64, 'a')}});
        auto save = [&](dr::RecordChange change) {
            auto saved = w.run(dr::save_defect_resolution_change(w.runtime, w.context().source, record.resolutionId,
                                                                std::move(change)));
            ASSERT_TRUE(saved) << saved.error();
        };
        if (approval_first) {
            save(approve);
            save(red);
        } else {
            save(red);
            save(approve);
        }
        auto stored = w.stored(record.resolutionId);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->correctedTestsApproved, std::set<std::string>{"d-2"}) << approval_first;
        EXPECT_EQ(stored->redTests.size(), 1u) << approval_first;
        EXPECT_EQ(stored->worktreePath, record.worktreePath);
    }
}

TEST(DefectFrame, ASaveAfterTheRecordWasRemovedDoesNotBringItBack) {
    CommandWorld w;
    auto record = w.prepared();
    // Removed directly from the store, as if a removal had finished between making a change and
    // saving it.
    ASSERT_TRUE(w.records.remove(dr::kStoreNamespace, dr::defect_resolution_key(record.resolutionId)));
    auto saved = w.run(dr::save_defect_resolution_change(w.runtime, w.context().source, record.resolutionId,
                                                        dr::add_left_out({dr::LeftOutKind::link_out})));
    // A change needs a record to apply to: the save fails and does not create one.
    EXPECT_EQ(saved.error(), "defect_resolution_not_found");
    EXPECT_FALSE(w.stored(record.resolutionId));
}

// ---- the guard ------------------------------------------------------------------------------

TEST(DefectGuard, WindowIdsOwnersAndTheDaemon) {
    EXPECT_EQ(dr::require_agent_window("billing").error(), "local_session_tirzo_not_allowed");
    EXPECT_EQ(dr::require_agent_window("Main").error(), "local_session_tirzo_not_allowed");
    EXPECT_TRUE(dr::require_agent_window("main"));

    CommandWorld w;
    auto record = w.prepared();
    // A valid id is "dres_" and 32 lower-case hex digits, 37 characters: these are one too long,
    // one too short, one with an upper-case prefix and one with upper-case digits.
    for (std::string bad : {record.resolutionId + "0", record.resolutionId.substr(0, 36),
                            "DRES_" + record.resolutionId.substr(5), "dres_" + std::string(32, 'A')}) {
        const int fetches = w.state_fetches;
        EXPECT_EQ(w.run(dr::load_resolution_for_request(w.runtime, w.context().source, bad)).error(),
                  "defect_resolution_not_found");
        EXPECT_EQ(w.state_fetches, fetches) << bad;  // no step started
    }
    auto found = w.run(dr::load_resolution_for_request(w.runtime, w.context().source, record.resolutionId));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->deviceRef, "device-1");

    auto daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();
    // The registry is still empty, so the repository is known but nothing runs for it.
    EXPECT_EQ(w.run(dr::resolution_exchange_base(w.runtime, w.context().source, daemons, record)).error(),
              "local_session_tirzo_daemon_not_running");

    support::DaemonHome daemon(record.resolutionId);
    // The daemon is registered for the user's checkout, not for the resolution's worktree.
    daemon.register_in(*daemons, fs::canonical(w.world().checkout()));
    auto home = w.run(dr::resolution_exchange_base(w.runtime, w.context().source, daemons, record));
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, daemon.home());

    // For another account the record answers as if it did not exist, so the reply does not tell
    // that it does.
    w.set_context(broker::RepositorySetupContext{"acct-2", "device-1"});
    EXPECT_EQ(w.run(dr::load_resolution_for_request(w.runtime, w.context().source, record.resolutionId)).error(),
              "defect_resolution_not_found");
    // The daemon is still registered, so the refusal comes from the repository, which this account
    // never mapped.
    EXPECT_EQ(w.run(dr::resolution_exchange_base(w.runtime, w.context().source, daemons, record)).error(),
              "local_session_tirzo_repository_unavailable");
    // Without any context the record's owner cannot be judged, and the answer says so instead of
    // not found.
    w.set_context(std::nullopt);
    EXPECT_EQ(w.run(dr::load_resolution_for_request(w.runtime, w.context().source, record.resolutionId)).error(),
              "defect_resolution_context_unavailable");
}

}  // namespace
