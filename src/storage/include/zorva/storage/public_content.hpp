#pragma once
// Writing a record whose content is not a secret (bookkeeping documents: no keys, tokens or
// passwords), straight from its bytes.
//
//   TRY(storage::local_store_write_public_content(*store, "account", key, bytes,
//                                                 updated_at, revision));
//
// The stored record is byte for byte the one local_store_write stores for
// make_store_record's record of the same bytes, time and revision, and every check and
// error is the same. Two things differ, both in work only: the base64 text is made through
// a table (its time depends on the bytes, which is why secrets must not come here: they go
// through make_store_record, whose encoder is libsodium's constant-time one), and the text
// is not decoded and hashed again to check what was just encoded and hashed here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/storage/local_store.hpp"

namespace storage {

// encode_store_ciphertext's text of bytes that are not secret.
[[nodiscard]] std::string encode_store_ciphertext_public(std::span<const uint8_t> content);

// Gives the text now stored under the key (the record's JSON), for local_store_holds.
[[nodiscard]] base::Result<std::string, LocalStoreError> local_store_write_public_content(
    LocalStore& store, std::string_view namespace_name, std::string_view key, std::span<const uint8_t> content,
    std::string_view updated_at, uint64_t revision);

// Whether the key holds exactly TEXT, byte for byte (false when it holds nothing or another
// text): a caller that kept what it wrote knows then, without reading the record again,
// everything a read would give. The errors are local_store_read's, but for a record that
// is not TEXT, which is false whatever it holds.
[[nodiscard]] base::Result<bool, LocalStoreError> local_store_holds(LocalStore& store, std::string_view namespace_name,
                                                                    std::string_view key, std::string_view text);

}  // namespace storage
