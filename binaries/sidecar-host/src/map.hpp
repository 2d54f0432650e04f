#pragma once
// The repository's map at HEAD: its areas (top-level folders) and its package manifests
// with their dependencies. Relative paths only.
#include "repository.hpp"
#include "zorva/base/json.hpp"

namespace sidecar {

inline constexpr std::size_t kManifestLimit = 500;
inline constexpr std::size_t kManifestBytesLimit = 1024 * 1024;
inline constexpr std::size_t kDependencyLimit = 1'000;

// Writes the members "areas" and "manifests" into the object W has open.
[[nodiscard]] Checked<void> write_repository_map(base::json::Writer& w, const Repository& repo);

}  // namespace sidecar
