#pragma once
// The installation's encrypted record store as the broker state holds it: the storage
// module's LocalStore behind the broker's BrokerStore view.
//
//   auto store = std::make_shared<broker::LocalRecordStore>(storage::new_local_store(...));
//   parts.localStore = store;
//   ...
//   storage::LocalStore* records = broker::record_store(*guard);   // nullptr for a stand-in

#include <memory>

#include "zorva/broker/services.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/storage/local_store.hpp"

namespace broker {

class LocalRecordStore final : public BrokerStore {
public:
    explicit LocalRecordStore(std::shared_ptr<storage::LocalStore> store) : store_(std::move(store)) {}
    const std::string& label() const override { return store_->label(); }
    // The store's own marker, so the storage module and the broker lock see the same one.
    std::atomic<bool>& in_use_marker() override { return store_->in_use_marker(); }
    std::filesystem::path snapshot_path() const override;
    base::Result<std::vector<std::string>, std::string> list_keys(std::string_view ns, size_t limit) override;

    storage::LocalStore& records() { return *store_; }

private:
    std::shared_ptr<storage::LocalStore> store_;
};

// The record store of the state, or nullptr while the state holds a stand-in.
[[nodiscard]] storage::LocalStore* record_store(BrokerRuntimeState& state);

}  // namespace broker
