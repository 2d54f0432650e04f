/*
 * Wraps another store, counts the calls made to it and refuses chosen writes. Writes and removals
 * share one counter and one gate, so a failure point can fall on either; reads and listings are
 * counted and passed on.
 */
#include "support/failing_store.hpp"

namespace support {

bool FailingStore::take_write() {
    ++writes_;
    if (crash_ && failed_) return false;
    // The count rises first: with fail_at_ 2, the call bringing writes_ to 2 is refused. The next
    // passes, unless crash_ is set, which refuses all later ones.
    if (fail_at_ && writes_ == *fail_at_) {
        failed_ = true;
        return false;
    }
    return true;
}

base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> FailingStore::read(std::string_view ns,
                                                                                        std::string_view key) {
    ++reads_;
    return inner_.read(ns, key);
}

base::Result<void, storage::LocalStoreError> FailingStore::write(const storage::EncryptedStoreRecord& record) {
    if (!take_write()) return base::fail(storage::LocalStoreError::Unavailable);
    return inner_.write(record);
}

base::Result<void, storage::LocalStoreError> FailingStore::remove(std::string_view ns, std::string_view key) {
    if (!take_write()) return base::fail(storage::LocalStoreError::Unavailable);
    return inner_.remove(ns, key);
}

base::Result<storage::NamespaceKeyList, storage::LocalStoreError> FailingStore::list_keys(std::string_view ns,
                                                                                         uint64_t limit) {
    ++lists_;
    return inner_.list_keys(ns, limit);
}

}  // namespace support
