/*
 * Writes evidence values in canonical form and reads evidence text under matching rules. The
 * writers share one serializer mode, so a string and a stream receive the same bytes. Reading
 * parses first and then, if needed, walks the tree to turn negative zero literals into integers.
 */
#include "zorva/lane_receipts/canonical.hpp"

#include <cstdint>

#include "zorva/base/json_stream.hpp"

namespace lane_receipts {

namespace {

// The reader keeps "-0" as the float -0.0 (with its text); evidence reads it as the integer
// it is written as.
void integer_negative_zeros(Value& value) {
    switch (value.kind()) {
        case Value::Kind::Float:
            // Compares the literal's text, not its value, so `-0.0` and `-0e1` stay floats.
            if (value.float_text() == "-0") value = Value(std::int64_t{0});
            return;
        case Value::Kind::Array:
            for (Value& element : value.as_array()) integer_negative_zeros(element);
            return;
        case Value::Kind::Object:
            for (auto& member : value.as_object()) integer_negative_zeros(member.value);
            return;
        default: return;
    }
}

}  // namespace

void write_canonical_json(const Value& value, std::string& out) {
    base::json::write_to(out, value, base::json::Mode::Canonical);
}

void write_canonical_json(const Value& value, base::json::StreamWriter& out) {
    out.value(value, base::json::Mode::Canonical);
}

std::string canonical_json(const Value& value) {
    std::string out;
    write_canonical_json(value, out);
    return out;
}

base::Result<Value, std::string> parse_evidence_json(std::string_view text) {
    base::json::ParseOptions options;
    options.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    options.max_depth = kEvidenceMaxDepth;
    options.out_of_range_numbers = base::json::OutOfRangeNumbers::AsFloat;
    Value value = TRY(base::json::parse(text, options));
    // Skips the walk when no such literal can occur. A match inside `-0.5` or a string merely
    // costs a walk that changes nothing.
    if (text.find("-0") != std::string_view::npos) integer_negative_zeros(value);
    return value;
}

}  // namespace lane_receipts
