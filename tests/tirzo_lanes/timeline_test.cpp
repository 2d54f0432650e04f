// The lane timeline as a table of scenarios: frame texts in, snapshot out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zorva/lane_receipts/canonical.hpp"
#include "zorva/tirzo_lanes/timeline.hpp"

namespace {
using namespace tirzo_lanes;

// Checks how a lane timeline turns daemon text frames into an outcome. The helpers nest JSON
// texts: a turn event or an item is wrapped into a session frame for agent "a1" and epoch "e1"
// unless a test says otherwise. run() feeds such frames in order to a fresh timeline and renders
// its snapshot as one line, which the scenario table compares. The later tests look at the
// timeline's own fields, for state that the snapshot line does not show.
std::string stream(std::string_view event, std::string_view agent = "a1", std::string_view epoch = "e1") {
    return fmt::format(R"({{"type":"session","message":{{"type":"agent_stream","payload":{{"agentId":"{}","epoch":"{}","event":{}}}}}}})",
                       agent, epoch, event);
}
// The item text is pasted in unquoted, so it must be valid JSON by itself: 1, "null" without its
// quotes, or a whole object.
std::string item(std::string_view turn, std::string_view json) {
    return stream(fmt::format(R"({{"type":"timeline","turnId":"{}","item":{}}})", turn, json));
}
std::string turn_event(std::string_view type, std::string_view turn) {
    return stream(fmt::format(R"({{"type":"{}","turnId":"{}"}})", type, turn));
}
std::string started(std::string_view t) { return turn_event("turn_started", t); }
std::string completed(std::string_view t) { return turn_event("turn_completed", t); }

std::string gap_word(std::optional<TimelineGap> gap) {
    if (!gap) return "none";
    switch (*gap) {
        case TimelineGap::ConnectionEnded: return "ended";
        case TimelineGap::TimelineReplaced: return "replaced";
        default: return "untrackable";
    }
}

// "turn status items gap", items as canonical texts or "-" when there are none.
std::string describe(const LaneOutcome& o) {
    // A dash means the outcome carries no items at all, while "[]" means a turn whose items are
    // known and empty.
    std::string items = "-";
    if (o.items) {
        items = "[";
        for (std::size_t i = 0; i < o.items->size(); ++i) items += (i ? "," : "") + lane_receipts::canonical_json((*o.items)[i]);
        items += "]";
    }
    // The epoch comes as a fifth word after the gap, so a finished turn without items reads "t1
    // completed [] none e1".
    return fmt::format("{} {} {} {} {}", o.last_turn_id.value_or("-"), outcome_word(o.status), items, gap_word(o.gap),
                       o.epoch.value_or("-"));
}

// The snapshot is rendered before the timeline is moved out, and a caller's keep object is
// overwritten whole, whatever it held before.
std::string run(const std::vector<std::string>& frames, LaneTimeline* keep = nullptr) {
    LaneTimeline timeline("a1");
    for (const auto& f : frames) on_daemon_text_frame(timeline, f);
    std::string out = describe(lane_outcome_snapshot(timeline));
    if (keep) *keep = std::move(timeline);
    return out;
}

std::vector<std::string> many(std::size_t n, auto make) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}
// Both operands are standard library types, so argument-dependent lookup would search only std;
// the operator is found because it is declared in this namespace.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Timeline, ScenarioTable) {
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        std::string snapshot;
    };
    // A snapshot describes the last started turn, and a turn still open counts as cancelled. Any
    // gap blanks turn, items and epoch, and the first gap stays. Items arriving before their turn
    // wait: with 1 for t1, 9 for t2 and 2 for t1, starting t1 takes [1,2], a later 3 makes
    // [1,2,3], and 9 stays held. Numbers beyond the double range, such as 1e400, become null.
    // Canonical text sorts keys and keeps the last duplicate, so b sent as 1.0 and then 2 ends as
    // 2.
    const std::vector<Case> cases = {
        {"nothing", {}, "- cancelled - none -"},
        {"one turn", {started("t1"), item("t1", R"({"text":"hi"})"), completed("t1")}, R"(t1 completed [{"text":"hi"}] none e1)"},
        {"early items land in arrival order",
         {item("t1", "1"), item("t2", "9"), item("t1", "2"), started("t1"), item("t1", "3"), turn_event("turn_failed", "t1")},
         "t1 failed [1,2,3] none e1"},
        {"256 early items fit", many(256, [](std::size_t) { return item("later", "0"); }) + std::vector{started("t1"), completed("t1")},
         "t1 completed [] none e1"},
        {"the 257th early item", many(257, [](std::size_t) { return item("later", "0"); }) + std::vector{started("t1"), completed("t1")},
         "- cancelled - untrackable -"},
        {"4,096 turns", many(4096, [](std::size_t i) { return started(fmt::format("t{}", i)); }),
         "t4095 cancelled [] none e1"},
        {"the 4,097th turn", many(4097, [](std::size_t i) { return started(fmt::format("t{}", i)); }),
         "- cancelled - untrackable -"},
        {"a second terminal event", {started("t1"), completed("t1"), turn_event("turn_canceled", "t1")}, "- cancelled - untrackable -"},
        {"a known turn started again", {started("t1"), started("t1")}, "- cancelled - untrackable -"},
        {"an unknown turn ends", {started("t1"), completed("t2")}, "- cancelled - untrackable -"},
        {"an empty turn id", {started("t1"), started("")}, "- cancelled - untrackable -"},
        {"a missing turn id", {started("t1"), stream(R"({"type":"turn_completed"})")}, "- cancelled - untrackable -"},
        {"a numeric turn id", {started("t1"), stream(R"({"type":"turn_completed","turnId":1})")}, "- cancelled - untrackable -"},
        {"an item under the empty id is held", {item("", "1"), started("t1"), completed("t1")}, "t1 completed [] none e1"},
        {"an epoch change", {started("t1"), stream(R"({"type":"turn_completed","turnId":"t1"})", "a1", "e2")},
         "- cancelled - replaced -"},
        {"a replacement", {started("t1"), R"({"type":"session","message":{"type":"agent.timeline.replacement","payload":{"agentId":"a1"}}})"},
         "- cancelled - replaced -"},
        {"a gap never replaced",
         {started("t1"), started("t1"), R"({"type":"session","message":{"type":"agent.timeline.replacement","payload":{"agentId":"a1"}}})"},
         "- cancelled - untrackable -"},
        {"an item after its turn ended", {started("t1"), completed("t1"), item("t1", "true")}, "t1 completed [true] none e1"},
        {"an item 200 deep holding numbers past the double range",
         {started("t1"), item("t1", std::string(200, '[') + "1e400,1" + std::string(399, '0') + std::string(200, ']')),
          completed("t1")},
         "t1 completed [" + std::string(200, '[') + "null,null" + std::string(200, ']') + "] none e1"},
        {"an item too deep to keep",
         {started("t1"), item("t1", std::string(lane_receipts::kEvidenceMaxDepth, '[') +
                                        std::string(lane_receipts::kEvidenceMaxDepth, ']')),
          completed("t1")},
         "- cancelled - untrackable -"},
        {"the last started turn still open", {started("t1"), completed("t1"), started("t2"), item("t2", "null")},
         "t2 cancelled [null] none e1"},
        {"turn_canceled", {started("t1"), turn_event("turn_canceled", "t1")}, "t1 cancelled [] none e1"},
        {"frames that change nothing",
         {"not json", "{\"type\":\"session\"", started("t1"), stream(R"({"type":"turn_completed","turnId":"t1"})", "a2"),
          R"({"type":"sessions","message":{"type":"agent_stream","payload":{"agentId":"a1","event":{"type":"turn_completed","turnId":"t1"}}}})",
          R"({"type":"session","message":{"type":"other","payload":{"agentId":"a1"}}})",
          stream(R"({"type":"bogus","turnId":"t1"})"), stream(R"({"type":"timeline","turnId":"t1"})"), stream("7"),
          R"({"type":"session","message":{"type":"agent_stream","payload":{"agentId":"a1","event":{"type":"timeline","turnId":"t1","item":-0}}}})"},
         "t1 cancelled [0] none e1"},
        {"items keep what the daemon sent", {started("t1"), item("t1", R"({"b":1.0,"a":[1e2,-0.0,"\u00e9"],"b":2})")},
         "t1 cancelled [{\"a\":[100.0,-0.0,\"\xc3\xa9\"],\"b\":2}] none e1"},
    };
    // A mismatch does not stop the loop, so one run reports every failing scenario by name.
    for (const Case& c : cases) EXPECT_EQ(run(c.frames), c.snapshot) << c.name;
}

