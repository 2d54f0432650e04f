// The record store's stored shapes: records, manifests, their codec and checks.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/storage/local_store.hpp"
#include "zorva/storage/public_content.hpp"
#include "store_record_view.hpp"

namespace storage {

// Converts store records and manifests to and from JSON text, builds new records from raw content,
// and maps store errors to codes. Reading a record first tries a strict scan that views the
// members in place, and on any deviation falls back to the general JSON parser. Writing goes
// either from a finished record whose base64 is already made, or straight from content, encoded
// into the output string through lookup tables. The scan and the direct writer spell out by hand
// the member names and order that the field descriptions give the general codec, so these have to
// change together. No state is kept between calls.
constexpr auto json_record(const EncryptedStoreRecord*) {
    using R = EncryptedStoreRecord;
    namespace json = base::json;
    return json::record<R>("struct EncryptedStoreRecord", json::field("contractVersion", &R::contractVersion),
                           json::field("namespace", &R::namespace_), json::field("key", &R::key),
                           json::field("ciphertextBase64", &R::ciphertextBase64),
                           json::field("contentHash", &R::contentHash), json::field("updatedAt", &R::updatedAt),
                           json::field("revision", &R::revision));
}

constexpr auto json_record(const NamespaceManifest*) {
    return base::json::record<NamespaceManifest>("struct NamespaceManifest",
                                                 base::json::field("keys", &NamespaceManifest::keys));
}

namespace {

// Whether every byte of TEXT is printable ASCII other than the reverse solidus: eight bytes
// a step, as stored records carry megabytes of base64.
bool is_plain_ascii(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Gives nonzero when some byte of the word is refused, with the high bit of a byte as its
    // mark. A borrow into the next byte can set a false mark there, but it only starts at a byte
    // that is itself refused, so the zero or nonzero answer stays exact, in either byte order.
    auto marked = [](uint64_t x) {
        // A byte under 0x20 wraps when 0x20 is taken away: 0x1F becomes 0xFF, high bit set, while
        // 0x20 becomes 0x00. The ~x term leaves out bytes from 0x80 up, which the return line
        // catches by themselves.
        const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
        // The xor turns a byte equal to the reverse solidus into zero, and the next line finds
        // zero bytes; the check for 0x7F works the same way.
        const uint64_t y = x ^ (kOnes * '\\');
        const uint64_t solidus = (y - kOnes) & ~y & kHighs;
        const uint64_t del = ((x ^ (kOnes * 0x7F)) - kOnes) & ~(x ^ (kOnes * 0x7F)) & kHighs;
        return (x & kHighs) | below_space | solidus | del;
    };
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, since the text may start at any
        // alignment.
        std::memcpy(&word, text.data() + i, 8);
        if (marked(word)) return false;
    }
    // The last zero to seven bytes, held to the same rule one at a time.
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '\\') return false;
    }
    return true;
}

// A cursor over the text: each successful step drops what it matched from the front of rest_. A
// failed member may leave its first part already dropped, so after a false the reader can't be
// used to try another form.
class WrittenRecordReader {
public:
    explicit WrittenRecordReader(std::string_view text) : rest_(text) {}

    bool literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }
    // A string member: `"name":"value"` then the separator that follows it.
    bool string_member(std::string_view name, std::string_view& out, char separator) {
        if (!literal("\"") || !literal(name) || !literal("\":\"")) return false;
        const size_t end = rest_.find('"');
        if (end == std::string_view::npos) return false;
        out = rest_.substr(0, end);
        if (!is_plain_ascii(out)) return false;
        rest_.remove_prefix(end + 1);
        // The emptiness test has to come before front(), which is undefined on an empty view.
        return !rest_.empty() && rest_.front() == separator && (rest_.remove_prefix(1), true);
    }
    bool revision(uint64_t& out) {
        if (!literal("\"revision\":")) return false;
        const char* begin = rest_.data();
        const char* end = begin + rest_.size();
        if (begin == end || *begin < '0' || *begin > '9') return false;
        // JSON allows no leading zeros, so 0 passes and 07 is refused, though from_chars would
        // read it as 7.
        if (*begin == '0' && end - begin > 1 && begin[1] >= '0' && begin[1] <= '9') return false;
        auto [stop, error] = std::from_chars(begin, end, out);
        // A number beyond 64 bits ends here as out of range.
        if (error != std::errc()) return false;
        rest_.remove_prefix(static_cast<size_t>(stop - begin));
        // Requiring the brace to be all that is left refuses 1.5 and 1e3, where from_chars stops
        // after the 1, and also trailing white space.
        return rest_ == "}";
    }

