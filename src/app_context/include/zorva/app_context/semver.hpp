#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].

#include "zorva/base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace app_context {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;     // without the "-"; empty when absent
    std::string build_metadata;  // without the "+"; empty when absent

    std::string to_string() const;
    bool operator==(const SemanticVersion&) const = default;
};

[[nodiscard]] base::Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace app_context
