#pragma once
// The record store's reading of its own stored text without a document in between.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// write_store_record's text of the record of CONTENT (not a secret), its base64 written
// straight into the text through a table. The caller has checked every member.
[[nodiscard]] std::string write_public_content_record(std::string_view namespace_name, std::string_view key,
                                                      std::span<const uint8_t> content, std::string_view content_hash,
                                                      std::string_view updated_at, uint64_t revision);

}  // namespace storage
