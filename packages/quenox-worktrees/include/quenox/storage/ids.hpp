#pragma once
// Ids and times the catalog writes.
#include <chrono>
#include <string>

namespace quenox {

// RFC 3339 UTC with a fraction of 3, 6 or 9 digits (none for whole seconds) and the
// offset "+00:00". Rows are ordered by comparing these texts.
[[nodiscard]] std::string engine_time_text(std::chrono::system_clock::time_point when);
[[nodiscard]] std::string engine_time_text();

// A random version 4 UUID, 36 lowercase characters with hyphens.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace quenox
