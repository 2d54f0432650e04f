#pragma once
// The repository's map at HEAD: its areas (top-level folders) and its package manifests
// with their dependencies. Relative paths only.
#include "repository.hpp"
#include "zorva/base/json.hpp"

namespace sidecar {

inline constexpr std::size_t kManifestLimit = 500;
inline constexpr std::size_t kManifestBytesLimit = 1024 * 1024;
inline constexpr std::size_t kDependencyLimit = 1'000;

// The bytes TEXT takes as a JSON string, without its quotes: what a projection costs in
// the reply that carries it.
[[nodiscard]] std::size_t escaped_size(std::string_view text);

// Writes the members "areas" and "manifests" into the object W has open, within ROOM bytes
// as the reply carries them (escaped once more, the comma before them included). A map
// that has no room for all of its detail keeps each manifest's first dependencies (the
// same number for each), or else the first manifests with none, and says what it left
// out in "detailOmitted" ("dependencies", "manifests": how many). Areas are all written
// even past ROOM: the caller's check of the reply's size refuses such a map.
[[nodiscard]] Checked<void> write_repository_map(base::json::Writer& w, const Repository& repo, std::size_t room);

}  // namespace sidecar
