#pragma once
// A stand-in for the defect-resolution records a lane resolution reads: records by their
// "dres_" reference, each answering for one account and device, and a scripted failure.
// Its manners are those of the real store: a record of another identity is not found, an
// unavailable store says so, and the folders it names may be anything at all (a link, a
// name beginning with "-", a folder that has gone).
//
//   support::FakeDefectResolutions defects;
//   defects.records["dres_..."] = {.facts = {...}};
//   services.defects = defects.lookup();
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zorva/tirzo_lanes/resolve.hpp"

namespace support {

struct FakeDefectResolutions {
    struct Entry {
        std::string accountRef = "acct-1";
        std::string deviceRef = "device-1";
        tirzo_lanes::DefectResolutionFacts facts;
    };
    std::map<std::string, Entry> records;
    std::optional<std::string> failure;  // e.g. "defect_resolution_unavailable"
    int lookups = 0;

    tirzo_lanes::DefectResolutionLookup lookup() {
        return [this](broker::BrokerRuntimeState&, std::string_view ref, std::string_view account,
                      std::string_view device) -> base::Result<tirzo_lanes::DefectResolutionFacts, std::string> {
            ++lookups;
            if (failure) return base::fail(*failure);
            auto it = records.find(std::string(ref));
            if (it == records.end() || it->second.accountRef != account || it->second.deviceRef != device)
                return base::fail(std::string("defect_resolution_not_found"));
            return it->second.facts;
        };
    }
};

}  // namespace support