private:
    std::string_view rest_;
};

// Rounds up to whole groups of three before multiplying: 0 bytes give 0, 1 to 3 give 4, and 4 give
// 8.
size_t padded_base64_size(size_t bytes) { return (bytes + 2) / 3 * 4; }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12-bit value, so that three bytes take two lookups.
constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    return pairs;
}();

// Standard base64 with "=" padding into OUT (room for padded_base64_size bytes), through
// tables indexed by the bytes: for bytes that are not secret only.
void encode_base64_public_into(std::span<const uint8_t> in, char* out) {
    const uint8_t* p = in.data();
    size_t left = in.size();
    for (; left >= 3; left -= 3, p += 3, out += 4) {
        // For the bytes 4D 61 6E, v is 0x4D616E: the upper half 0x4D6 gives "TW" and the lower
        // half 0x16E gives "Fu".
        const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        std::memcpy(out, kSymbolPairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kSymbolPairs[v & 0xFFF].data(), 2);
    }
    if (left > 0) {
        // The absent bytes count as zero bits: the single byte 4D gives "TQ==". With two bytes
        // left, the third symbol carries data and only the fourth is padding.
        const uint32_t v = uint32_t(p[0]) << 16 | (left == 2 ? uint32_t(p[1]) << 8 : 0);
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

}  // namespace

std::string encode_store_ciphertext_public(std::span<const uint8_t> content) {
    std::string out;
    const size_t size = padded_base64_size(content.size());
    // The encoder fills every one of the size bytes, so the string need not be zeroed first. Empty
    // content gives an empty string.
    out.resize_and_overwrite(size, [&](char* text, size_t) {
        encode_base64_public_into(content, text);
        return size;
    });
    return out;
}

std::string write_public_content_record(std::string_view namespace_name, std::string_view key,
                                        std::span<const uint8_t> content, std::string_view content_hash,
                                        std::string_view updated_at, uint64_t revision) {
    const size_t encoded = padded_base64_size(content.size());
    std::string out;
    out.reserve(kStoreContractVersion.size() + 6 * (namespace_name.size() + key.size() + updated_at.size()) +
                encoded + content_hash.size() + 160);
    base::json::Writer writer(out);
    writer.begin_object();
    writer.member("contractVersion", kStoreContractVersion);
    writer.member("namespace", namespace_name);
    writer.member("key", key);
    // The base64 alphabet and "=" need no escape: the text goes in as it is made.
    writer.key("ciphertextBase64").raw("\"");
    const size_t at = out.size();
    // The size is returned as computed: g++ 12's library may hand the operation the capacity.
    out.resize_and_overwrite(at + encoded, [&](char* text, size_t) {
        // The first `at` characters are the text written so far, which the resize keeps, so
        // encoding starts behind them.
        encode_base64_public_into(content, text + at);
        return at + encoded;
    });
    // Closes the quote opened by raw above; it must be in place before the writer appends the next
    // member to the same string.
    out += '"';
    writer.member("contentHash", content_hash);
    writer.member("updatedAt", updated_at);
    writer.member("revision", revision);
    writer.end_object();
    return out;
}

// The views point into the caller's text, which must outlive them. The chain stops at the first
// mismatch, and the partly filled view is then dropped.
std::optional<StoreRecordView> view_written_store_record(std::string_view text) {
    WrittenRecordReader in(text);
    StoreRecordView view;
    if (in.literal("{") && in.string_member("contractVersion", view.contractVersion, ',') &&
        in.string_member("namespace", view.namespace_, ',') && in.string_member("key", view.key, ',') &&
        in.string_member("ciphertextBase64", view.ciphertextBase64, ',') &&
        in.string_member("contentHash", view.contentHash, ',') && in.string_member("updatedAt", view.updatedAt, ',') &&
        in.revision(view.revision))
        return view;
    return std::nullopt;
}

base::Result<EncryptedStoreRecord, std::string> parse_store_record(std::string_view json) {
    // The members are copied into strings here, so the record doesn't depend on the text
    // afterwards.
    if (auto view = view_written_store_record(json))
        return EncryptedStoreRecord{std::string(view->contractVersion), std::string(view->namespace_),
                                    std::string(view->key),             std::string(view->ciphertextBase64),
                                    std::string(view->contentHash),     std::string(view->updatedAt),
                                    view->revision};
    return base::json::parse_as<EncryptedStoreRecord>(json);
}

std::string write_store_record(const EncryptedStoreRecord& record) {
    // Room for the whole text at once: the content's base64 may be more than a megabyte.
    std::string out;
    out.reserve(record.contractVersion.size() + record.namespace_.size() + record.key.size() +
                record.ciphertextBase64.size() + record.contentHash.size() + record.updatedAt.size() + 160);
    base::json::Writer writer(out);
    base::json::write_record(writer, record);
    return out;
}

base::Result<NamespaceManifest, std::string> parse_namespace_manifest(std::string_view json) {
    return base::json::parse_as<NamespaceManifest>(json);
}

std::string write_namespace_manifest_json(const NamespaceManifest& manifest) { return base::json::to_json(manifest); }

std::string encode_store_ciphertext(std::span<const uint8_t> content) { return base::base64_encode_padded(content); }

std::optional<base::Bytes> decode_store_ciphertext(std::string_view text) {
    return base::base64_decode_padded_lenient_bits(text);
}

std::string store_content_hash(std::span<const uint8_t> content) { return base::digest_text(base::sha256(content)); }

EncryptedStoreRecord make_store_record(std::string_view namespace_name, std::string_view key,
                                       std::span<const uint8_t> content, uint64_t revision, const base::Clock& clock) {
    // The hash is taken over the content itself, not its base64. A clock before 1970 is held at 0,
    // so the time written is never earlier than the epoch.
    return EncryptedStoreRecord{
        .contractVersion = std::string(kStoreContractVersion),
        .namespace_ = std::string(namespace_name),
        .key = std::string(key),
        .ciphertextBase64 = encode_store_ciphertext(content),
        .contentHash = store_content_hash(content),
        .updatedAt = base::format_rfc3339_millis(std::max<int64_t>(0, clock.now_millis())),
        .revision = revision,
    };
}

// An exact, case-sensitive match: "Device" or an empty name is refused.
bool is_store_namespace(std::string_view name) {
    return name == "device" || name == "grants" || name == "account" || name == "sessions" || name == "workspace";
}

std::string_view custody_error_code(LocalStoreError error) {
    switch (error) {
        case LocalStoreError::Unavailable: return "fail_closed:encrypted_local_store_unavailable";
        case LocalStoreError::KeyUnavailable: return "custody_key_unavailable";
        case LocalStoreError::SnapshotCorrupt: return "custody_snapshot_corrupt";
        case LocalStoreError::RecordNotFound: return "custody_record_not_found";
        case LocalStoreError::RecordCorrupt: return "custody_record_corrupt";
        case LocalStoreError::InvalidRecord: return "custody_invalid_record";
        case LocalStoreError::RevisionConflict: return "custody_revision_conflict";
        case LocalStoreError::NamespaceUnknown: return "custody_namespace_unknown";
    }
    // Reached only by a value outside the listed errors, which is reported as an unavailable
    // store.
    return "fail_closed:encrypted_local_store_unavailable";
}

LocalStoreError translate_native_state_error(NativeStateError error) {
    switch (error) {
        case NativeStateError::RootSecretMissing:
        case NativeStateError::RootSecretInvalid: return LocalStoreError::KeyUnavailable;
        case NativeStateError::SnapshotUnreadable: return LocalStoreError::SnapshotCorrupt;
        case NativeStateError::CredentialStoreUnavailable:
        case NativeStateError::StorageFailed:
        case NativeStateError::SchemaUnsupported: return LocalStoreError::Unavailable;
    }
    return LocalStoreError::Unavailable;
}

}  // namespace storage
