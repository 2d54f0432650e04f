// Any input: the reader with its fast path for common forms gives exactly what the plain
// nlohmann-driven reader gives, the same document or the same refusal text, under both
// duplicate-key policies and a shallow depth limit.
#include "zorva/base/json.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace json = base::json;

namespace {

void same(std::string_view text, const json::ParseOptions& options) {
    auto fast = json::parse(text, options);
    auto reference = json::detail::parse_reference(text, options);
    bool agree = fast.has_value() == reference.has_value() &&
                 (fast ? *fast == *reference && json::write(*fast) == json::write(*reference)
                       : fast.error() == reference.error());
    if (agree) return;
    std::fprintf(stderr, "json fast fuzz: readers disagree (%s / %s)\n", fast ? "accepted" : fast.error().c_str(),
                 reference ? "accepted" : reference.error().c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    same(text, {});
    same(text, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::KeepLast});
    same(text, json::ParseOptions{.max_depth = 2});
    return 0;
}
