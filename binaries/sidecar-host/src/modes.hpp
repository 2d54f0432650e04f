#pragma once
// The host's modes: one flag each, one request in, one reply out.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"

namespace sidecar {

enum class Mode : uint8_t { RepositoryView, SystemMap, PlanSource, Materialize, ProviderCatalog };

struct ModeSpec {
    std::string_view flag;
    std::string_view contract;
    std::size_t requestLimit;  // the request without its line feed
    std::string_view unavailable;  // the mode's reason when it has no answer
};
[[nodiscard]] const ModeSpec& mode_spec(Mode mode);
[[nodiscard]] std::optional<Mode> mode_of_flag(std::string_view flag);
// The longest request of any mode, without its line feed.
[[nodiscard]] std::size_t longest_request();

// The key variables of the catalog mode, taken out of our environment at start.
using KeyVariables = std::map<std::string, std::string>;
[[nodiscard]] KeyVariables take_key_variables();

// The reply to one request of MODE, compact, without its line feed. A request that cannot
// be read gets the mode's "unavailable" reply, echoing what of its envelope is readable.
[[nodiscard]] std::string answer(Mode mode, std::string_view request, const KeyVariables& keys);

// The modes themselves, given the request already parsed as one JSON object.
[[nodiscard]] std::string answer_repository_view(const base::json::Value& request);
[[nodiscard]] std::string answer_planning(Mode mode, const base::json::Value& request);
[[nodiscard]] std::string answer_provider_catalog(const base::json::Value& request, const KeyVariables& keys);

// The "unavailable" reply of MODE with REASON.
[[nodiscard]] std::string unavailable_reply(Mode mode, std::string_view request_id, std::string_view reason);

}  // namespace sidecar
