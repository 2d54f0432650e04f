#include "zorva/providers/host_reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zorva/base/json_direct.hpp"
#include "zorva/base/json_reader.hpp"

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

// Whether a value comes twice. Each is ordered by what follows its first slash, then by what
// precedes it: one order of the texts all the same, but the models of one provider, which
// share everything up to the slash, are told apart by their first bytes.
bool any_value_twice(std::span<const std::string_view> values) {
    struct Split {
        std::string_view after, before;
        auto operator<=>(const Split&) const = default;
    };
    std::vector<Split> split;
    split.reserve(values.size());
    for (std::string_view value : values) {
        const std::size_t slash = std::min(value.find('/'), value.size());
        split.push_back({value.substr(slash), value.substr(0, slash)});
    }
    std::ranges::sort(split);
    return std::ranges::adjacent_find(split) != split.end();
}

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

namespace {

// A model's members as they stand in a text or a record: the checks read only these.
struct ModelView {
    std::optional<uint64_t> contextWindowTokens;
    bool hasEfforts = false;
    std::array<std::string_view, 8> efforts{};
    std::size_t effortCount = 0;
    std::optional<std::string_view> defaultEffort;
    std::string_view value, providerId, modelId, name, source;
    std::array<std::string_view, 8> envNames{};
    std::size_t envCount = 0;
};

bool is_valid_model(const ModelView& m) {
    static constexpr std::array<std::string_view, 4> kSources = {"codex-account", "opencode-config",
                                                                 "opencode-catalog", "native-connection"};
    if (std::ranges::find(kSources, m.source) == kSources.end()) return false;
    if (!sized(m.providerId, 96) || m.providerId == "vorlan-inference") return false;
    if (m.value.size() > 384 || m.value.size() <= m.providerId.size() || !m.value.starts_with(m.providerId) ||
        m.value[m.providerId.size()] != '/' || !all_of_class(m.value, kValueByte))
        return false;
    if (!sized(m.modelId, 256) || !sized(m.name, 256)) return false;
    const std::span<const std::string_view> env(m.envNames.data(), m.envCount);
    if (!std::ranges::all_of(env, is_env_name)) return false;
    if (m.contextWindowTokens && (*m.contextWindowTokens < 1 || *m.contextWindowTokens > 9'007'199'254'740'991ULL))
        return false;
    const std::span<const std::string_view> efforts(m.efforts.data(), m.effortCount);
    if (m.hasEfforts && !std::ranges::all_of(efforts, is_reasoning_effort)) return false;
    if (m.defaultEffort) {
        if (!is_reasoning_effort(*m.defaultEffort) || !m.hasEfforts ||
            std::ranges::find(efforts, *m.defaultEffort) == efforts.end())
            return false;
    }
    return true;
}

}  // namespace

void CatalogSources::count(std::string_view provider_id, std::string_view source) {
    const bool routed = provider_id == "openrouter" || provider_id.starts_with(kConnectionAliasPrefix);
    if (source == "codex-account") codex = true;
    if (source == "native-connection" || (!routed && (source == "opencode-catalog" || source == "opencode-config")))
        openCode = true;
    if (routed) openRouter = true;
}

bool is_valid_catalog_model(const ProviderCatalogModel& m) {
    // At most eight of each: more is refused before any of them is looked at.
    if (m.credentialEnvNames.size() > 8 || (m.reasoningEfforts && m.reasoningEfforts->size() > 8)) return false;
    ModelView view{m.contextWindowTokens, m.reasoningEfforts.has_value(), {}, 0, m.defaultReasoningEffort,
                   m.value, m.providerId, m.modelId, m.name, m.source, {}, 0};
    for (const std::string& name : m.credentialEnvNames) view.envNames[view.envCount++] = name;
    if (m.reasoningEfforts)
        for (const std::string& word : *m.reasoningEfforts) view.efforts[view.effortCount++] = word;
    return is_valid_model(view);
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
        CatalogSources sources;
        for (const ProviderCatalogModel& model : reply.models) {
            if (!is_valid_catalog_model(model)) return invalid;
            values.push_back(model.value);
            sources.count(model.providerId, model.source);
        }
        if (any_value_twice(values)) return invalid;
        if (reply.codexProvenance && *reply.codexProvenance != "live" && *reply.codexProvenance != "cache" &&
            *reply.codexProvenance != "unavailable")
            return invalid;
        return AcceptedCatalog{std::move(reply.models), std::move(reply.codexProvenance), {}, sources};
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

namespace {

using base::json::Reader;

// A list of models read where it stands, in the writer's own form, by a cursor alone: every
// token must stand exactly where the writer puts it (no white space, no escape, no null
// member, the description's member order), and each string is held to the reader's rules
// (UTF-8, no control character). A text of that form is valid JSON, which the envelope's
// reader then steps over. The checks of each model are is_valid_model's.
class WrittenModelsReader {
public:
    WrittenModelsReader(const char* cursor, const char* end) : c_(cursor), end_(end) {}

    // The list at the cursor (white space before it allowed): its text, or none.
    std::optional<std::string_view> models(std::vector<std::string_view>& values, CatalogSources& sources) {
        while (c_ != end_ && (*c_ == ' ' || *c_ == '\n' || *c_ == '\r' || *c_ == '\t')) ++c_;
        const char* open = c_;
        if (!at('[')) return std::nullopt;
        if (!at(']')) {
            for (std::size_t count = 0;; ++count) {
                if (count == kMaxCatalogModels) return std::nullopt;
                ModelView m;
                if (!model(m) || !is_valid_model(m)) return std::nullopt;
                values.push_back(m.value);
                sources.count(m.providerId, m.source);
                if (at(']')) break;
                if (!at(',')) return std::nullopt;
            }
        }
        return std::string_view(open, static_cast<std::size_t>(c_ - open));
    }

private:
    static constexpr std::size_t kMembers = 9, kFirstRequired = 3;

    bool at(char expected) {
        if (c_ == end_ || *c_ != expected) return false;
        ++c_;
        return true;
    }

    template <std::size_t N>
    bool literal(const char (&text)[N]) {
        if (static_cast<std::size_t>(end_ - c_) < N - 1 || std::memcmp(c_, text, N - 1) != 0) return false;
        c_ += N - 1;
        return true;
    }

    // The key of member I of the description, with its colon.
    bool key(std::size_t i) {
        switch (i) {
            case 0: return literal("\"contextWindowTokens\":");
            case 1: return literal("\"reasoningEfforts\":");
            case 2: return literal("\"defaultReasoningEffort\":");
            case 3: return literal("\"value\":");
            case 4: return literal("\"providerId\":");
            case 5: return literal("\"modelId\":");
            case 6: return literal("\"name\":");
            case 7: return literal("\"source\":");
            default: return literal("\"credentialEnvNames\":");
        }
    }

    bool string(std::string_view& out) {
        const char* close = base::json::plain_string_end(c_, end_);
        if (!close) return false;
        out = std::string_view(c_ + 1, static_cast<std::size_t>(close - c_ - 1));
        c_ = close + 1;
        return true;
    }

    // A list of at most eight strings.
    bool strings(std::array<std::string_view, 8>& out, std::size_t& count) {
        count = 0;
        if (!at('[')) return false;
        if (at(']')) return true;
        for (;;) {
            if (count == out.size() || !string(out[count++])) return false;
            if (at(']')) return true;
            if (!at(',')) return false;
        }
    }

    // An integer as the writer writes one: its shortest decimal digits.
    bool integer(uint64_t& out) {
        const char* digits = c_;
        while (c_ != end_ && *c_ >= '0' && *c_ <= '9') ++c_;
        const auto length = static_cast<std::size_t>(c_ - digits);
        if (length == 0 || length > 20 || (digits[0] == '0' && length > 1)) return false;
        const auto parsed = std::from_chars(digits, c_, out);
        return parsed.ec == std::errc() && parsed.ptr == c_;
    }

    bool model(ModelView& m) {
        if (!at('{')) return false;
        for (std::size_t next = 0; next < kMembers;) {
            if (next > 0 && !at(',')) return false;
            // Only the optional members may be left out.
            std::size_t i = next;
            while (!key(i)) {
                if (i >= kFirstRequired) return false;
                ++i;
            }
            next = i + 1;
            bool read = false;
            switch (i) {
                case 0: read = integer(m.contextWindowTokens.emplace()); break;
                case 1: read = m.hasEfforts = strings(m.efforts, m.effortCount); break;
                case 2: read = string(m.defaultEffort.emplace()); break;
                case 3: read = string(m.value); break;
                case 4: read = string(m.providerId); break;
                case 5: read = string(m.modelId); break;
                case 6: read = string(m.name); break;
                case 7: read = string(m.source); break;
                default: read = strings(m.envNames, m.envCount); break;
            }
            if (!read) return false;
        }
        return at('}');
    }

    const char* c_;
    const char* end_;
};

// A string member of the envelope as plain text (none for an escape or another kind).
std::optional<std::string_view> plain_string(Reader& r) {
    std::string_view body;
    bool escaped = false;
    if (!r.string_body(body, escaped) || escaped) return std::nullopt;
    return body;
}

// The ready reply whose models are in the writer's form, judged as accept_catalog_reply
// judges it; none for anything else, which the long way reads and judges.
std::optional<AcceptedCatalog> judge_written_catalog(std::string& output, std::string_view request_id) {
    Reader r(output);
    if (!r.begin_object()) return std::nullopt;
    bool contract = false, request = false, ready = false;
    std::optional<std::string_view> models, provenance;
    std::vector<std::string_view> values;
    CatalogSources sources;
    for (std::string_view key; r.member(key);) {
        if (key == "contractVersion") {
            auto text = plain_string(r);
            contract = text && *text == kProviderCatalogHostContract;
            if (!contract) return std::nullopt;
        } else if (key == "requestId") {
            auto text = plain_string(r);
            request = text && *text == request_id;
            if (!request) return std::nullopt;
        } else if (key == "status") {
            auto text = plain_string(r);
            ready = text && *text == "ready";
            if (!ready) return std::nullopt;
        } else if (key == "reason") {
            if (!r.null()) return std::nullopt;  // a ready reply has none
        } else if (key == "codexProvenance") {
            if (r.peek() == Reader::Kind::Null) {
                if (!r.null()) return std::nullopt;
            } else if (!(provenance = plain_string(r))) {
                return std::nullopt;
            }
        } else if (key == "models") {
            // Between the key's closing quote and the list: the colon the reader took, and
            // perhaps white space around it.
            const char* colon = key.data() + key.size() + 1;
            while (*colon != ':') ++colon;
            values.reserve(kMaxCatalogModels);
            WrittenModelsReader list(colon + 1, output.data() + output.size());
            if (!(models = list.models(values, sources)) || !r.skip_checked(*models)) return std::nullopt;
        } else if (!r.skip()) {
            return std::nullopt;
        }
    }
    if (!r.end() || !contract || !request || !ready || !models) return std::nullopt;
    if (provenance && *provenance != "live" && *provenance != "cache" && *provenance != "unavailable")
        return std::nullopt;
    if (any_value_twice(values)) return std::nullopt;
    AcceptedCatalog accepted;
    if (provenance) accepted.codexProvenance.emplace(*provenance);
    accepted.sources = sources;
    const auto at = static_cast<std::size_t>(models->data() - output.data());
    const std::size_t size = models->size();
    accepted.modelsText = ModelsText(std::move(output), at, size);
    return accepted;
}

}  // namespace

ProviderResult<AcceptedCatalog> judge_catalog_output(std::string output, std::string_view request_id) {
    if (auto judged = judge_written_catalog(output, request_id)) return std::move(*judged);
    return accept_catalog_output(std::move(output), request_id);
}

void write_provider_catalog_model(base::json::Writer& w, const ProviderCatalogModel& model) {
    base::json::write_record(w, model);
}

}  // namespace providers
