#pragma once
// The notification metadata document the front end keeps per account and device: its seven
// types, the one writer and the two readers (stored text, command argument). The readers
// check shape and JSON types only; content rules are custody's (custody.hpp).
//
//   std::string text = notifications::serialize_notification_metadata(doc);
//   auto stored = TRY(notifications::parse_notification_metadata(text));   // repeats refused
//   auto argument = TRY(notifications::metadata_from_json_value(value));   // last repeat won already
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"

namespace notifications {

enum class Category : uint8_t {
    ReplyStopped,
    PermissionNeeded,
    InputNeeded,
    ReviewReady,
    WorkCompleted,
    GoalCompleted,
    ActionableFailure,
};
inline constexpr std::array<std::string_view, 7> kCategoryTexts = {
    "reply_stopped", "permission_needed", "input_needed",      "review_ready",
    "work_completed", "goal_completed",   "actionable_failure"};

enum class Delivery : uint8_t { Pending, Reserved, Submitted, Suppressed, Denied, Unavailable, Unknown };
inline constexpr std::array<std::string_view, 7> kDeliveryTexts = {
    "pending", "reserved", "submitted", "suppressed", "denied", "unavailable", "unknown"};

// The category's text ("review_ready"), as the writer writes it.
[[nodiscard]] std::string_view category_text(Category category);

struct Scope {
    std::string repositoryHandleId;
    std::string sessionId;
    std::string sessionIncarnation;
    friend bool operator==(const Scope&, const Scope&) = default;
};

struct TurnSource {
    std::string turnId;
    std::optional<std::string> messageRef;  // absent and null both mean none
    friend bool operator==(const TurnSource&, const TurnSource&) = default;
};
struct RequestSource {
    std::string requestId;
    friend bool operator==(const RequestSource&, const RequestSource&) = default;
};
struct ReceiptSource {
    std::string receiptId;
    std::string revisionId;
    friend bool operator==(const ReceiptSource&, const ReceiptSource&) = default;
};

enum class SourceKind : uint8_t { Turn, Request, Receipt };
inline constexpr std::array<std::string_view, 3> kSourceKindTexts = {"turn", "request", "receipt"};

// Tagged by "kind", which stands beside the variant's members in one object.
struct Source {
    std::variant<TurnSource, RequestSource, ReceiptSource> variant;
    [[nodiscard]] SourceKind kind() const { return static_cast<SourceKind>(variant.index()); }
    friend bool operator==(const Source&, const Source&) = default;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, Source& out);
void write_json(base::json::Writer& w, const Source& source);

struct Record {
    std::string id;
    Scope scope;
    Category category = Category::ReplyStopped;
    Source source;
    bool read = false;
    bool resolved = false;
    Delivery delivery = Delivery::Pending;
    friend bool operator==(const Record&, const Record&) = default;
};

// Ordered by the category's index; any subset at the readers.
using CategoryMap = std::map<Category, bool>;

struct Preferences {
    bool desktop = true;
    bool previews = true;
    bool sound = false;
    bool alertFocusedSession = false;
    CategoryMap categories;
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

struct Metadata {
    std::string contractVersion;
    uint64_t revision = 0;
    Preferences preferences;
    std::vector<Record> records;
    std::vector<std::string> seen;
    bool dedupeExhausted = false;
    uint32_t overflow = 0;
    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Compact JSON in declared member order; `kind` first in a source, `messageRef` always.
[[nodiscard]] std::string serialize_notification_metadata(const Metadata& metadata);
// The stored bytes: one document, whitespace around it only, a repeated member refused
// (but a repeated category key keeps its later value).
[[nodiscard]] base::Result<Metadata, std::string> parse_notification_metadata(std::string_view text);
// The command-argument form, already parsed by the IPC layer.
[[nodiscard]] base::Result<Metadata, std::string> metadata_from_json_value(const base::json::Value& value);
// JSON null gives none; anything else is read as a Source.
[[nodiscard]] base::Result<std::optional<Source>, std::string> read_optional_notification_source(
    const base::json::Value& value);
// A Category read from its text ("unknown variant ..." otherwise).
[[nodiscard]] base::json::Status read_category(const base::json::Value& value, Category& out);

// The argument reader of a command argument that is a whole document.
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, Metadata& out);
void write_json(base::json::Writer& w, const Metadata& metadata);

}  // namespace notifications
