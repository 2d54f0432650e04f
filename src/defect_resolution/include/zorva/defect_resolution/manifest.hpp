#pragma once
// The defect answers handed to the agent, narrowed to the resolution's defects and brought
// within a size budget, and the tests a defect names with the digests of the texts the
// review supplied for them.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "zorva/base/json.hpp"
#include "zorva/defect_resolution/record.hpp"

namespace zorva::defect_resolution {

// Measured on the bytes the reply writer emits for the answer.
inline constexpr std::size_t kAnswerBudget = 57'344;
inline constexpr std::size_t kMaxTestPathBytes = 512;

// The length of the value as the writer emits it (compact JSON).
[[nodiscard]] std::size_t json_text_length(const base::json::Value& value);

// A list (single false) loses defects of other resolutions and is never thinned; a single
// defect loses its files, then its related manifestations, until it fits. None when it
// cannot fit or a list has no `defects` array.
[[nodiscard]] std::optional<base::json::Value> parse_defect_manifest(base::json::Value answer,
                                                                     const DefectResolutionRecordV1& record,
                                                                     bool single);

// 1 to 512 bytes, relative, no "\" or ":", no empty, "." or ".." segment.
[[nodiscard]] bool is_test_path(std::string_view path);

// Test path -> digest of the review's text for it, when supplied.
using DefectTests = std::map<std::string, std::optional<std::string>>;
[[nodiscard]] DefectTests parse_defect_tests(const base::json::Value& defect);

}  // namespace zorva::defect_resolution
