#pragma once
// A followed agent's timeline, folded from the daemon's session frames: its turns with
// their items and outcome, items that arrived before their turn, and a mark set once when
// the timeline can no longer be trusted. Settling takes a snapshot of the last turn.
//
//   tirzo_lanes::LaneTimeline timeline("agent-1");
//   tirzo_lanes::on_daemon_text_frame(timeline, frame_text);   // caller holds its lock
//   tirzo_lanes::LaneOutcome outcome = tirzo_lanes::lane_outcome_snapshot(timeline);
//
// What an agent sends is bounded here: at most 4,096 turns, 256 early items, and a turn
// keeps its items only while their canonical text stays within 32 MiB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorva/base/json.hpp"

namespace tirzo_lanes {

using Value = base::json::Value;

inline constexpr std::size_t kMaxTurns = 4096;
inline constexpr std::size_t kMaxEarlyItems = 256;
inline constexpr std::uint64_t kMaxTurnBytes = std::uint64_t{32} << 20;

enum class TimelineGap : std::uint8_t {
    ConnectionEnded,      // the reader's connection ended, or the lane has no reader
    TimelineReplaced,     // the daemon replaced the timeline or reported another epoch
    TimelineUntrackable,  // a limit was reached, or a turn event did not fit
};
enum class TurnStatus : std::uint8_t { Open, Completed, Failed, Cancelled };

struct TimelineTurn {
    std::string id;
    std::vector<Value> items;
    bool items_dropped = false;  // once dropped, the turn keeps no items
    std::uint64_t size = 0;      // canonical bytes of every item offered, saturating
    TurnStatus status = TurnStatus::Open;
};

struct EarlyItem {
    std::string turn_id;
    Value item;
};

struct LaneTimeline {
    explicit LaneTimeline(std::string agent) : agent_id(std::move(agent)) {}

    std::string agent_id;
    std::vector<TimelineTurn> turns;
    std::unordered_map<std::string, std::size_t> turn_at;  // turn id -> index in turns
    std::vector<EarlyItem> early_items;
    std::optional<std::string> epoch;
    std::optional<TimelineGap> gap;
};

struct LaneOutcome {
    std::optional<std::string> last_turn_id;
    std::optional<std::string> epoch;
    std::optional<std::vector<Value>> items;
    TurnStatus status = TurnStatus::Cancelled;  // never Open
    std::optional<TimelineGap> gap;
};

// Applies one frame text. Text that is not JSON, or not a session frame of this agent,
// changes nothing.
void on_daemon_text_frame(LaneTimeline& timeline, std::string_view text);
// The same for a frame already parsed.
void route_session_message(LaneTimeline& timeline, const Value& frame);

[[nodiscard]] LaneOutcome lane_outcome_snapshot(const LaneTimeline& timeline);

// Sets GAP unless a gap is set already.
void set_gap(LaneTimeline& timeline, TimelineGap gap);
inline void mark_connection_ended(LaneTimeline& timeline) { set_gap(timeline, TimelineGap::ConnectionEnded); }

[[nodiscard]] std::string_view outcome_word(TurnStatus status);  // "completed", "failed", "cancelled"

}  // namespace tirzo_lanes
