/*
 * Folds a daemon session's text frames into one lane's record of turns and items, from which an
 * outcome can be taken at any time. A frame is parsed, matched against the lane's agent id, and
 * then starts a turn, ends one or adds an item; items that arrive ahead of their turn wait in a
 * buffer. The first event that makes the record unreliable is kept as a gap, and from then on the
 * snapshot carries that gap alone. Nothing here locks, so calls on one timeline must not overlap.
 */
#include "zorva/tirzo_lanes/timeline.hpp"

#include <limits>

#include "zorva/lane_receipts/canonical.hpp"

namespace tirzo_lanes {

namespace {

// A member of another type reads as absent. The pointer leads into the value passed in and is good
// only as long as that value is.
const std::string* string_member(const Value& v, std::string_view key) {
    const Value* found = v.find(key);
    return found && found->is_string() ? &found->as_string() : nullptr;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left, because the sum itself could wrap: with b = 1 only a = max
    // saturates.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The canonical text's length, measured in one scratch buffer reused across items.
std::uint64_t item_size(const Value& item) {
    thread_local std::string scratch;
    scratch.clear();
    lane_receipts::write_canonical_json(item, scratch);
    const std::uint64_t size = scratch.size();
    if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);  // keep no large block
    return size;
}

void append_turn_item(TimelineTurn& turn, Value item) {
    // Counted even after the items are dropped. The size never shrinks, so a turn once over the
    // limit stays over it.
    turn.size = saturating_add(turn.size, item_size(item));
    if (turn.size > kMaxTurnBytes) {
        if (!turn.items_dropped) {
            turn.items_dropped = true;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<Value>().swap(turn.items);
        }
        return;
    }
    if (!turn.items_dropped) turn.items.push_back(std::move(item));
}

// The pointer leads into the turns vector, so it must not be kept across start_turn, whose
// push_back can move the turns. The map holds indexes for the same reason.
TimelineTurn* find_turn(LaneTimeline& timeline, const std::string& id) {
    auto found = timeline.turn_at.find(id);
    return found == timeline.turn_at.end() ? nullptr : &timeline.turns[found->second];
}

void record_timeline_item(LaneTimeline& timeline, const Value& event) {
    const std::string* turn_id = string_member(event, "turnId");
    const Value* item = event.find("item");
    if (!turn_id || !item) return;
    if (TimelineTurn* turn = find_turn(timeline, *turn_id)) {
        // The turn's status is not looked at, so an item arriving after the turn ended is still
        // added.
        append_turn_item(*turn, *item);
        return;
    }
    if (timeline.early_items.size() < kMaxEarlyItems) {
        timeline.early_items.push_back({*turn_id, *item});
        return;
    }
    // The buffer is full and this item is lost, so the record is marked incomplete.
    set_gap(timeline, TimelineGap::TimelineUntrackable);
}

void start_turn(LaneTimeline& timeline, const std::string& id) {
    // A repeated id would leave the map pointing at the earlier turn, since emplace does not
    // overwrite.
    if (timeline.turn_at.contains(id) || timeline.turns.size() >= kMaxTurns) {
        set_gap(timeline, TimelineGap::TimelineUntrackable);
        return;
    }
    TimelineTurn turn;
    turn.id = id;
    std::vector<EarlyItem> kept;
    // Splits the buffer in arrival order: with (a,1), (b,2), (a,3) waiting, starting a takes 1 and
    // 3 and leaves (b,2).
    for (EarlyItem& early : timeline.early_items) {
        if (early.turn_id == id)
            append_turn_item(turn, std::move(early.item));
        else
            kept.push_back(std::move(early));
    }
    timeline.early_items = std::move(kept);
    // Taken before the push_back, when the size equals the new turn's index.
    timeline.turn_at.emplace(id, timeline.turns.size());
    timeline.turns.push_back(std::move(turn));
}

void end_turn(LaneTimeline& timeline, const std::string& id, TurnStatus status) {
    TimelineTurn* turn = find_turn(timeline, id);
    // A turn ends once: a failure after a completion sets the gap and leaves the status Completed.
    if (!turn || turn->status != TurnStatus::Open) {
        set_gap(timeline, TimelineGap::TimelineUntrackable);
        return;
    }
    turn->status = status;
}

void apply_agent_stream_event(LaneTimeline& timeline, const Value& event) {
    const std::string* type = string_member(event, "type");
    if (!type) return;
    if (*type == "timeline") {
        record_timeline_item(timeline, event);
        return;
    }
    // Still empty after the chain only for turn_started; unknown types have returned by then.
    std::optional<TurnStatus> ends;
    if (*type == "turn_completed")
        ends = TurnStatus::Completed;
    else if (*type == "turn_failed")
        ends = TurnStatus::Failed;
    else if (*type == "turn_canceled")
        ends = TurnStatus::Cancelled;
    else if (*type != "turn_started")
        return;
    const std::string* turn_id = string_member(event, "turnId");
    if (!turn_id || turn_id->empty()) {
        set_gap(timeline, TimelineGap::TimelineUntrackable);
        return;
    }
    if (ends)
        end_turn(timeline, *turn_id, *ends);
    else
        start_turn(timeline, *turn_id);
}

void observe_agent_epoch(LaneTimeline& timeline, const std::string& epoch) {
    // The first epoch seen is adopted and never overwritten.
    if (!timeline.epoch)
        timeline.epoch = epoch;
    else if (*timeline.epoch != epoch)
        set_gap(timeline, TimelineGap::TimelineReplaced);
}

}  // namespace

void set_gap(LaneTimeline& timeline, TimelineGap gap) {
    // The first gap wins, so later ones cannot hide the original cause.
    if (!timeline.gap) timeline.gap = gap;
}

void route_session_message(LaneTimeline& timeline, const Value& frame) {
    const std::string* type = string_member(frame, "type");
    if (!type || *type != "session") return;
    const Value* message = frame.find("message");
    const Value* payload = message ? message->find("payload") : nullptr;
    if (!payload) return;
    const std::string* agent = string_member(*payload, "agentId");
    if (!agent || *agent != timeline.agent_id) return;
    const std::string* message_type = string_member(*message, "type");
    if (!message_type) return;
    if (*message_type == "agent_stream") {
        // The epoch goes first, so a changed one is recorded as the gap ahead of any the event
        // itself causes.
        if (const std::string* epoch = string_member(*payload, "epoch")) observe_agent_epoch(timeline, *epoch);
        if (const Value* event = payload->find("event")) apply_agent_stream_event(timeline, *event);
    } else if (*message_type == "agent.timeline.replacement") {
        set_gap(timeline, TimelineGap::TimelineReplaced);
    }
}

void on_daemon_text_frame(LaneTimeline& timeline, std::string_view text) {
    auto frame = lane_receipts::parse_evidence_json(text);
    if (frame) {
        route_session_message(timeline, *frame);
    } else if (frame.error() == lane_receipts::kEvidenceTooDeep) {
        // Possibly valid JSON that cannot be kept: whatever it held is missing from the
        // lane's evidence, so the timeline can no longer be trusted.
        set_gap(timeline, TimelineGap::TimelineUntrackable);
    }
}

LaneOutcome lane_outcome_snapshot(const LaneTimeline& timeline) {
    LaneOutcome outcome;
    if (timeline.gap) {
        outcome.gap = timeline.gap;
        return outcome;
    }
    if (timeline.turns.empty()) return outcome;
    const TimelineTurn& last = timeline.turns.back();
    outcome.last_turn_id = last.id;
    outcome.epoch = timeline.epoch;
    // An oversized turn still reports its id and status, with the items left unset.
    if (!last.items_dropped) outcome.items = last.items;
    // A turn with no end seen yet is reported as cancelled.
    outcome.status = last.status == TurnStatus::Open ? TurnStatus::Cancelled : last.status;
    return outcome;
}

std::string_view outcome_word(TurnStatus status) {
    switch (status) {
        case TurnStatus::Completed: return "completed";
        case TurnStatus::Failed: return "failed";
        default: return "cancelled";
    }
}

}  // namespace tirzo_lanes
