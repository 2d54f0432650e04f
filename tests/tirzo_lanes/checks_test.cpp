// The lane checks: the admitted binding of a repository, the started receipt, outcome
// words and terminal reports, and the lanes listing's selection.
#include <gtest/gtest.h>

#include "local_execution/fixture.hpp"
#include "zorva/tirzo_lanes/checks.hpp"

namespace {
using namespace tirzo_lanes;
using le_test::binding;
using E = local_execution::LocalExecutionError;

// The defaults give the account and repository that most lookups below ask for; the device stays
// as the shared fixture sets it.
ExecutionBinding for_plan(std::string plan, std::string account = "acct-1", std::string repo = "repo-1") {
    ExecutionBinding b = binding(std::move(account));
    b.planId = std::move(plan);
    b.repositoryHandleId = std::move(repo);
    return b;
}

TEST(FindExecutionBinding, Table) {
    const std::map<std::string, ExecutionBinding> none;
    // Three bindings, but only plan-1 has both acct-1 and repo-1. The others differ in one field
    // each, so a lookup that ignored the account or the repository would find too many.
    const std::map<std::string, ExecutionBinding> one = {{"plan-1", for_plan("plan-1")}, {"plan-2", for_plan("plan-2", "acct-2")},
                                                         {"plan-3", for_plan("plan-3", "acct-1", "repo-2")}};
    // Plan-0 fits the same lookup as plan-1. Two fits are an AdmissionMismatch; neither is picked.
    std::map<std::string, ExecutionBinding> two = one;
    two["plan-0"] = for_plan("plan-0");
    using R = Outcome<std::optional<ExecutionBinding>>;
    // There are three kinds of result: a binding, success with no binding, and an error. The
    // identifiers are checked even when there are no bindings to search, so a space, a slash or
    // 129 characters is an error with an empty map, while 128 characters is merely not found.
    // Matching is case-sensitive, so ACCT-1 finds nothing.
    struct Case {
        const std::map<std::string, ExecutionBinding>* bindings;
        std::string account, device, repo;
        R expected;
    } cases[] = {
        {&none, "acct-1", "dev-1", "repo-1", R(std::nullopt)},
        {&one, "acct-1", "dev-1", "repo-1", R(std::optional(for_plan("plan-1")))},
        {&one, "acct-1", "dev-1", "repo-9", R(std::nullopt)},
        {&one, "acct-1", "dev-2", "repo-1", R(std::nullopt)},
        {&one, "ACCT-1", "dev-1", "repo-1", R(std::nullopt)},
        {&two, "acct-1", "dev-1", "repo-1", R(local_execution::fail(E::AdmissionMismatch))},
        {&one, "", "dev-1", "repo-1", R(local_execution::fail(E::AdmissionMismatch))},
        {&none, "acct 1", "dev-1", "repo-1", R(local_execution::fail(E::AdmissionMismatch))},
        {&none, "acct-1", std::string(129, 'd'), "repo-1", R(local_execution::fail(E::AdmissionMismatch))},
        {&none, "acct-1", "dev-1", "repo/1", R(local_execution::fail(E::AdmissionMismatch))},
        {&one, "acct-1", "dev-1", std::string(128, 'r'), R(std::nullopt)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_execution_binding(*c.bindings, c.account, c.device, c.repo), c.expected) << c.account << " " << c.repo;
}

TEST(NewStartedReceipt, BuiltAndChecked) {
    auto receipt = new_started_receipt(binding(), le_test::id("lln_", 1), le_test::id("lrx_", 2), 1'700'000'000'123);
    ASSERT_TRUE(receipt);
    ExecutionReceipt expected = le_test::started(1, 2);
    // The fixture's receipt has its own time, so that field is set to the one passed in before the
    // two are compared whole.
    expected.occurredAt = 1'700'000'000'123;
    EXPECT_EQ(*receipt, expected);
    // One identifier is wrong at a time: first a lane id that is too short, then a second id that
    // carries the lln_ prefix where lrx_ is needed.
    EXPECT_EQ(new_started_receipt(binding(), "lln_x", le_test::id("lrx_", 2), 0), local_execution::fail(E::ReceiptInvalid));
    EXPECT_EQ(new_started_receipt(binding(), le_test::id("lln_", 1), le_test::id("lln_", 2), 0),
              local_execution::fail(E::ReceiptInvalid));
    ExecutionBinding bad = binding();
    bad.accountId = "";
    // The binding is checked too, so a bad account fails even with good identifiers. Only the
    // failure is asserted here, not which error it is.
    EXPECT_FALSE(new_started_receipt(bad, le_test::id("lln_", 1), le_test::id("lrx_", 2), 0));
}

TEST(Outcome, WordsAndReports) {
    EXPECT_EQ(parse_execution_outcome("completed"), LocalExecutionKind::Completed);
    EXPECT_EQ(parse_execution_outcome("failed"), LocalExecutionKind::Failed);
    EXPECT_EQ(parse_execution_outcome("cancelled"), LocalExecutionKind::Cancelled);
    // Words must match exactly: no other case, spelling or surrounding whitespace is accepted. The
    // word started is refused as well, because it does not name an end.
    for (std::string_view word : {"started", "", "Completed", "canceled", " failed", "completed\n"})
        EXPECT_EQ(parse_execution_outcome(word), local_execution::fail(E::EvidenceInvalid)) << word;

    const std::string digest = "sha256:" + std::string(64, '0');
    // The turn is measured in bytes and may hold any of them: 256 bytes of \xff and a single NUL
    // pass, while an empty one and 257 bytes do not. The digest must be the lower-case sha256:
    // prefix followed by exactly 64 characters, and upper-case hex is refused.
    struct Case {
        std::string turn, word, digest;
        bool ok;
    } cases[] = {
        {"t", "completed", digest, true},
        {std::string(256, '\xff'), "failed", digest, true},
        {std::string("\0", 1), "cancelled", digest, true},
        {"", "completed", digest, false},
        {std::string(257, 't'), "completed", digest, false},
        {"t", "started", digest, false},
        {"t", "completed", "sha256:" + std::string(64, 'A'), false},
        {"t", "completed", "sha256:" + std::string(63, '0'), false},
        {"t", "completed", "sha256:" + std::string(65, '0'), false},
        {"t", "completed", "SHA256:" + std::string(64, '0'), false},
        {"t", "completed", std::string(64, '0'), false},
    };
    for (const Case& c : cases) {
        auto checked = check_lane_outcome(c.turn, c.word, c.digest);
        // Prints the turn's size rather than its text, which may be unprintable.
        EXPECT_EQ(checked.has_value(), c.ok) << c.turn.size() << " " << c.word << " " << c.digest;
        if (!checked) {
            EXPECT_EQ(checked.error(), E::EvidenceInvalid);
        }
    }
}

TEST(SelectOpenLanes, KeepsTheRepositoryInOrder) {
    auto record = [](std::string session, std::string repo, HostSessionPurpose purpose, bool unsettled) {
        TirzoLaneRecordV1 r;
        r.contract = std::string(kLaneRecordContract);
        r.sessionId = std::move(session);
        r.repositoryHandleId = std::move(repo);
        r.purpose = purpose;
        // Reads the id back from the record, because the parameter has been moved from by now.
        r.recordedAt = "at-" + r.sessionId;
        r.settleIncomplete = unsettled;
        return r;
    };
    // The session ids are deliberately unsorted, so keeping the given order (s3, then s2) differs
    // from sorting by id. Repo-1 with a capital is another repository, which leaves s4 out.
    std::vector<TirzoLaneRecordV1> records = {record("s3", "repo-1", HostSessionPurpose::DefectResolution, true),
                                              record("s1", "repo-2", HostSessionPurpose::ProductPlanning, false),
                                              record("s2", "repo-1", HostSessionPurpose::WorkspaceExecution, false),
                                              record("s4", "Repo-1", HostSessionPurpose::WorkspaceExecution, false)};
    auto entries = select_open_lanes(records, "repo-1");
    ASSERT_EQ(entries.size(), 2u);
    // The last field comes from the record's settleIncomplete, which the JSON below calls
    // cleanupUnconfirmed.
    EXPECT_EQ(entries[0], (OpenLaneEntry{"s3", HostSessionPurpose::DefectResolution, "at-s3", true}));
    EXPECT_EQ(entries[1], (OpenLaneEntry{"s2", HostSessionPurpose::WorkspaceExecution, "at-s2", false}));
    base::json::Writer w;
    write_json(w, entries[0]);
    // Compared as whole text, so the key names, their order and the spelling of the purpose are
    // all fixed.
    EXPECT_EQ(w.text(), R"({"sessionId":"s3","purpose":"defect_resolution","recordedAt":"at-s3","cleanupUnconfirmed":true})");
    // A repository without lanes gives an empty list, not an error.
    EXPECT_TRUE(select_open_lanes(records, "repo-9").empty());
}

}  // namespace
