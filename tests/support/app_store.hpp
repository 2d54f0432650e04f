#pragma once
// The program's own record store, opened by a test while no program runs: the data folder
// under HOME, its installation identity, and the root-secret store the program would
// choose from this process's VORLAN_ZORVA_SECRET_STORE (set it as the program has it).
//
// Header-only: it needs the application library, which the support library does not link.
#include <filesystem>
#include <memory>
#include <string>

#include "zorva/app/local_state.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/storage/local_store.hpp"

namespace support {

inline std::shared_ptr<storage::LocalStore> open_app_store(const std::filesystem::path& home) {
    std::filesystem::path data_dir = home / "data" / std::string(app_context::kIdentifier);
    auto secrets = app::choose_root_secret_backend(std::string(app_context::kIdentifier), data_dir);
    auto installation = app::open_installation_identity(data_dir / "state", secrets);
    if (!installation) return nullptr;
    return storage::new_local_store(installation->installation_id, data_dir / "state", secrets);
}

}  // namespace support
