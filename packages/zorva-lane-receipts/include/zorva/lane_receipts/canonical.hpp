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

namespace base::json {
class StreamWriter;
}

namespace lane_receipts {

using Value = base::json::Value;

// Appends the canonical text of VALUE to OUT. Cannot fail.
void write_canonical_json(const Value& value, std::string& out);
// The same text handed on as it is written.
void write_canonical_json(const Value& value, base::json::StreamWriter& out);
[[nodiscard]] std::string canonical_json(const Value& value);

// Containers may nest this deep in evidence (the outermost counts 1). The reading is
// iterative, but copying, comparing, writing and releasing a value recurse, so a bound is
// kept far above what an agent's items hold.
inline constexpr std::size_t kEvidenceMaxDepth = 1024;
// The refusal of a text nested deeper: valid JSON may be refused this way, so a reader of
// evidence must not take it for text that is not JSON.
inline constexpr std::string_view kEvidenceTooDeep = "recursion limit exceeded";

// Reads a JSON text the way evidence is kept: a repeated key keeps its last value, and the
// literal "-0" is the integer 0 (written "0"), as an integer literal without fraction or
// exponent is an integer. A number no integer kind holds is a float; past the double
// range it is infinite (canonical and compact text write it null), below it zero.
[[nodiscard]] base::Result<Value, std::string> parse_evidence_json(std::string_view text);

}  // namespace lane_receipts
