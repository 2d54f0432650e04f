#pragma once
// Canonical JSON: the one byte form that evidence digests are computed over, so that an
// independent program holding the same values computes the same bytes.
//
//   std::string out;
//   lane_receipts::write_canonical_json(value, out);
//
// No white space; object members by the unsigned bytes of their keys (a prefix first);
// integers with all their digits, unsigned and signed kept apart from floats; floats from
// their shortest round-trip digits, always marked as floats ("1.0", "1e+16", "1e-6",
// "-0.0"), NaN and infinities as null; strings escaped only where JSON requires it ("/",
// DEL and non-ASCII bytes copied as they are).
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"

namespace lane_receipts {

using Value = base::json::Value;

// Appends the canonical text of VALUE to OUT. Cannot fail.
void write_canonical_json(const Value& value, std::string& out);
[[nodiscard]] std::string canonical_json(const Value& value);

// Reads a JSON text the way evidence is kept: a repeated key keeps its last value, and the
// literal "-0" is the integer 0 (written "0"), as an integer literal without fraction or
// exponent is an integer. Nesting deeper than 128 is refused.
[[nodiscard]] base::Result<Value, std::string> parse_evidence_json(std::string_view text);

}  // namespace lane_receipts
