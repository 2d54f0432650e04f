#include "zorva/providers/host_reply.hpp"

#include <algorithm>
#include <array>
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

void write_provider_catalog_model(base::json::Writer& w, const ProviderCatalogModel& model) {
    base::json::write_record(w, model);
}

}  // namespace providers
