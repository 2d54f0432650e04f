// Any input: the pull reader never vouches for a text the document reader refuses, and
// where it vouches, the value it reads is the document the document reader makes, under
// both duplicate-key policies it reads and a shallow depth limit.
#include "zorva/base/json.hpp"
#include "zorva/base/json_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace json = base::json;

namespace {

[[noreturn]] void disagree(const char* what) {
    std::fprintf(stderr, "json reader fuzz: %s\n", what);
    std::abort();
}

void same(std::string_view text, const json::ParseOptions& options) {
    auto document = json::parse(text, options);
    json::Reader skipping(text, options);
    const bool vouched = skipping.skip() && skipping.end();
    if (vouched && !document) disagree("vouched for a refused text");
    json::Reader reading(text, options);
    json::Value value;
    const bool read = reading.value(value) && reading.end();
    if (read != vouched) disagree("skipping and reading disagree");
    if (read && !(value == *document && json::write(value) == json::write(*document)))
        disagree("read another document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    same(text, {});
    same(text, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::KeepAll});
    same(text, json::ParseOptions{.max_depth = 2});
    return 0;
}
