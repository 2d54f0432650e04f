#pragma once
// The lane state shared by the lane commands, made once by the setup hook: the followed
// lanes' readers by session id, each with its timeline and the handle of its reader task.
// The map has its own lock, taken before any timeline's lock when both are needed; a
// poisoned lock is used as it stands.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/guarded.hpp"
#include "zorva/commands/state_registry.hpp"
#include "zorva/tirzo_lanes/reader.hpp"
#include "zorva/tirzo_lanes/resolve.hpp"

namespace tirzo_lanes {

struct LaneReaderEntry {
    std::shared_ptr<TimelineCell> timeline;
    LaneReader reader;
};

class TirzoLanes {
public:
    using Readers = std::map<std::string, LaneReaderEntry, std::less<>>;

    // Enters the lane's reader; one already entered under SESSION_ID is aborted and dropped.
    void enter_reader(std::string session_id, LaneReaderEntry entry);
    // Removes and aborts the lane's reader; false when there was none.
    bool remove_reader(std::string_view session_id);
    // The lane's outcome as settling takes it: under the map's lock and the timeline's lock;
    // a lane without a reader is a timeline whose connection ended.
    [[nodiscard]] LaneOutcome snapshot(std::string_view session_id);

    [[nodiscard]] base::Guarded<Readers>::Guard lock_readers();

    // The lane resolutions waiting to be recorded, behind their own lock.
    PendingResolutions pending;

private:
    base::Guarded<Readers> readers_;
};

// The setup hook's registration: no lanes.
void register_lane_state(commands::StateRegistry& states);

}  // namespace tirzo_lanes
