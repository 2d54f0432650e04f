#include "zorva/tirzo_daemon/project_key.hpp"

#include <stdexcept>

#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"

namespace tirzo_daemon {

std::string project_key(const std::filesystem::path& path) {
    std::string hex = base::digest_hex(base::sha256(base::utf8_lossy(path.native())));
    return "pd_" + hex.substr(0, 32);
}

std::string new_prefixed_id(std::string_view prefix) {
    auto id = base::random_hex_id(prefix);
    // The system generator does not fail once the process runs; if it ever does, no id
    // is better than a guessable one.
    if (!id) throw std::runtime_error(id.error());
    return std::move(*id);
}

}  // namespace tirzo_daemon
