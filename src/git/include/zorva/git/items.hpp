#pragma once
// Small pull-driven item steps that turn a table or a text into the items one caller in
// another subsystem needs. Every pull yields the next item or nullopt at the end, and
// keeps answering nullopt after that. None reports an error: what does not fit is skipped.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorva::git {

struct PhoneKeyItem {
    std::string phone_id;
    std::array<uint8_t, 32> key;
};

// The phones of one device's table (phone id -> base64url key text) in ascending id
// order, each with its decoded 32-byte key; a key that does not decode is skipped.
class DecodeDevicePhoneKeys {
public:
    using PhoneTable = std::map<std::string, std::string>;
    explicit DecodeDevicePhoneKeys(const PhoneTable* table);
    [[nodiscard]] std::optional<PhoneKeyItem> next();

private:
    const PhoneTable* table_;
    PhoneTable::const_iterator at_;
};
[[nodiscard]] inline DecodeDevicePhoneKeys decode_device_phone_keys(const DecodeDevicePhoneKeys::PhoneTable* table) {
    return DecodeDevicePhoneKeys(table);
}

template <class Entry, class Kind>
struct SavedAgent {
    Entry entry;
    std::optional<Kind> kind;
};

// The user-approved entries (source "byo_approved") of the executable registry's entry
// table, each copied whole with its harness association (none when it has none). The
// tables are keyed by entry id and only read.
template <class EntryTable, class KindTable>
class SelectSavedAgents {
public:
    using Entry = typename EntryTable::mapped_type;
    using Kind = typename KindTable::mapped_type;
    SelectSavedAgents(const EntryTable& entries, const KindTable& kinds)
        : entries_(entries), kinds_(kinds), at_(entries.begin()) {}

    [[nodiscard]] std::optional<SavedAgent<Entry, Kind>> next() {
        while (at_ != entries_.end()) {
            const auto& [entry_id, entry] = *at_++;
            if (entry.source != "byo_approved") continue;
            SavedAgent<Entry, Kind> item{entry, std::nullopt};
            if (!kinds_.empty()) {
                auto found = kinds_.find(entry_id);
                if (found != kinds_.end()) item.kind = found->second;
            }
            return item;
        }
        return std::nullopt;
    }

private:
    const EntryTable& entries_;
    const KindTable& kinds_;
    typename EntryTable::const_iterator at_;
};
template <class EntryTable, class KindTable>
[[nodiscard]] SelectSavedAgents<EntryTable, KindTable> select_saved_agents(const EntryTable& entries,
                                                                           const KindTable& kinds) {
    return SelectSavedAgents<EntryTable, KindTable>(entries, kinds);
}

// Empties the pending sign-in table held in SLOT (whose lock the caller holds for the
// whole walk): every pull destroys one entry with DESTROY and yields its key, moved out.
// Ending the step early destroys the entries not yet taken; the emptied table, storage
// kept, goes back into SLOT.
template <class Table, class Destroy>
class DrainPendingSignIns {
public:
    DrainPendingSignIns(Table& slot, Destroy destroy) : slot_(slot), destroy_(std::move(destroy)) {
        table_.swap(slot_);
    }
    ~DrainPendingSignIns() {
        while (next()) {
        }
        slot_.swap(table_);
    }
    DrainPendingSignIns(const DrainPendingSignIns&) = delete;
    DrainPendingSignIns& operator=(const DrainPendingSignIns&) = delete;

    [[nodiscard]] std::optional<typename Table::key_type> next() {
        if (table_.empty()) return std::nullopt;
        auto node = table_.extract(table_.begin());
        destroy_(std::move(node.mapped()));
        return std::move(node.key());
    }

private:
    Table& slot_;
    Destroy destroy_;
    Table table_;
};

// The words of a text: runs between separators (Unicode White_Space and control
// characters), as views into the text; never empty.
class SplitLogWords {
public:
    explicit SplitLogWords(std::string_view text) : text_(text) {}
    [[nodiscard]] std::optional<std::string_view> next();

private:
    std::string_view text_;
    size_t at_ = 0;
};
[[nodiscard]] inline SplitLogWords split_log_words(std::string_view text) { return SplitLogWords(text); }
[[nodiscard]] bool is_log_word_separator(char32_t c);

}  // namespace zorva::git
