#pragma once
// A record store that counts its calls and fails a chosen write: the k-th write or removal
// (counted from 1 across both) answers the store's unavailable error and changes nothing,
// as a crash just before the commit would leave it; or, with crash_at, that write and every
// later one (a kill).
//
//   support::FailingStore store(real);      // real: a local_execution::ReceiptRecords
//   store.fail_write(3);
#include <cstddef>
#include <optional>

#include "zorva/local_execution/receipt_store.hpp"

namespace support {

class FailingStore final : public local_execution::ReceiptRecords {
public:
    explicit FailingStore(local_execution::ReceiptRecords& inner) : inner_(inner) {}

    void fail_write(std::optional<std::size_t> k) {
        fail_at_ = k;
        crash_ = false;
    }
    // A kill at the k-th write: it and every write after it fail, as nothing a killed
    // process would still have written reaches the store.
    void crash_at(std::size_t k) {
        fail_at_ = k;
        crash_ = true;
    }
    [[nodiscard]] std::size_t calls() const { return reads_ + writes_ + lists_; }
    [[nodiscard]] std::size_t writes() const { return writes_; }
    [[nodiscard]] bool failed() const { return failed_; }

    base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> read(std::string_view ns,
                                                                              std::string_view key) override;
    base::Result<void, storage::LocalStoreError> write(const storage::EncryptedStoreRecord& record) override;
    base::Result<void, storage::LocalStoreError> remove(std::string_view ns, std::string_view key) override;
    base::Result<storage::NamespaceKeyList, storage::LocalStoreError> list_keys(std::string_view ns,
                                                                               uint64_t limit) override;
    const base::Clock& clock() const override { return inner_.clock(); }

private:
    bool take_write();
    local_execution::ReceiptRecords& inner_;
    std::optional<std::size_t> fail_at_;
    std::size_t reads_ = 0, writes_ = 0, lists_ = 0;
    bool failed_ = false;
    bool crash_ = false;
};

}  // namespace support
