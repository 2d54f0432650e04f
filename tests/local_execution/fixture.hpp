/*
 * Builds made-up execution receipts and the store that tests keep them in. A started receipt comes
 * first; a terminal one is copied from it, so both share lane and binding, and the second names
 * the first as its predecessor. The store fixture layers the failing seam over records in a real
 * store on disk, with its secret backend held in memory.
 */
#pragma once
// Bindings and receipts for the local-execution tests, and a real record store in a
// temporary folder behind the counting, failing seam.
#include <memory>
#include <string>

#include "storage/storage_support.hpp"
#include "support/failing_store.hpp"
#include "support/temp_dir.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/storage/local_store.hpp"

namespace le_test {

using namespace local_execution;

inline const std::string kDigest = "sha256:" + std::string(64, 'a');

inline ExecutionBinding binding(std::string account = "acct-1", std::string device = "dev-1") {
    return {1,         std::move(account), std::move(device), "plan-1", "rev-1", "pws-1", "conn-1", "repo-1",
            "conv-1", "kelkel.local-driver.v1", kDigest};
}

inline std::string id(std::string_view prefix, int n) {
    std::string hex = std::to_string(n);
    // Pads decimal digits to 32 characters, so id("lln_", 12) is lln_, thirty zeros and 12.
    return std::string(prefix) + std::string(32 - hex.size(), '0') + hex;
}

inline ExecutionReceipt started(int lane, int receipt, ExecutionBinding b = binding()) {
    ExecutionReceipt r;
    r.receiptId = id("lrx_", receipt);
    r.laneId = id("lln_", lane);
    r.binding = std::move(b);
    r.kind = LocalExecutionKind::Started;
    r.occurredAt = 1'700'000'000'000;
    r.evidenceDigest = std::string(kEmptyEvidenceDigest);
    return r;
}

inline ExecutionReceipt terminal(const ExecutionReceipt& start, int receipt,
                                 LocalExecutionKind kind = LocalExecutionKind::Completed, bool cleanup = true) {
    ExecutionReceipt r = start;
    r.receiptId = id("lrx_", receipt);
    r.kind = kind;
    r.sequence = 1;
    r.predecessorReceiptId = start.receiptId;
    r.evidenceDigest = kDigest;
    r.cleanupComplete = cleanup;
    return r;
}

struct StoreFixture {
    // Declaration order matters: each member uses the one before it, and destruction in reverse
    // lets go of the folder last.
    support::TempDir temp;
    std::shared_ptr<storage::LocalStore> store = storage::new_local_store(
        "install-1", temp.path() / "state", std::make_shared<storage_test::MemorySecretBackend>());
    LocalStoreRecords real{*store};
    support::FailingStore records{real};
};

}  // namespace le_test