TEST(Timeline, EpochChangeStillAppliesItsEvent) {
    LaneTimeline timeline("a1");
    // The frame from e2 records a gap, which hides the turn from the snapshot, so the checks below
    // read the kept timeline directly.
    run({started("t1"), stream(R"({"type":"turn_completed","turnId":"t1"})", "a1", "e2")}, &timeline);
    ASSERT_EQ(timeline.turns.size(), 1u);
    EXPECT_EQ(timeline.turns[0].status, TurnStatus::Completed);
    // The epoch seen first stays, even though an event from e2 was applied.
    EXPECT_EQ(timeline.epoch, "e1");
}

TEST(Timeline, EarlyItemsOfATurnThatNeverStartsStayHeld) {
    LaneTimeline timeline("a1");
    // The limit counts held items across all turns: 255 for ghost plus one for t2 make 256, and
    // the one for t3 is the 257th. Starting t1 frees no room, as nothing is held for it.
    run(many(255, [](std::size_t) { return item("ghost", "0"); }) + std::vector{started("t1"), item("t2", "1"), item("t3", "1")},
        &timeline);
    // The item over the limit is not stored; it only sets the gap.
    EXPECT_EQ(timeline.early_items.size(), 256u);
    EXPECT_EQ(timeline.gap, TimelineGap::TimelineUntrackable);
}

