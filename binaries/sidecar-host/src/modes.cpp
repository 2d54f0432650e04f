/*
 * Checks one request against its mode's limits and contract, sets a time budget for git, and hands
 * the parsed object to the function that answers that mode. A single table gives each mode its
 * flag, contract, size limit and fallback reason, and the lookups here all read it. Requests that
 * fail a check get an "unavailable" reply in the mode's own shape. Key variables are collected
 * separately, before any request is read, and reach only the catalog mode.
 */
#include "modes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "records.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace sidecar {

namespace {

// The catalog's request carries every connection with its explicit model ids: the largest
// that stored settings make (the store holds 19 connections of 200 ids of 256 bytes, each
// with a 512-byte endpoint, in its 1 MiB of content; under a repository path of 4,095
// bytes) is about 1.03 MB, so stored settings are always read, never refused for their size.
constexpr std::size_t kCatalogRequestLimit = 2'097'152;

// The rows stand in the order of the Mode enumerators: mode_spec uses the mode as an index and
// mode_of_flag turns an index back into a mode. A row out of place would give a mode another's
// contract and limit.
constexpr std::array<ModeSpec, 5> kModes = {{
    {"--local-repository-view", "zorva-local-repository-view-host.v1", 16'384, "local_repository_view_unavailable"},
    {"--local-system-map", "zorva-local-system-map-host.v1", 524'288, "local_system_map_unavailable"},
    {"--local-plan-source", "zorva-local-plan-source-host.v1", 524'288, "local_plan_source_unavailable"},
    {"--local-plan-source-materialize", "zorva-local-plan-source-materialize-host.v1", 524'288,
     "local_plan_source_unavailable"},
    {"--local-provider-catalog", "zorva-local-provider-catalog-host.v1", kCatalogRequestLimit,
     "local_provider_catalog_unavailable"},
}};

// Below the app's own deadline for the run, so that a repository that stalls git still
// gets an answer from us rather than a kill.
std::chrono::milliseconds git_budget(Mode mode) {
    // Nine minutes for materialising, 100 seconds for the other modes.
    return mode == Mode::Materialize ? std::chrono::milliseconds(540'000) : std::chrono::milliseconds(100'000);
}

// Matches by ending, so the variables of a provider not named here are taken too: both
// "EXAMPLE_API_KEY" and "EXAMPLE_BASE_URL" qualify.
bool is_key_variable(std::string_view name) {
    return name.ends_with("_API_KEY") || name.ends_with("_BASE_URL");
}

}  // namespace

// Accepts any JSON value as it is and cannot fail, so whoever uses the value has to check its
// type.
json::Status read_any(const json::Value& v, json::Value& out) {
    out = v;
    return {};
}

void write_any(json::Writer& w, const json::Value& v) { w.value(v); }

const ModeSpec& mode_spec(Mode mode) { return kModes[static_cast<std::size_t>(mode)]; }

// Taken from the table, so raising a mode's limit also raises how much of standard input is read.
std::size_t longest_request() {
    std::size_t longest = 0;
    for (const ModeSpec& spec : kModes) longest = std::max(longest, spec.requestLimit);
    return longest;
}

std::optional<Mode> mode_of_flag(std::string_view flag) {
    for (std::size_t i = 0; i < kModes.size(); ++i)
        if (kModes[i].flag == flag) return static_cast<Mode>(i);
    return std::nullopt;
}

KeyVariables take_key_variables() {
    KeyVariables keys;
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable(*entry);
        std::size_t equals = variable.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = variable.substr(0, equals);
        if (!is_key_variable(name)) continue;
        // Splits at the first equals sign, so a value may contain more of them. If a name occurs
        // twice, emplace keeps the first value.
        keys.emplace(std::string(name), std::string(variable.substr(equals + 1)));
        names.emplace_back(name);
    }
    // Removed only after the walk, since unsetenv may shift the entries of environ while they are
    // being read.
    for (const std::string& name : names) ::unsetenv(name.c_str());
    return keys;
}

std::string unavailable_reply(Mode mode, std::string_view request_id, std::string_view reason) {
    const ModeSpec& spec = mode_spec(mode);
    // The modes share three reply shapes, each with its empty parts left out and the reason filled
    // in.
    switch (mode) {
        case Mode::RepositoryView:
        case Mode::SystemMap:
            return json::to_json(ProjectionReply{std::string(spec.contract), std::string(request_id), "unavailable",
                                                 std::nullopt, std::string(reason)});
        case Mode::PlanSource:
        case Mode::Materialize:
            return json::to_json(PlanSourceReply{std::string(spec.contract), std::string(request_id), "unavailable",
                                                 std::nullopt, std::nullopt, std::string(reason)});
        case Mode::ProviderCatalog:
            return json::to_json(CatalogReply{std::string(spec.contract), std::string(request_id), "unavailable", {},
                                              std::string(reason), std::nullopt});
    }
    return {};
}

std::string answer(Mode mode, std::string_view request, const KeyVariables& keys) {
    const ModeSpec& spec = mode_spec(mode);
    auto refuse = [&](std::string_view request_id) { return unavailable_reply(mode, request_id, spec.unavailable); };
    // Only one line feed is taken off, before the size check: 16,384 bytes and a line feed pass
    // for the repository view, 16,385 bytes do not.
    if (request.ends_with('\n')) request.remove_suffix(1);
    if (request.size() > spec.requestLimit || !base::is_valid_utf8(request)) return refuse("");
    auto parsed = json::parse(request);
    if (!parsed || !parsed->is_object()) return refuse("");
    const json::Value* id = parsed->find("requestId");
    const json::Value* contract = parsed->find("contractVersion");
    // Read before the contract is checked, so that even a request for another contract gets its
    // own id back. An id that is not a string becomes empty.
    std::string request_id = id && id->is_string() ? id->as_string() : std::string();
    if (!contract || !contract->is_string() || contract->as_string() != spec.contract) return refuse(request_id);

    // Must stay alive across the switch: it holds the time budget for the git commands the modes
    // run. Refusals above need no git and return before it starts.
    zorva::git::GitDeadlineScope deadline(std::make_shared<zorva::git::GitDeadline>(git_budget(mode)));
    switch (mode) {
        case Mode::RepositoryView: return answer_repository_view(*parsed);
        case Mode::SystemMap:
        case Mode::PlanSource:
        case Mode::Materialize: return answer_planning(mode, *parsed);
        case Mode::ProviderCatalog: return answer_provider_catalog(*parsed, keys);
    }
    return refuse(request_id);
}

}  // namespace sidecar
