// The replies of the plan-worktree commands, the preflight digest and the action rules.
#include "zorva/plan_worktrees/replies.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "plan_test_util.hpp"
#include "support/temp_dir.hpp"

namespace zorva::plan_worktrees {
namespace {

using testing::sample_record;
using State = PlanWorktreeLifecycleState;

// The golden JSON below spells this id out in full, so changing one means changing the other. The
// accepted shape shown by these tests is "pwt_" plus 32 lowercase hex digits.
const std::string kId = "pwt_0123456789abcdef0123456789abcdef";
// The two commit ids use different letters so that a reply or a digest that swapped source commit
// and target head would not compare equal.
const std::string kSource(40, 'a');
const std::string kHead(40, 'b');

// Compares whole reply strings, so member order and explicit nulls are part of what is checked: a
// value that is not set must appear as null instead of being dropped. Renaming, adding or
// reordering a member breaks this test on purpose.
TEST(PlanWorktreeReplies, StatusViewGoldenJsonWithNulls) {
    PlanWorktreeRecordV1 record = sample_record(State::creating);
    // With the physical part emptied the record has no branch to report, which makes the view's
    // "branch" null.
    record.physical = {};
    PlanWorktreeStatusView view =
        build_plan_worktree_status_view(record, std::nullopt, SettlementHold::none, std::nullopt);
    const std::string view_json =
        R"({"schemaVersion":1,"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef",)"
        R"("label":"Plan one","branch":null,"baseRef":null,"state":"creating","changeCounts":null,"actions":{)"
        R"("openFolder":{"available":false,"reason":"plan_worktree_not_ready"},)"
        R"("integrate":{"available":false,"reason":"plan_worktree_not_ready"},)"
        R"("archive":{"available":true,"reason":null},)"
        R"("remove":{"available":false,"reason":"plan_worktree_removal_requires_explicit_intent"}},)"
        R"("safeMessage":null})";
    EXPECT_EQ(status_view_to_json(view), view_json);

    EXPECT_EQ(action_result_to_json(make_plan_worktree_action_result(PlanWorktreeActionStatus::refused,
                                                                     "plan_worktree_intent_pending", std::nullopt)),
              R"({"schemaVersion":1,"status":"refused","reason":"plan_worktree_intent_pending","worktree":null})");
    // The view is embedded unchanged: the "worktree" member must be the same text that
    // status_view_to_json gives for it, and a missing reason is written as null.
    EXPECT_EQ(action_result_to_json(make_plan_worktree_action_result(PlanWorktreeActionStatus::applied, std::nullopt,
                                                                     view)),
              R"({"schemaVersion":1,"status":"applied","reason":null,"worktree":)" + view_json + "}");

    PlanWorktreePreflight preflight;
    preflight.planWorktreeId = kId;
    preflight.action = PlanWorktreePreflightAction::remove;
    preflight.available = true;
    preflight.branch = "plan/one";
    preflight.sourceCommit = kSource;
    // 4294967295 is the largest 32-bit unsigned value. It has to come out in full, where a signed
    // conversion on the way to JSON could turn it into -1.
    preflight.changeCounts = PlanWorktreeChangeCounts{1, 2, 3, 4294967295u};
    preflight.preflightDigest = "sha256:" + std::string(64, '0');
    EXPECT_EQ(preflight_to_json(preflight),
              R"({"schemaVersion":1,"planWorktreeId":"pwt_0123456789abcdef0123456789abcdef","action":"remove",)"
              R"("available":true,"reason":null,"branch":"plan/one","baseRef":null,"targetBranch":null,)"
              R"("sourceCommit":")" + kSource + R"(","targetHead":null,"ahead":0,"behind":0,)"
              R"("changeCounts":{"modified":1,"added":2,"deleted":3,"untracked":4294967295},)"
              R"("preflightDigest":"sha256:)" + std::string(64, '0') + R"("})");
}

// Gets the hash from the system's sha256sum tool, so that the digest is compared with an
// independent implementation. If the pipe can't be opened the result is empty, and the comparison
// in the caller fails instead of passing unnoticed.
std::string sha256sum(const std::string& bytes) {
    support::TempDir dir{"zorva-preimage"};
    std::string command = "sha256sum '" + dir.write("preimage", bytes).string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char buffer[128] = {};
    // fread keeps reading until the buffer is full or the tool closes its end, so the hash does
    // not arrive in part.
    size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    ::pclose(pipe);
    // The tool prints the hash, then the file name. A SHA-256 in hex is 64 characters, so the name
    // is cut off here.
    return std::string(buffer, n).substr(0, 64);
}

// The starting point of the digest tests. Ahead and behind differ (2 and 1) so that exchanging
// them would change the bytes, and change counts are left absent so that a test can add them.
PreflightDigestInputs integrate_inputs() {
    PreflightDigestInputs in;
    in.planWorktreeId = kId;
    in.action = PlanWorktreePreflightAction::integrate;
    in.sourceCommit = kSource;
    in.targetBranch = "main";
    in.targetHead = kHead;
    in.ahead = 2;
    in.behind = 1;
    return in;
}

// Checks the preimage in three ways: its length, its hash against the outside tool, and for one
// input the exact bytes. A change of layout changes digests, so it must be made here deliberately.
TEST(PreflightDigest, PreimagesHaveTheirLengthsAndTheDigestIsTheirSha256) {
    PreflightDigestInputs integrate = integrate_inputs();
    PreflightDigestInputs counted = integrate;
    counted.changeCounts = PlanWorktreeChangeCounts{1, 2, 3, 4};
    PreflightDigestInputs remove;
    remove.planWorktreeId = kId;
    remove.action = PlanWorktreePreflightAction::remove;
    remove.sourceCommit = kSource;
    // Counts that are present but all zero still take up their bytes, unlike absent ones.
    remove.changeCounts = PlanWorktreeChangeCounts{};
    // For integrate: a 32-byte tag, five 8-byte lengths (40), texts of 36, 9, 40, 4 and 40 bytes
    // (129), and a 10-byte tail give 211. Counts add four 4-byte numbers, hence 227. For remove
    // the texts are 36, 6 and 40 bytes, with two empty frames: 32 + 40 + 82 + 10 + 16 = 180.
    for (auto [inputs, length] : {std::pair{integrate, 211u}, {counted, 227u}, {remove, 180u}}) {
        auto preimage = preflight_digest_preimage(inputs);
        ASSERT_TRUE(preimage);
        EXPECT_EQ(preimage->size(), length);
        EXPECT_EQ(preflight_digest(inputs).value(), "sha256:" + sha256sum(*preimage));
    }
    // The layout of the integrate preimage, byte for byte.
    std::string expected = "zorva-plan-worktree.preflight.v1";
    // Each text is preceded by its length as eight bytes, highest byte first: "main" becomes seven
    // zero bytes, a 4, then the letters. The length marks where a text ends, so moving characters
    // from one field to its neighbour can't give the same preimage.
    auto framed = [&expected](std::string_view text) {
        for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<char>((text.size() >> shift) & 0xff));
        expected += text;
    };
    framed(kId);
    framed("integrate");
    framed(kSource);
    framed("main");
    framed(kHead);
    // The length 10 must be given, since a string built from the bare literal would stop at its
    // first zero byte. The bytes are ahead 2 and behind 1, four bytes each with the highest first,
    // then two zero bytes for an input with no conflict and no change counts.
    expected += std::string("\0\0\0\x02\0\0\0\x01\0\0", 10);
    EXPECT_EQ(preflight_digest_preimage(integrate).value(), expected);
}

TEST(PreflightDigest, EveryInputCountsAndMalformedOnesAreRefused) {
    const std::string base = preflight_digest(integrate_inputs()).value();
    // The same inputs, built afresh, must give the same digest; otherwise the inequalities below
    // would prove nothing.
    EXPECT_EQ(preflight_digest(integrate_inputs()).value(), base);
    struct Case {
        const char* name;
        std::function<void(PreflightDigestInputs&)> change;
    };
    // Each case changes one field of the same base. "zero counts" keeps absent and all-zero counts
    // apart, and "no target head" shows that leaving the head out is accepted, yet hashes
    // differently.
    const Case changes[] = {
        {"behind 0", [](auto& in) { in.behind = 0; }},
        {"ahead 3", [](auto& in) { in.ahead = 3; }},
        {"conflict", [](auto& in) { in.conflict = true; }},
        {"zero counts", [](auto& in) { in.changeCounts = PlanWorktreeChangeCounts{}; }},
        {"no target head", [](auto& in) { in.targetHead.reset(); }},
        {"other branch", [](auto& in) { in.targetBranch = "mainx"; }},
        {"remove", [](auto& in) { in.action = PlanWorktreePreflightAction::remove; }},
    };
    for (const Case& c : changes) {
        // Fresh inputs for each case, so that changes don't pile up and a difference belongs to
        // the named field alone.
        PreflightDigestInputs in = integrate_inputs();
        c.change(in);
        EXPECT_NE(preflight_digest(in).value(), base) << c.name;
    }
    // Both sides have counts here, so the difference must come from the numbers themselves and not
    // just from their presence.
    PreflightDigestInputs counted = integrate_inputs();
    counted.changeCounts = PlanWorktreeChangeCounts{0, 0, 0, 0};
    PreflightDigestInputs one_more = counted;
    one_more.changeCounts->untracked = 1;
    EXPECT_NE(preflight_digest(counted).value(), preflight_digest(one_more).value());
    // An absent branch is framed like an empty one, as a zero length with no text, so the digest
    // can't tell them apart.
    PreflightDigestInputs absent_branch = integrate_inputs(), empty_branch = integrate_inputs();
    absent_branch.targetBranch.reset();
    empty_branch.targetBranch = "";
    EXPECT_EQ(preflight_digest(absent_branch).value(), preflight_digest(empty_branch).value());

    // Three malformed forms: uppercase hex in the id, a commit of 64 digits instead of 40, and
    // uppercase hex in the target head. They are refused with an error and are not normalised
    // before hashing.
    const std::string upper = "pwt_0123456789ABCDEF0123456789abcdef";
    const std::string commit64(64, 'a');
    const std::string upper_head(40, 'B');
    for (auto change : std::initializer_list<std::function<void(PreflightDigestInputs&)>>{
             [&](auto& in) { in.planWorktreeId = upper; },
             [&](auto& in) { in.sourceCommit = commit64; },
             [&](auto& in) { in.targetHead = upper_head; },
         }) {
        PreflightDigestInputs in = integrate_inputs();
        change(in);
        EXPECT_EQ(preflight_digest(in).error(), PlanWorktreeError::invalid);
    }
}

TEST(PlanWorktreeReplies, LeftOutCodesActionWordsAndTheRecordLookup) {
    using LeftOut = IntegrationLeftOut;
    EXPECT_EQ(integration_left_out_code({}), std::nullopt);
    EXPECT_EQ(integration_left_out_code({LeftOut::link}), "plan_worktree_integration_left_out_link");
    EXPECT_EQ(integration_left_out_code({LeftOut::ignored}), "plan_worktree_integration_left_out_ignored");
    // The input names ignored first, but the code puts link first: the wording is fixed and
    // doesn't follow the order of the input.
    EXPECT_EQ(integration_left_out_code({LeftOut::ignored, LeftOut::link}),
              "plan_worktree_integration_left_out_link_and_ignored");
    EXPECT_EQ(read_preflight_action("integrate"), PlanWorktreePreflightAction::integrate);
    EXPECT_EQ(read_preflight_action("remove"), PlanWorktreePreflightAction::remove);
    // The action words are matched with their case.
    EXPECT_EQ(read_preflight_action("Integrate"), std::nullopt);

    PlanWorktreeRecordV1 first = sample_record(State::ready, "plan-2");
    // Two records for one plan. The lookup returns the one that comes first in the list.
    PlanWorktreeRecordV1 second = first;
    second.planWorktreeId = "pwt_ffffffffffffffffffffffffffffffff";
    auto found = find_plan_worktree_record_for_plan({sample_record(State::ready, "plan-1"), first, second}, "plan-2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->planWorktreeId, first.planWorktreeId);
    // "plan-2" is a prefix of "plan-22", so this would find a record if the plan ids were not
    // compared whole.
    EXPECT_FALSE(find_plan_worktree_record_for_plan({first}, "plan-22"));
}

TEST(PlanWorktreeStatusView, ActionRules) {
    using Hold = SettlementHold;
    // Its state is left at the default, which the rules below treat as pending; the copy differs
    // in being applied.
    PlanWorktreeIntentV1 pending;
    pending.kind = PlanWorktreeIntentKind::integrate;
    PlanWorktreeIntentV1 applied = pending;
    applied.state = PlanWorktreeIntentState::applied;
    // An empty reason stands for an available action in the table.
    const std::optional<std::string> ok;
    const std::string not_ready = "plan_worktree_not_ready", intent = "plan_worktree_intent_pending",
                      live = "plan_worktree_live_settlement_required", unknown = "plan_worktree_settlement_unknown",
                      preflight = "plan_worktree_preflight_required",
                      removal = "plan_worktree_removal_requires_explicit_intent";
    struct Case {
        const char* name;
        State state;
        bool worktree_path;
        std::optional<PlanWorktreeIntentV1> intent;
        Hold hold;
        // reasons of openFolder, integrate, archive, remove; none means available
        std::optional<std::string> open, integrate, archive, remove;
    };
    // The rows fix which reason wins. Integrate reports not ready first, then a pending intent,
    // then the settlement hold, and otherwise asks for a preflight. Archive ignores the state and
    // puts the intent before the hold. Remove looks at the hold but not at the intent, and is not
    // available in any row. OpenFolder needs the ready state and a path, whatever the intent or
    // hold.
    const Case cases[] = {
        {"ready", State::ready, true, std::nullopt, Hold::none, ok, preflight, ok, removal},
        {"ready, pending, live", State::ready, true, pending, Hold::live_settlement_required, ok, intent, intent, live},
        {"ready, applied intent", State::ready, true, applied, Hold::none, ok, preflight, ok, removal},
        {"ready, unknown", State::ready, true, std::nullopt, Hold::settlement_unknown, ok, unknown, unknown, unknown},
        {"ready without path", State::ready, false, std::nullopt, Hold::none, not_ready, not_ready, ok, removal},
        {"creating, unknown", State::creating, true, std::nullopt, Hold::settlement_unknown, not_ready, not_ready,
         unknown, unknown},
        {"creating, pending", State::creating, true, pending, Hold::none, not_ready, not_ready, intent, removal},
        {"archived", State::archived, true, std::nullopt, Hold::none, not_ready, not_ready, ok, removal},
        {"bound", State::bound, true, std::nullopt, Hold::none, not_ready, not_ready, ok, removal},
    };
    for (const Case& c : cases) {
        PlanWorktreeRecordV1 record = sample_record(c.state);
        if (!c.worktree_path) record.physical.worktreePath.reset();
        PlanWorktreeStatusView view = build_plan_worktree_status_view(record, c.intent, c.hold, std::nullopt);
        // An action must be available exactly when it has no reason, so both are derived from the
        // one expected value.
        auto check = [&](const PlanWorktreeActionAvailability& a, const std::optional<std::string>& reason,
                         const char* action) {
            EXPECT_EQ(a.available, !reason.has_value()) << c.name << " " << action;
            EXPECT_EQ(a.reason, reason) << c.name << " " << action;
        };
        check(view.actions.openFolder, c.open, "openFolder");
        check(view.actions.integrate, c.integrate, "integrate");
        check(view.actions.archive, c.archive, "archive");
        check(view.actions.remove, c.remove, "remove");
        EXPECT_EQ(view.state, c.state);
        EXPECT_FALSE(view.safeMessage);
    }
}

}  // namespace
}  // namespace zorva::plan_worktrees
