// Any input: the reader either refuses it with a text or yields a document that every
// writer mode can write and the reader reads back to the same document.
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/json_record.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace json = base::json;

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "json fuzz: %s\n", what);
    std::abort();
}

// A decoding target with a plain, an optional and a list member, so that arbitrary documents meet
// different kinds of field.
struct Probe {
    bool flag = false;
    std::optional<std::string> name;
    std::vector<std::uint32_t> counts;
};

// The pointer is never read; its type alone selects this overload.
constexpr auto json_record(const Probe*) {
    return json::record<Probe>("struct Probe", json::field("flag", &Probe::flag), json::field("name", &Probe::name),
                               json::field("counts", &Probe::counts));
}

// Only compact output is compared with the document itself. Sorted and canonical output must
// merely give the same text when read and written again. The depth limit is spelled out, so
// reading back does not hang on the default one.
void round_trip(const json::Value& doc) {
    const std::string compact = json::write(doc, json::Mode::Compact);
    auto again = json::parse(compact, json::ParseOptions{.max_depth = 1000});
    check(again.has_value(), "compact output does not parse");
    check(*again == doc, "compact output reads back different");
    check(json::write(*again) == compact, "compact output is not stable");

    const std::string sorted = json::write(doc, json::Mode::SortedKeys);
    auto sorted_again = json::parse(sorted, json::ParseOptions{.max_depth = 1000});
    check(sorted_again.has_value(), "sorted output does not parse");
    check(json::write(*sorted_again, json::Mode::SortedKeys) == sorted, "sorted output is not stable");

    const std::string canonical = json::write(doc, json::Mode::Canonical);
    auto canonical_again = json::parse(canonical, json::ParseOptions{.max_depth = 1000});
    check(canonical_again.has_value(), "canonical output does not parse");
    check(json::write(*canonical_again, json::Mode::Canonical) == canonical, "canonical output is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = json::parse(text);
    if (doc) {
        round_trip(*doc);
        Probe probe;
        // Most documents will not fit Probe, and that is no failure: a refusal only has to carry a
        // text.
        auto decoded = json::read(*doc, probe);
        check(decoded || !decoded.error().empty(), "a refusal without a text");
    } else {
        check(!doc.error().empty(), "a refusal without a text");
    }
    // The accepted set may only grow: {"a":1,"a":2} may be refused above and accepted here, never
    // the reverse.
    auto lenient = json::parse(text, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::KeepLast});
    check(lenient.has_value() || !doc.has_value(), "keeping the last key refuses what the strict reader accepts");
    // round_trip reads back under the default duplicate policy, so the document kept here must be
    // readable under that one as well.
    if (lenient) round_trip(*lenient);
    return 0;
}
