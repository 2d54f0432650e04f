#include "zorva/providers/host_reply.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace providers {

namespace {

bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
}

bool is_env_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 96 || name.front() < 'A' || name.front() > 'Z') return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool sized(std::string_view text, size_t most) { return !text.empty() && text.size() <= most; }

}  // namespace

base::Result<HostResponse, std::string> parse_host_response(std::string_view captured) {
    base::json::Value value = TRY(base::json::parse(captured));
    // A projection can be megabytes: it is moved out of the parsed reply, not copied, and the
    // record is read over what is left (an empty text of the same type in its place).
    std::optional<std::string> projection;
    if (base::json::Value* p = value.find("projectionJson"); p && p->is_string()) {
        projection = std::move(p->as_string());
        p->as_string().clear();
    }
    HostResponse reply = TRY(base::json::decode<HostResponse>(value));
    if (projection) reply.projectionJson = std::move(projection);
    return reply;
}

base::Result<CatalogHostResponse, std::string> parse_catalog_host_response(std::string_view captured) {
    base::json::Value value = TRY(base::json::parse(captured));
    if (const base::json::Value* models = value.find("models"); models && models->is_null())
        return base::fail(std::string("invalid type: null, expected a sequence"));
    return base::json::decode<CatalogHostResponse>(value);
}

bool is_reasoning_effort(std::string_view word) {
    static constexpr std::array<std::string_view, 7> kWords = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};
    return std::ranges::find(kWords, word) != kWords.end();
}

bool is_valid_catalog_model(const ProviderCatalogModel& m) {
    static constexpr std::array<std::string_view, 4> kSources = {"codex-account", "opencode-config",
                                                                 "opencode-catalog", "native-connection"};
    if (std::ranges::find(kSources, m.source) == kSources.end()) return false;
    if (!sized(m.providerId, 96) || m.providerId == "vorlan-inference") return false;
    if (m.value.size() > 384 || !m.value.starts_with(m.providerId + "/") || !std::ranges::all_of(m.value, is_value_char))
        return false;
    if (!sized(m.modelId, 256) || !sized(m.name, 256)) return false;
    if (m.credentialEnvNames.size() > 8 || !std::ranges::all_of(m.credentialEnvNames, is_env_name)) return false;
    if (m.contextWindowTokens && (*m.contextWindowTokens < 1 || *m.contextWindowTokens > 9'007'199'254'740'991ULL))
        return false;
    if (m.reasoningEfforts && (m.reasoningEfforts->size() > 8 ||
                               !std::ranges::all_of(*m.reasoningEfforts, [](const std::string& w) {
                                   return is_reasoning_effort(w);
                               })))
        return false;
    if (m.defaultReasoningEffort) {
        if (!is_reasoning_effort(*m.defaultReasoningEffort) || !m.reasoningEfforts ||
            std::ranges::find(*m.reasoningEfforts, *m.defaultReasoningEffort) == m.reasoningEfforts->end())
            return false;
    }
    return true;
}

ProviderResult<AcceptedCatalog> accept_catalog_reply(std::string_view captured, std::string_view request_id) {
    const auto invalid = base::fail(LocalProviderError::CatalogProtocolInvalid);
    auto parsed = parse_catalog_host_response(captured);
    if (!parsed) return invalid;
    CatalogHostResponse& reply = *parsed;
    if (reply.contractVersion != kProviderCatalogHostContract || reply.requestId != request_id) return invalid;
    if (reply.status == "ready") {
        if (reply.reason || reply.models.size() > kMaxCatalogModels) return invalid;
        std::set<std::string_view> seen;
        for (const ProviderCatalogModel& model : reply.models)
            if (!is_valid_catalog_model(model) || !seen.insert(model.value).second) return invalid;
        if (reply.codexProvenance && *reply.codexProvenance != "live" && *reply.codexProvenance != "cache" &&
            *reply.codexProvenance != "unavailable")
            return invalid;
        return AcceptedCatalog{std::move(reply.models), std::move(reply.codexProvenance)};
    }
    if (reply.status == "unavailable" && reply.models.empty() &&
        reply.reason == local_provider_error_code(LocalProviderError::CatalogUnavailable))
        return base::fail(LocalProviderError::CatalogUnavailable);
    return invalid;
}

void write_provider_catalog_model(base::json::Writer& w, const ProviderCatalogModel& model) {
    base::json::write_record(w, model);
}

}  // namespace providers
