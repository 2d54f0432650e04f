#pragma once
// Hex and Base64 (RFC 4648). Each Base64 form in use has its own named pair, because the
// forms are not interchangeable and each reader is exactly as strict as its format:
//
//   base64url_*_unpadded   URL-safe alphabet ("-", "_"), never "=". Keys, signatures,
//                          sealed envelopes, PKCE verifiers and challenges, JWT segments.
//   base64_*_padded        standard alphabet ("+", "/"), canonical "=" padding. Daemon
//                          keys, conversation state documents, script hash sources.
//   base64_decode_padded_lenient_bits
//                          the record store's ciphertext reader (see below).
//
// The strict decoders refuse: any character outside the alphabet (white space included),
// missing, surplus or misplaced "=", an impossible length, and a last symbol whose unused
// low bits are not zero, so every byte string has exactly one accepted text.
// A refusal carries no detail: decoders return std::nullopt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;

[[nodiscard]] inline std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
[[nodiscard]] inline std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lowercase hexadecimal, high nibble first.
[[nodiscard]] std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts only an even number of 0-9 / a-f; capital letters are refused.
[[nodiscard]] std::optional<Bytes> hex_decode_lower(std::string_view text);
// True when every byte is 0-9 or a-f (the empty text included).
[[nodiscard]] bool is_lower_hex(std::string_view text);

[[nodiscard]] std::string base64url_encode_unpadded(std::span<const uint8_t> bytes);
[[nodiscard]] std::optional<Bytes> base64url_decode_unpadded(std::string_view text);
// Decodes into `out` and returns the decoded length; refuses a text that decodes to more
// than out.size() bytes. For secrets that must land straight in a guarded buffer.
[[nodiscard]] std::optional<size_t> base64url_decode_unpadded_into(std::string_view text,
                                                                   std::span<uint8_t> out);

// The same strict reader for bytes that are not secret (signatures, public keys, token
// segments that variable-time code parses right after): a table lookup per symbol instead
// of libsodium's constant-time arithmetic. Accepts and refuses exactly the same texts.
[[nodiscard]] std::optional<Bytes> base64url_decode_unpadded_public(std::string_view text);
[[nodiscard]] std::optional<size_t> base64url_decode_unpadded_public_into(std::string_view text,
                                                                          std::span<uint8_t> out);

[[nodiscard]] std::string base64_encode_padded(std::span<const uint8_t> bytes);
// The empty text decodes to no bytes.
[[nodiscard]] std::optional<Bytes> base64_decode_padded(std::string_view text);
[[nodiscard]] std::optional<size_t> base64_decode_padded_into(std::string_view text,
                                                              std::span<uint8_t> out);
// The same strict reader through a table, for bytes that are not secret (ciphertexts):
// accepts and refuses exactly the same texts.
[[nodiscard]] std::optional<Bytes> base64_decode_padded_public(std::string_view text);

// The record store's reader of "ciphertextBase64", written by base64_encode_padded:
// refuses the empty text and any length that is not a multiple of 4; "=" only as one or
// two final characters; every other character in the standard alphabet. Unlike the
// canonical reader it leaves the unused low bits of the last symbol unchecked: the
// store's record format has always accepted them, and stored records must keep reading.
[[nodiscard]] std::optional<Bytes> base64_decode_padded_lenient_bits(std::string_view text);

}  // namespace base
