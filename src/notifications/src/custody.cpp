/*
 * Keeps one metadata document per account and device in the local store and enforces the rules for
 * replacing it. A save validates the new document by itself, recomputes its record ids, compares
 * it with the stored one for revision and one-way changes, and then writes it. The last document
 * written is also kept in a process-wide cell, which spares the next save a full load while the
 * store still holds the same text. The cell has its own mutex, but nothing here spans the store's
 * read and write, so callers must keep saves of one key apart.
 */
#include "zorva/notifications/custody.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/storage/public_content.hpp"

namespace notifications {
namespace json = base::json;

namespace {

// Decodes one UTF-8 sequence at `at`; nullopt for a malformed one.
std::optional<char32_t> next_code_point(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The high bits of the lead byte give the length. A stray continuation byte such as 0x80, or a
    // lead from 0xF8 up, matches no pattern and gives 0, which is refused below.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // The mask strips the length bits from the lead. For C3 A9 the length is 2 and the mask 0x1F,
    // leaving 3; the loop shifts that by 6 and adds 0x29, which gives 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length; slot 0 is filler. It refuses
    // overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in one byte.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // The position moves only after a whole valid sequence, so a failed call leaves it at the bad
    // lead byte.
    at += length;
    return cp;
}

bool is_control_or_space(char32_t cp) {
    // Covers the low controls and the space, then DEL and the controls up to 0x9F. The next-line
    // character 0x85 falls in that second range and so needs no case below.
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool source_texts_compact(const Source& source) {
    struct Check {
        bool operator()(const TurnSource& s) const {
            // An absent messageRef passes, but a present one must be compact, so an empty string
            // does not count as absent.
            return is_compact_text(s.turnId) && (!s.messageRef || is_compact_text(*s.messageRef));
        }
        bool operator()(const RequestSource& s) const { return is_compact_text(s.requestId); }
        bool operator()(const ReceiptSource& s) const {
            return is_compact_text(s.receiptId) && is_compact_text(s.revisionId);
        }
    };
    return std::visit(Check{}, source.variant);
}

// Each category goes with exactly one kind of source. Categories not named here fall to Receipt,
// so a newly added one will demand a receipt source until it gets its own case.
SourceKind paired_kind(Category category) {
    switch (category) {
        case Category::ReplyStopped: return SourceKind::Turn;
        case Category::PermissionNeeded:
        case Category::InputNeeded: return SourceKind::Request;
        default: return SourceKind::Receipt;
    }
}

// A document's seen ids and records by id, made once per save: the one-way rules compare
// every stored id with the next document, and a scan per id is quadratic in 4,096 ids.
struct DocumentIndex {
    // The set and map hold views and pointers into the document, so it must outlive the index and
    // stay unchanged meanwhile. On a repeated id the first record would win, but validation has
    // already refused repeats.
    explicit DocumentIndex(const Metadata& metadata) {
        seen.reserve(metadata.seen.size());
        for (const std::string& id : metadata.seen) seen.insert(id);
        records.reserve(metadata.records.size());
        for (const Record& r : metadata.records) records.emplace(r.id, &r);
    }
    const Record* find_record(std::string_view id) const {
        auto found = records.find(id);
        return found == records.end() ? nullptr : found->second;
    }
    bool in_seen(std::string_view id) const { return seen.contains(id); }

    std::unordered_set<std::string_view> seen;
    std::unordered_map<std::string_view, const Record*> records;
};

bool is_final(Delivery d) { return d != Delivery::Pending && d != Delivery::Reserved; }

// Pending may become anything. Reserved may stay or become final but not return to Pending. A
// final state may change to another final one, never back to an open one.
bool delivery_allowed(Delivery stored, Delivery next) {
    if (stored == Delivery::Pending) return true;
    if (stored == Delivery::Reserved) return next != Delivery::Pending;
    return is_final(next);
}

// A hex digest of the compact JSON of an array of texts (and nulls). Every text here is a
// compact text, so the base writer's escapes (quotation mark, reverse solidus) are the
// preimage's own.
std::string array_digest_hex(std::initializer_list<std::optional<std::string_view>> items) {
    // Writing a JSON array keeps the borders between items: ab, c and a, bc join to the same
    // letters but give different arrays and digests. An absent item is a bare null, distinct from
    // the quoted text null.
    json::Writer w;
    w.begin_array();
    for (const auto& item : items) {
        if (item) w.value(*item);
        else w.null();
    }
    w.end_array();
    return base::digest_hex(base::sha256(w.text()));
}

// The document this process saved last, with the record text the store took for it. When
// the key still holds exactly that text, loading it would give exactly this document (the
// text is its written form, which reads back to it): the next save compares the text and
// skips decoding, hashing, parsing and validating a megabyte it wrote itself.
struct LastSaved {
    std::string key;
    std::string record_text;
    Metadata metadata;
};

// A single slot for the whole process: saving under another key replaces what it held. The shared
// pointer lets a save go on reading its document after the lock is released, even if another
// thread swaps the slot.
struct LastSavedCell {
    std::mutex mutex;
    std::shared_ptr<const LastSaved> saved;
};

LastSavedCell& last_saved_cell() {
    static LastSavedCell cell;
    return cell;
}

std::shared_ptr<const LastSaved> last_saved(std::string_view key) {
    LastSavedCell& cell = last_saved_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.saved && cell.saved->key == key) return cell.saved;
    return nullptr;
}

void remember_saved(std::shared_ptr<const LastSaved> saved) {
    LastSavedCell& cell = last_saved_cell();
    std::lock_guard lock(cell.mutex);
    cell.saved = std::move(saved);
}

// Clears the slot only when it belongs to this key, so erasing one document does not discard the
// kept copy of another.
void forget_saved(std::string_view key) {
    LastSavedCell& cell = last_saved_cell();
    std::shared_ptr<const LastSaved> dropped;  // freed after the lock
    std::lock_guard lock(cell.mutex);
    if (cell.saved && cell.saved->key == key) dropped = std::move(cell.saved);
}

}  // namespace

constexpr auto json_record(const SaveRequest*) {
    return json::record<SaveRequest>("struct SaveRequest", json::field("metadata", &SaveRequest::metadata),
                                     json::field("expectedRevision", &SaveRequest::expectedRevision));
}

json::Status decode_json(const json::Value& v, SaveRequest& out) { return json::read_record(v, out); }

bool is_compact_text(std::string_view text) {
    // The limit counts bytes, not characters: 128 two-byte characters fit and 129 do not.
    if (text.empty() || text.size() > 256) return false;
    for (size_t at = 0; at < text.size();) {
        auto cp = next_code_point(text, at);
        if (!cp || is_control_or_space(*cp)) return false;
    }
    return true;
}

bool is_notification_id(std::string_view text) {
    // The prefix takes 7 characters and the digest 64, 71 in all. Upper-case digits are refused,
    // which leaves one spelling per digest, as ids are compared as plain text.
    if (text.size() != 71 || !text.starts_with("sha256:")) return false;
    for (char c : text.substr(7))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

base::Result<std::string, LocalStoreError> notification_metadata_key(std::string_view account_ref,
                                                                     std::string_view device_ref) {
    // Both refs are checked before hashing, because array_digest_hex counts on compact texts for
    // its escapes.
    if (!is_compact_text(account_ref) || !is_compact_text(device_ref)) return base::fail(LocalStoreError::InvalidRecord);
    return std::string(kMetadataKeyPrefix) + array_digest_hex({account_ref, device_ref});
}

// Derives the id from account, device, scope, category and source. The read, resolved and delivery
// states and a turn's messageRef are left out, so the id holds while they change. Turn and request
// sources end the array with null where a receipt has its revision. The record's texts must
// already be compact, which save ensures by validating first.
std::string notification_record_id(std::string_view account_ref, std::string_view device_ref, const Record& record) {
    struct Parts {
        std::string_view kind, id;
        std::optional<std::string_view> revision;
    };
    Parts parts = std::visit(
        [](const auto& s) -> Parts {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::same_as<S, TurnSource>) return {"turn", s.turnId, std::nullopt};
            else if constexpr (std::same_as<S, RequestSource>) return {"request", s.requestId, std::nullopt};
            else return {"receipt", s.receiptId, std::string_view(s.revisionId)};
        },
        record.source.variant);
    return "sha256:" + array_digest_hex({account_ref, device_ref, record.scope.repositoryHandleId,
                                         record.scope.sessionId, record.scope.sessionIncarnation,
                                         category_text(record.category), parts.kind, parts.id, parts.revision});
}

// Checks what one document can show by itself. Record ids are tested for shape alone, as the
// account and device they are derived from are not known here; save recomputes them.
base::Result<void, LocalStoreError> validate_notification_metadata(const Metadata& m) {
    const auto invalid = base::fail(LocalStoreError::InvalidRecord);
    if (m.contractVersion != kMetadataContractVersion) return invalid;
    if (m.revision > kMaxMetadataRevision) return invalid;
    if (m.records.size() > kMaxMetadataRecords || m.seen.size() > kMaxMetadataSeen) return invalid;
    if (m.overflow > kMaxMetadataOverflow) return invalid;
    // Map keys are unique and read_categories adds known words only, so for a parsed document
    // equal sizes mean that no category was left out.
    if (m.preferences.categories.size() != kCategoryTexts.size()) return invalid;
    for (const Record& r : m.records) {
        if (!is_notification_id(r.id)) return invalid;
        if (!is_compact_text(r.scope.repositoryHandleId) || !is_compact_text(r.scope.sessionId) ||
            !is_compact_text(r.scope.sessionIncarnation))
            return invalid;
        if (paired_kind(r.category) != r.source.kind()) return invalid;
        if (!source_texts_compact(r.source)) return invalid;
    }
    for (const std::string& id : m.seen)
        if (!is_notification_id(id)) return invalid;
    // Repeats are refused within each list, but the same id may stand in both, since a seen id can
    // still have its record. DocumentIndex relies on record ids being unique.
    std::unordered_set<std::string_view> seen_ids, record_ids;
    for (const std::string& id : m.seen)
        if (!seen_ids.insert(id).second) return invalid;
    for (const Record& r : m.records)
        if (!record_ids.insert(r.id).second) return invalid;
    return {};
}

// A record once resolved must stay so for as long as it is listed. One that the next document
// leaves out is passed over, and the delivery check below treats it likewise.
bool resolved_regressed(const Metadata& stored, const DocumentIndex& next) {
    for (const Record& old : stored.records) {
        if (!old.resolved) continue;
        if (const Record* now = next.find_record(old.id); now && !now->resolved) return true;
    }
    return false;
}

bool delivery_regressed(const Metadata& stored, const DocumentIndex& next) {
    for (const Record& old : stored.records)
        if (const Record* now = next.find_record(old.id); now && !delivery_allowed(old.delivery, now->delivery))
            return true;
    return false;
}

// Closes the way round the delivery rule: a record could otherwise be dropped in one save and
// return as Pending in the next. When its id was seen and its record is no longer stored, it may
// come back only with a final delivery.
bool seen_record_revived(const DocumentIndex& stored, const Metadata& next) {
    for (const Record& now : next.records)
        if (stored.in_seen(now.id) && !stored.find_record(now.id) && !is_final(now.delivery)) return true;
    return false;
}

base::Result<std::optional<Metadata>, LocalStoreError> load_notification_metadata(storage::LocalStore& store,
                                                                                 std::string_view account_ref,
                                                                                 std::string_view device_ref) {
    std::string key = TRY(notification_metadata_key(account_ref, device_ref));
    auto stored = storage::local_store_read_content(store, kMetadataNamespace, key);
    if (!stored) {
        // A missing record is an ordinary empty result, which save treats as a first save; other
        // store errors are passed on.
        if (stored.error() == LocalStoreError::RecordNotFound) return std::optional<Metadata>{};
        return base::fail(stored.error());
    }
    auto metadata = parse_notification_metadata(base::as_text(stored->content));
    if (!metadata) return base::fail(LocalStoreError::RecordCorrupt);
    TRY(validate_notification_metadata(*metadata));
    // The revision is kept twice, in the store's record and in the text, and save writes both from
    // the same value. A difference means the two do not belong together.
    if (stored->record.revision != metadata->revision) return base::fail(LocalStoreError::RecordCorrupt);
    return std::optional<Metadata>(std::move(*metadata));
}

base::Result<bool, LocalStoreError> save_notification_metadata(storage::LocalStore& store, std::string_view account_ref,
                                                               std::string_view device_ref, const SaveRequest& request,
                                                               std::string_view updated_at) {
    const Metadata& next = request.metadata;
    TRY(validate_notification_metadata(next));
    // An id has to match the digest of its own record for this account and device, so a record
    // taken from another account's document is refused even though its id is well formed.
    for (const Record& r : next.records)
        if (r.id != notification_record_id(account_ref, device_ref, r)) return base::fail(LocalStoreError::InvalidRecord);
    std::string key = TRY(notification_metadata_key(account_ref, device_ref));
    std::optional<Metadata> loaded;
    // Points into either the kept or the freshly loaded document; both are locals that outlive the
    // checks. Null means nothing is stored.
    const Metadata* stored = nullptr;
    std::shared_ptr<const LastSaved> kept = last_saved(key);
    // A comparison that fails counts as no match, so the save falls back to the full load, which
    // then reports the store's error if it persists.
    if (kept && storage::local_store_holds(store, kMetadataNamespace, key, kept->record_text).value_or(false)) {
        stored = &kept->metadata;
    } else {
        loaded = TRY(load_notification_metadata(store, account_ref, device_ref));
        if (loaded) stored = &*loaded;
    }

    // The revision rule comes before the one-way rules: a stale request is false, never invalid.
    if (!stored) {
        if (request.expectedRevision != 0 || next.revision < 1) return false;
    } else {
        // The caller must have seen the stored revision and must move past it; gaps are allowed.
        // With 4 stored and 4 expected, a next revision of 7 goes on, while 4 gives false.
        if (request.expectedRevision != stored->revision || next.revision <= stored->revision) return false;
        const DocumentIndex next_index(next), stored_index(*stored);
        // The seen list can only grow: dropping a single stored id makes the request invalid.
        for (const std::string& id : stored->seen)
            if (!next_index.in_seen(id)) return base::fail(LocalStoreError::InvalidRecord);
        if ((stored->dedupeExhausted && !next.dedupeExhausted) || resolved_regressed(*stored, next_index) ||
            delivery_regressed(*stored, next_index) || seen_record_revived(stored_index, next))
            return base::fail(LocalStoreError::InvalidRecord);
    }

    std::string text = serialize_notification_metadata(next);
    if (!metadata_text_fits(text)) return base::fail(LocalStoreError::InvalidRecord);
    // The document is bookkeeping (ids, scopes, states), no secret: its base64 need not be
    // made in constant time, and what is made here is not read back to be checked.
    std::string record_text = TRY(storage::local_store_write_public_content(
        store, kMetadataNamespace, key, base::as_bytes(text), updated_at, next.revision));
    // Reached only after the write succeeded, so the cell never describes a document the store did
    // not take. The document is copied because the request belongs to the caller, and the key is
    // moved here as its last use.
    remember_saved(std::make_shared<const LastSaved>(LastSaved{std::move(key), std::move(record_text), next}));
    return true;
}

base::Result<void, LocalStoreError> erase_notification_metadata(storage::LocalStore& store,
                                                               std::string_view account_ref,
                                                               std::string_view device_ref) {
    std::string key = TRY(notification_metadata_key(account_ref, device_ref));
    // Forgotten before the removal, so the cell lets go of the document even when the store fails
    // to remove it; the next save then does a full load.
    forget_saved(key);
    return storage::local_store_remove(store, kMetadataNamespace, key);
}

}  // namespace notifications
