/*
 * Holds one reader entry per session in a guarded map and answers snapshots from the timeline an
 * entry carries. Entering a session again replaces its entry, and a replaced or removed reader is
 * aborted after the map's lock has been released.
 */
#include "zorva/tirzo_lanes/lanes.hpp"

namespace tirzo_lanes {

// A failed lock still carries its guard, which is taken out here, so callers get the map either
// way.
base::Guarded<TirzoLanes::Readers>::Guard TirzoLanes::lock_readers() {
    auto locked = readers_.lock();
    if (locked) return std::move(*locked);
    return std::move(locked.error()).into_inner();
}

void TirzoLanes::enter_reader(std::string session_id, LaneReaderEntry entry) {
    std::optional<LaneReaderEntry> replaced;
    {
        auto readers = lock_readers();
        // entry is passed by copy, so it is still whole for the exchange when the session already
        // has a reader.
        auto [at, inserted] = readers->try_emplace(std::move(session_id), entry);
        if (!inserted) replaced = std::exchange(at->second, std::move(entry));
    }
    if (replaced) replaced->reader.abort();
}

bool TirzoLanes::remove_reader(std::string_view session_id) {
    std::optional<LaneReaderEntry> removed;
    {
        auto readers = lock_readers();
        auto at = readers->find(session_id);
        if (at == readers->end()) return false;
        removed = std::move(at->second);
        readers->erase(at);
    }
    // The entry was moved out of the map first, so the abort runs without the lock.
    removed->reader.abort();
    return true;
}

LaneOutcome TirzoLanes::snapshot(std::string_view session_id) {
    auto readers = lock_readers();
    auto at = readers->find(session_id);
    if (at == readers->end() || !at->second.timeline) {
        LaneOutcome ended;
        ended.gap = TimelineGap::ConnectionEnded;
        return ended;
    }
    // The timeline is locked while the readers are still locked. Code that needs both must take
    // them in this order, or the two can deadlock.
    return lane_outcome_snapshot(lock_timeline(*at->second.timeline)->timeline);
}

void register_lane_state(commands::StateRegistry& states) { states.manage(std::make_shared<TirzoLanes>()); }

}  // namespace tirzo_lanes
