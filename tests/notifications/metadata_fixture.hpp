/*
 * Builds documents and records in memory and opens an empty store for tests to save them in. The
 * builders return plain values that a test may alter, but an id is computed once, from the
 * finished record: after a change of scope, category or source it must be computed again. The
 * store doesn't depend on the builders.
 */
#pragma once
// A small valid document for the pair ("acct-1", "dev-1"), its records' ids computed by the
// record-id rule, and a real record store in a temporary folder.
#include <memory>
#include <string>

#include "storage/storage_support.hpp"
#include "support/temp_dir.hpp"
#include "zorva/notifications/custody.hpp"

namespace notifications_test {

using namespace notifications;

inline CategoryMap all_categories(bool shown = true) {
    CategoryMap map;
    // Relies on the Category values counting up from 0 in the order of the text table.
    for (size_t i = 0; i < kCategoryTexts.size(); ++i) map[static_cast<Category>(i)] = shown;
    return map;
}

inline Metadata empty_document(uint64_t revision = 1) {
    Metadata m;
    m.contractVersion = std::string(kMetadataContractVersion);
    m.revision = revision;
    m.preferences.categories = all_categories();
    return m;
}

inline Record turn_record(std::string session, std::string turn, Delivery delivery = Delivery::Pending,
                          std::string_view account = "acct-1", std::string_view device = "dev-1") {
    Record r;
    r.scope = {"repo_1", std::move(session), "1"};
    r.category = Category::ReplyStopped;
    r.source.variant = TurnSource{std::move(turn), std::nullopt};
    r.delivery = delivery;
    // Comes last because the id is derived from the scope, category and source set above.
    r.id = notification_record_id(account, device, r);
    return r;
}

inline Record receipt_record(std::string receipt, Delivery delivery = Delivery::Pending) {
    Record r;
    r.scope = {"repo_1", "sess-1", "1"};
    r.category = Category::ReviewReady;
    r.source.variant = ReceiptSource{std::move(receipt), "rev-1"};
    r.delivery = delivery;
    r.id = notification_record_id("acct-1", "dev-1", r);
    return r;
}

inline std::string hex_id(char digit) { return "sha256:" + std::string(64, digit); }

struct StoreFixture {
    // Declared before the store, so the store is destroyed first, while its folder still exists.
    support::TempDir temp{"zorva-notifications"};
    std::shared_ptr<storage::LocalStore> store =
        storage::new_local_store("notifications-test", temp.path() / "state",
                                 std::make_shared<storage_test::MemorySecretBackend>());
};

}  // namespace notifications_test
