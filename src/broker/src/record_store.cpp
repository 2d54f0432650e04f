/*
 * Reads the local store through the storage layer and turns its errors into the broker's code
 * strings.
 */
#include "zorva/broker/record_store.hpp"

namespace broker {

std::filesystem::path LocalRecordStore::snapshot_path() const {
    return storage::local_store_state_dir(*store_) / std::string(storage::snapshot_file_name);
}

base::Result<std::vector<std::string>, std::string> LocalRecordStore::list_keys(std::string_view ns, size_t limit) {
    auto listed = storage::local_store_list_keys(*store_, ns, limit);
    if (!listed) return base::fail(std::string(storage::custody_error_code(listed.error())));
    return std::move(listed->keys);
}

// Null comes back both for an unset store and for another kind of BrokerStore, so callers must
// test it.
storage::LocalStore* record_store(BrokerRuntimeState& state) {
    auto* store = dynamic_cast<LocalRecordStore*>(state.localStore.get());
    return store ? &store->records() : nullptr;
}

}  // namespace broker
