#include "zorva/providers/host_reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zorva/base/json_direct.hpp"

namespace providers {

namespace {

// The bytes allowed in a model's value and in an environment name, by byte: a catalog holds
// up to 1000 models of several hundred such bytes each.
constexpr uint8_t kValueByte = 1, kEnvByte = 2;
constexpr std::array<uint8_t, 256> kByteClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
        if (upper || digit || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '/' || c == ':' || c == '_')
            classes[c] |= kValueByte;
        if (upper || digit || c == '_') classes[c] |= kEnvByte;
    }
    return classes;
}();

#if defined(__SSE2__)
// Bytes of V within [LO, HI] (unsigned).
__m128i within(__m128i v, char lo, char hi) {
    const __m128i span = _mm_set1_epi8(static_cast<char>(hi - lo));
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_max_epu8(shifted, span), span);
}
#endif

// Whether every byte of TEXT is of class CLS: sixteen at a time, then by the table.
bool all_of_class(std::string_view text, uint8_t cls) {
    const char* p = text.data();
    const char* end = p + text.size();
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i ok = _mm_or_si128(within(v, 'A', 'Z'), within(v, '0', '9'));
        ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        if (cls == kValueByte) ok = _mm_or_si128(ok, _mm_or_si128(within(v, 'a', 'z'), within(v, '-', ':')));
        if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
    }
#endif
    for (; p != end; ++p)
        if (!(kByteClasses[static_cast<unsigned char>(*p)] & cls)) return false;
    return true;
}

bool is_env_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 96 || name.front() < 'A' || name.front() > 'Z') return false;
    return all_of_class(name, kEnvByte);
}

bool sized(std::string_view text, size_t most) { return !text.empty() && text.size() <= most; }

}  // namespace

// Both forms are read straight from the captured text into the record when the direct
// reader vouches for the result; a reply it cannot vouch for (a refused one among them) is
// read the long way below, which gives every refusal.

base::Result<HostResponse, std::string> parse_host_response(std::string_view captured) {
    if (HostResponse direct; base::json::read_direct(captured, direct)) return direct;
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

namespace {

// The catalog form as the direct reading takes it: `models` required, so that a reply
// without it, or with null for it, is read the long way, which tells the two apart.
constexpr auto kCatalogReplyDirect = [] {
    namespace json = base::json;
    using R = CatalogHostResponse;
    return json::record<R>("struct CatalogHostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::field("models", &R::models), json::field("reason", &R::reason),
                           json::field("codexProvenance", &R::codexProvenance))
        .with(kSkipUnknown);
}();
static_assert(base::json::detail::keys_of(kCatalogReplyDirect) ==
              base::json::detail::keys_of(base::json::detail::description_of<CatalogHostResponse>));

}  // namespace

base::Result<CatalogHostResponse, std::string> parse_catalog_host_response(std::string_view captured) {
    if (CatalogHostResponse direct; base::json::read_direct<kCatalogReplyDirect>(captured, direct)) return direct;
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
    if (m.value.size() > 384 || m.value.size() <= m.providerId.size() || !m.value.starts_with(m.providerId) ||
        m.value[m.providerId.size()] != '/' || !all_of_class(m.value, kValueByte))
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
        std::vector<std::string_view> values;
        values.reserve(reply.models.size());
        for (const ProviderCatalogModel& model : reply.models) {
            if (!is_valid_catalog_model(model)) return invalid;
            values.push_back(model.value);
        }
        std::ranges::sort(values);
        if (std::ranges::adjacent_find(values) != values.end()) return invalid;  // one value twice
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

namespace {

// Steps through a text that must be, byte for byte, what the writer makes of a model list.
// The writer escapes only '"', '\\' and bytes below 0x20, so a string whose text between its
// quotes is its decoded value (no escape in it) is written exactly so.
class WrittenForm {
public:
    explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
    const char* at() const { return p_; }

    bool literal(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }
    bool string(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() + 2 || p_[0] != '"' || p_[s.size() + 1] != '"' ||
            std::memcmp(p_ + 1, s.data(), s.size()) != 0)
            return false;
        p_ += s.size() + 2;
        return true;
    }
    bool strings(const std::vector<std::string>& list) {
        if (!literal("[")) return false;
        for (std::size_t i = 0; i < list.size(); ++i)
            if ((i && !literal(",")) || !string(list[i])) return false;
        return literal("]");
    }
    bool integer(uint64_t n) {
        char digits[24];
        auto written = std::to_chars(digits, digits + sizeof digits, n);
        return literal(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    }

    // One model in the member order and presence rules of its description.
    bool model(const ProviderCatalogModel& m) {
        bool first = true;
        const auto key = [&](std::string_view name) {
            bool ok = literal(first ? "{\"" : ",\"") && literal(name) && literal("\":");
            first = false;
            return ok;
        };
        if (m.contextWindowTokens && !(key("contextWindowTokens") && integer(*m.contextWindowTokens))) return false;
        if (m.reasoningEfforts && !(key("reasoningEfforts") && strings(*m.reasoningEfforts))) return false;
        if (m.defaultReasoningEffort && !(key("defaultReasoningEffort") && string(*m.defaultReasoningEffort)))
            return false;
        return key("value") && string(m.value) && key("providerId") && string(m.providerId) && key("modelId") &&
               string(m.modelId) && key("name") && string(m.name) && key("source") && string(m.source) &&
               key("credentialEnvNames") && strings(m.credentialEnvNames) && literal("}");
    }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_written_models(std::string_view output,
                                                                       const std::vector<ProviderCatalogModel>& models) {
    // Any stretch that compares equal is the writer's text of these models, wherever in the
    // output it stands; the first "models" key is where a host that writes our form puts it.
    constexpr std::string_view kKey = "\"models\":";
    std::size_t key = output.find(kKey);
    if (key == std::string_view::npos) return std::nullopt;
    const std::size_t at = key + kKey.size();
    WrittenForm form(output.substr(at));
    if (!form.literal("[")) return std::nullopt;
    for (std::size_t i = 0; i < models.size(); ++i)
        if ((i && !form.literal(",")) || !form.model(models[i])) return std::nullopt;
    if (!form.literal("]")) return std::nullopt;
    return std::pair{at, static_cast<std::size_t>(form.at() - (output.data() + at))};
}

ProviderResult<AcceptedCatalog> accept_catalog_output(std::string output, std::string_view request_id) {
    AcceptedCatalog accepted = TRY(accept_catalog_reply(output, request_id));
    if (auto found = find_written_models(output, accepted.models))
        accepted.modelsText = ModelsText(std::move(output), found->first, found->second);
    return accepted;
}

void write_provider_catalog_model(base::json::Writer& w, const ProviderCatalogModel& model) {
    base::json::write_record(w, model);
}

}  // namespace providers
