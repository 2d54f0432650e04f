// The record store's stored shapes read back, and spoiled one member at a time: the texts
// their reader gives are part of the store's behaviour (and logged by it).
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/storage/local_store.hpp"

namespace {

using zorva::test::round_trip_report;

// Feeds the written record and a parse-then-write function to round_trip_report and compares the
// whole report as one string. After the round trip line, each member gets four lines, told apart
// by their first character: "-" for the member left out, "+" for it given twice, "~" for its name
// with an X added, "!" for its value replaced by true. Seven members make 28 lines, in the order
// in which the record is written.
TEST(StoreRecordMutations, StoreRecord) {
    // The namespace_ member has its underscore because namespace is a C++ keyword; the stored text
    // spells it without. The round trip passes with "sha256:00", far too short for a SHA-256
    // digest, so parsing checks the type of contentHash and not its content.
    const storage::EncryptedStoreRecord record{.contractVersion = "zorva-local.store.v1",
                                               .namespace_ = "account",
                                               .key = "k",
                                               .ciphertextBase64 = "AAAA",
                                               .contentHash = "sha256:00",
                                               .updatedAt = "2026-01-01T00:00:00.000Z",
                                               .revision = 3};
    // TRY leaves the lambda with the parser's error, which is how the parser's own wording gets
    // into the report. The return type is spelled out because the last statement returns a plain
    // string, from which the lambda would otherwise be deduced.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto r = TRY(storage::parse_store_record(text));
        return storage::write_store_record(r);
    };
    // The match is exact, down to the newline before the closing delimiter. A new or renamed
    // member changes its own four lines and also the list of names in every "unknown field" line.
    // A renamed member is reported as unknown, not as missing, so the unknown name is what the
    // parser complains of first. Only revision expects u64; the other six expect a string.
    EXPECT_EQ(round_trip_report(storage::write_store_record(record), read_back), R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!contractVersion: invalid type: boolean `true`, expected a string
-namespace: missing field `namespace`
+namespace: duplicate field `namespace`
~namespace: unknown field `namespaceX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!namespace: invalid type: boolean `true`, expected a string
-key: missing field `key`
+key: duplicate field `key`
~key: unknown field `keyX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!key: invalid type: boolean `true`, expected a string
-ciphertextBase64: missing field `ciphertextBase64`
+ciphertextBase64: duplicate field `ciphertextBase64`
~ciphertextBase64: unknown field `ciphertextBase64X`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!ciphertextBase64: invalid type: boolean `true`, expected a string
-contentHash: missing field `contentHash`
+contentHash: duplicate field `contentHash`
~contentHash: unknown field `contentHashX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!contentHash: invalid type: boolean `true`, expected a string
-updatedAt: missing field `updatedAt`
+updatedAt: duplicate field `updatedAt`
~updatedAt: unknown field `updatedAtX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!updatedAt: invalid type: boolean `true`, expected a string
-revision: missing field `revision`
+revision: duplicate field `revision`
~revision: unknown field `revisionX`, expected one of `contractVersion`, `namespace`, `key`, `ciphertextBase64`, `contentHash`, `updatedAt`, `revision`
!revision: invalid type: boolean `true`, expected u64
)");
}

// The same check for a record with a single member, where the unknown-field text names `keys`
// directly instead of saying "one of".
TEST(StoreRecordMutations, NamespaceManifest) {
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto m = TRY(storage::parse_namespace_manifest(text));
        return storage::write_namespace_manifest_json(m);
    };
    // The outer braces make the manifest and the inner ones its two keys. The spoiled value is the
    // whole list, hence "expected a sequence" for true.
    EXPECT_EQ(round_trip_report(storage::write_namespace_manifest_json({{"a", "b"}}), read_back), R"(round trip: ok
-keys: missing field `keys`
+keys: duplicate field `keys`
~keys: unknown field `keysX`, expected `keys`
!keys: invalid type: boolean `true`, expected a sequence
)");
}

}  // namespace
