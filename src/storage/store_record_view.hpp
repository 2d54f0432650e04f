#pragma once
// The record store's reading of its own stored text without a document in between.

#include <cstdint>
#include <optional>
#include <string_view>

namespace storage {

// The members of a stored record, viewed in its text.
struct StoreRecordView {
    std::string_view contractVersion;
    std::string_view namespace_;
    std::string_view key;
    std::string_view ciphertextBase64;
    std::string_view contentHash;
    std::string_view updatedAt;
    uint64_t revision = 0;
};

// The record when TEXT is exactly as the store writes it: one compact object, members in
// their written order, strings of printable ASCII without escapes, the revision a plain
// integer literal, nothing after. Any other text (other forms the strict reader accepts
// included) gives nullopt and is left to parse_store_record, so the two agree on every
// text this one reads.
[[nodiscard]] std::optional<StoreRecordView> view_written_store_record(std::string_view text);

}  // namespace storage
