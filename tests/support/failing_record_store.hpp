#pragma once
// A record store that fails on cue: its k-th write, or every call after the k-th, with a
// chosen store error; and a hook that runs just before each write reaches the store (a
// rival writer, a kill). Everything else goes to the store it wraps.
#include <cstdint>
#include <functional>
#include <optional>

#include "zorva/plan_worktrees/store.hpp"

namespace support {

class FailingRecordStore final : public zorva::plan_worktrees::RecordStore {
public:
    using Error = storage::LocalStoreError;
    explicit FailingRecordStore(zorva::plan_worktrees::RecordStore& inner) : inner_(inner) {}

    // The K-th write from now (1 = the next) fails with ERROR; the others go through.
    void fail_write(uint64_t k, Error error) {
        fail_write_at_ = writes_ + k;
        error_ = error;
    }
    // Every call (read, write or listing) after the next K calls fails with ERROR.
    void fail_every_call_after(uint64_t k, Error error) {
        fail_calls_after_ = calls_ + k;
        error_ = error;
    }
    void heal() {
        fail_write_at_.reset();
        fail_calls_after_.reset();
    }
    std::function<void(const storage::EncryptedStoreRecord&)> before_write;

    uint64_t writes() const { return writes_; }
    uint64_t calls() const { return calls_; }

    base::Result<storage::EncryptedStoreRecord, Error> read(std::string_view ns, std::string_view key) override {
        if (failing_call()) return base::fail(error_);
        return inner_.read(ns, key);
    }
    base::Result<void, Error> write(const storage::EncryptedStoreRecord& record) override {
        bool fail_call = failing_call();
        ++writes_;
        if (fail_call || fail_write_at_ == writes_) return base::fail(error_);
        if (before_write) before_write(record);
        return inner_.write(record);
    }
    base::Result<storage::NamespaceKeyList, Error> list_keys(std::string_view ns, uint64_t limit) override {
        if (failing_call()) return base::fail(error_);
        return inner_.list_keys(ns, limit);
    }

private:
    bool failing_call() {
        ++calls_;
        return fail_calls_after_ && calls_ > *fail_calls_after_;
    }
    zorva::plan_worktrees::RecordStore& inner_;
    std::optional<uint64_t> fail_write_at_;
    std::optional<uint64_t> fail_calls_after_;
    Error error_ = Error::Unavailable;
    uint64_t writes_ = 0;
    uint64_t calls_ = 0;
};

}  // namespace support