// A turn keeps its items while their canonical text is at most 32 MiB.
TEST(Timeline, ThirtyTwoMebibytesKeptOneMoreDropped) {
    // The two quotation marks count towards the size, hence the subtraction; plain x characters
    // need no escaping, so the canonical text is as long as the text sent.
    const std::string big = "\"" + std::string(kMaxTurnBytes - 2, 'x') + "\"";  // exactly 33,554,432 bytes
    LaneTimeline timeline("a1");
    on_daemon_text_frame(timeline, started("t1"));
    on_daemon_text_frame(timeline, item("t1", big));
    LaneOutcome kept = lane_outcome_snapshot(timeline);
    ASSERT_TRUE(kept.items);
    EXPECT_EQ(kept.items->size(), 1u);
    // Reaching the limit exactly still keeps the item; only going past it drops anything.
    EXPECT_EQ(timeline.turns[0].size, kMaxTurnBytes);
    // One more byte takes the turn past the limit, and its items are dropped together, the big one
    // included.
    on_daemon_text_frame(timeline, item("t1", "1"));
    on_daemon_text_frame(timeline, item("t1", "2"));
    on_daemon_text_frame(timeline, completed("t1"));
    LaneOutcome dropped = lane_outcome_snapshot(timeline);
    // Dropping items is no gap: the turn keeps its id, status and epoch, and only the items turn
    // into a dash.
    EXPECT_EQ(describe(dropped), "t1 completed - none e1");
    // The size goes on counting after the drop, one byte for each of the two short items, so the
    // turn stays over the limit and later items are not kept either.
    EXPECT_EQ(timeline.turns[0].size, kMaxTurnBytes + 2);
    EXPECT_TRUE(timeline.turns[0].items.empty());
}

TEST(Timeline, ConnectionEndedOnlyWithoutAnEarlierGap) {
    LaneTimeline quiet("a1");
    mark_connection_ended(quiet);
    EXPECT_EQ(quiet.gap, TimelineGap::ConnectionEnded);
    LaneTimeline replaced("a1");
    on_daemon_text_frame(replaced, R"({"type":"session","message":{"type":"agent.timeline.replacement","payload":{"agentId":"a1"}}})");
    // The connection's end must not hide the earlier cause, so the replacement gap survives this
    // call.
    mark_connection_ended(replaced);
    EXPECT_EQ(replaced.gap, TimelineGap::TimelineReplaced);
}

}  // namespace
