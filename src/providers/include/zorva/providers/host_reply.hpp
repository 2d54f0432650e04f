#pragma once
// The one-shot sidecar host's reply: one JSON value on its standard output, in one of two
// forms. The projection form (system map, repository view) is read strictly; the catalog
// form (provider catalog) skips members it does not know, but every model in it is read
// strictly, and one bad model refuses the whole reply.
//
//   auto reply = TRY(providers::parse_host_response(captured));          // projection form
//   auto catalog = TRY(providers::accept_catalog_reply(captured, request_id));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/providers/provider_settings.hpp"

namespace providers {

inline constexpr std::string_view kProviderCatalogHostContract = "zorva-local-provider-catalog-host.v1";
inline constexpr size_t kMaxCatalogModels = 1000;

// The projection form.
struct HostResponse {
    std::string contractVersion;
    std::string requestId;
    std::string status;
    std::optional<std::string> projectionJson;
    std::optional<std::string> reason;
};
constexpr auto json_record(const HostResponse*) {
    namespace json = base::json;
    using R = HostResponse;
    return json::record<R>("struct HostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::field("projectionJson", &R::projectionJson), json::field("reason", &R::reason))
        .with(detail::kStrict);
}

struct ProviderCatalogModel {
    std::optional<uint64_t> contextWindowTokens;
    std::optional<std::vector<std::string>> reasoningEfforts;
    std::optional<std::string> defaultReasoningEffort;
    std::string value;
    std::string providerId;
    std::string modelId;
    std::string name;
    std::string source;
    std::vector<std::string> credentialEnvNames;
    bool operator==(const ProviderCatalogModel&) const = default;
};
// Written with absent optional members left out (never null).
constexpr auto json_record(const ProviderCatalogModel*) {
    namespace json = base::json;
    using R = ProviderCatalogModel;
    return json::record<R>("struct ProviderCatalogModel",
                           json::field("contextWindowTokens", &R::contextWindowTokens).omit_empty(),
                           json::field("reasoningEfforts", &R::reasoningEfforts).omit_empty(),
                           json::field("defaultReasoningEffort", &R::defaultReasoningEffort).omit_empty(),
                           json::field("value", &R::value), json::field("providerId", &R::providerId),
                           json::field("modelId", &R::modelId), json::field("name", &R::name),
                           json::field("source", &R::source),
                           json::field("credentialEnvNames", &R::credentialEnvNames))
        .with(detail::kStrict);
}

// The catalog form.
struct CatalogHostResponse {
    std::string contractVersion;
    std::string requestId;
    std::string status;
    std::vector<ProviderCatalogModel> models;
    std::optional<std::string> reason;
    std::optional<std::string> codexProvenance;
};
inline constexpr base::json::RecordPolicy kSkipUnknown{.unknown_fields = base::json::UnknownFields::Ignore,
                                                       .array_form = false};
constexpr auto json_record(const CatalogHostResponse*) {
    namespace json = base::json;
    using R = CatalogHostResponse;
    return json::record<R>("struct CatalogHostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::defaulted("models", &R::models), json::field("reason", &R::reason),
                           json::field("codexProvenance", &R::codexProvenance))
        .with(kSkipUnknown);
}

// Exactly one JSON value, white space around it allowed.
[[nodiscard]] base::Result<HostResponse, std::string> parse_host_response(std::string_view captured);
// `models` given as null is refused; absent is an empty list.
[[nodiscard]] base::Result<CatalogHostResponse, std::string> parse_catalog_host_response(std::string_view captured);

[[nodiscard]] bool is_reasoning_effort(std::string_view word);
[[nodiscard]] bool is_valid_catalog_model(const ProviderCatalogModel& model);

// The JSON text of a list of models exactly as the reply writes it ("[" and the models as
// write_provider_catalog_model writes them, comma-separated, and "]"), kept inside the
// host's output it was found in, so that a reply of up to 2 MiB is copied once instead of
// written again. Empty when the host wrote its list in any other form (white space, null
// members, escapes, another member order): the reply then writes the models itself.
class ModelsText {
public:
    ModelsText() = default;
    ModelsText(std::string output, std::size_t at, std::size_t size)
        : output_(std::move(output)), at_(at), size_(size) {}
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::string_view view() const { return std::string_view(output_).substr(at_, size_); }

    // The whole output, given up, with where the list stands in it.
    struct Parts {
        std::string output;
        std::size_t at = 0, size = 0;
    };
    [[nodiscard]] Parts release() && {
        Parts parts{std::move(output_), at_, size_};
        output_.clear();
        at_ = size_ = 0;
        return parts;
    }

private:
    std::string output_;
    std::size_t at_ = 0, size_ = 0;
};

// Where, in OUTPUT, the models of MODELS stand exactly as the reply would write them: the
// offset and length of that list's text, or none.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find_written_models(
    std::string_view output, const std::vector<ProviderCatalogModel>& models);

// What a catalog's models tell as a whole: whether any comes from a Codex account, from
// OpenCode (its catalog or configuration, or a native connection) or is routed through
// OpenRouter (the "openrouter" provider or a native connection's alias).
struct CatalogSources {
    bool codex = false, openCode = false, openRouter = false;
    void count(std::string_view provider_id, std::string_view source);
};

struct AcceptedCatalog {
    // In the host's order. Empty where judge_catalog_output kept only their text.
    std::vector<ProviderCatalogModel> models;
    std::optional<std::string> codexProvenance;
    ModelsText modelsText;  // the text of exactly the accepted models, when it could be kept
    CatalogSources sources;
};
// Judges a captured catalog reply against the request it answers:
// "local_provider_catalog_protocol_invalid" or "local_provider_catalog_unavailable".
[[nodiscard]] ProviderResult<AcceptedCatalog> accept_catalog_reply(std::string_view captured,
                                                                  std::string_view request_id);
// The same for the whole output of a run, which it keeps when the models can be copied
// from it (modelsText).
[[nodiscard]] ProviderResult<AcceptedCatalog> accept_catalog_output(std::string output,
                                                                   std::string_view request_id);
// The same judgement for a reply that is only written out again. Where the host wrote its
// models in the writer's own form (the form modelsText keeps), each is checked where it
// stands, with no record made of it: the models stay empty and only their text is kept.
// Any other form, and every refusal, is accept_catalog_output's.
[[nodiscard]] ProviderResult<AcceptedCatalog> judge_catalog_output(std::string output, std::string_view request_id);

void write_provider_catalog_model(base::json::Writer& w, const ProviderCatalogModel& model);

}  // namespace providers
