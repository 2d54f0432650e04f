/*
 * Turns the metadata types into JSON text and back. Most types are described as records, while the
 * categories map and the tagged Source have readers and writers of their own. Stored text goes
 * through a strict parse, and only a repeated key leads to a scan and a second, lenient parse;
 * both ways end in the same record reading. The result has the right shape, but limits, id forms
 * and the pairing of category and source are left to the validation in custody.
 */
#include "zorva/notifications/metadata.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "zorva/base/json_record.hpp"

namespace notifications {
namespace json = base::json;

namespace {

// Only the keyed object forms: nothing in the system writes the array forms.
constexpr json::RecordPolicy kObjectsOnly{.unknown_fields = json::UnknownFields::Refuse, .array_form = false};

// Fills a local map and hands it over at the end, so a bad key or value leaves out unchanged.
// Missing categories are not noticed here; the size check in validation finds them.
json::Status read_categories(const json::Value& v, CategoryMap& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
    CategoryMap map;
    for (const json::Member& m : v.as_object()) {
        auto index = TRY(json::read_word(json::Value(m.key), kCategoryTexts, {.object_form = false}));
        bool shown = false;
        TRY(json::read(m.value, shown));
        // Assigns instead of inserting, so when the lenient parse is asked to keep the last of two
        // equal keys, nothing here stands against it.
        map[static_cast<Category>(index)] = shown;
    }
    out = std::move(map);
    return {};
}

void write_categories(json::Writer& w, const CategoryMap& map) {
    w.begin_object();
    for (const auto& [category, shown] : map) w.key(category_text(category)).value(shown);
    w.end_object();
}

}  // namespace

constexpr auto json_record(const Scope*) {
    return json::record<Scope>("struct Scope", json::field("repositoryHandleId", &Scope::repositoryHandleId),
                               json::field("sessionId", &Scope::sessionId),
                               json::field("sessionIncarnation", &Scope::sessionIncarnation))
        .with(kObjectsOnly);
}

// The variants' members; `kind` is read and written by Source itself.
constexpr auto json_record(const TurnSource*) {
    // The reader is given the whole object, tag included, and the policy refuses unknown fields.
    // Naming kind as skipped lets the tag through; without it each tagged source would be refused.
    return json::record<TurnSource>("struct variant Source::Turn", json::skipped("kind"),
                                    json::field("turnId", &TurnSource::turnId),
                                    json::field("messageRef", &TurnSource::messageRef))
        .with(kObjectsOnly);
}
constexpr auto json_record(const RequestSource*) {
    return json::record<RequestSource>("struct variant Source::Request", json::skipped("kind"),
                                       json::field("requestId", &RequestSource::requestId))
        .with(kObjectsOnly);
}
constexpr auto json_record(const ReceiptSource*) {
    return json::record<ReceiptSource>("struct variant Source::Receipt", json::skipped("kind"),
                                       json::field("receiptId", &ReceiptSource::receiptId),
                                       json::field("revisionId", &ReceiptSource::revisionId))
        .with(kObjectsOnly);
}

constexpr auto json_record(const Record*) {
    return json::record<Record>("struct Record", json::field("id", &Record::id), json::field("scope", &Record::scope),
                                json::field("category", &Record::category, json::words(kCategoryTexts)),
                                json::field("source", &Record::source), json::field("read", &Record::read),
                                json::field("resolved", &Record::resolved),
                                json::field("delivery", &Record::delivery, json::words(kDeliveryTexts)))
        .with(kObjectsOnly);
}

constexpr auto json_record(const Preferences*) {
    return json::record<Preferences>(
               "struct Preferences", json::field("desktop", &Preferences::desktop),
               json::field("previews", &Preferences::previews), json::field("sound", &Preferences::sound),
               json::field("alertFocusedSession", &Preferences::alertFocusedSession),
               json::field("categories", &Preferences::categories, json::custom(&read_categories, &write_categories)))
        .with(kObjectsOnly);
}

constexpr auto json_record(const Metadata*) {
    return json::record<Metadata>("struct Metadata", json::field("contractVersion", &Metadata::contractVersion),
                                  json::field("revision", &Metadata::revision),
                                  json::field("preferences", &Metadata::preferences),
                                  json::field("records", &Metadata::records), json::field("seen", &Metadata::seen),
                                  json::field("dedupeExhausted", &Metadata::dedupeExhausted),
                                  json::field("overflow", &Metadata::overflow))
        .with(kObjectsOnly);
}

// The value indexes the table unchecked, so it must be one of the listed categories. The word also
// enters each record's digest: changing one would alter the ids of records already stored, and
// save would then refuse them.
std::string_view category_text(Category category) { return kCategoryTexts[static_cast<size_t>(category)]; }

json::Status read_category(const json::Value& value, Category& out) {
    auto index = TRY(json::read_word(value, kCategoryTexts, {.object_form = false}));
    out = static_cast<Category>(index);
    return {};
}

// Checks the object, the tag's presence and its type before choosing a variant, so each mistake
// gets its own error. The variant is read into a local and moved to out only on success, which
// leaves out untouched after a failure.
json::Status decode_json(const json::Value& v, Source& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "internally tagged enum Source"));
    const json::Value* tag = v.find("kind");
    if (!tag) return base::fail(json::missing_field("kind"));
    if (!tag->is_string()) return base::fail(json::invalid_type(*tag, "a string"));
    auto index = TRY(json::read_word(*tag, kSourceKindTexts, {.object_form = false}));
    switch (static_cast<SourceKind>(index)) {
        case SourceKind::Turn: {
            TurnSource turn;
            TRY(json::read_record(v, turn));
            out.variant = std::move(turn);
            break;
        }
        case SourceKind::Request: {
            RequestSource request;
            TRY(json::read_record(v, request));
            out.variant = std::move(request);
            break;
        }
        case SourceKind::Receipt: {
            ReceiptSource receipt;
            TRY(json::read_record(v, receipt));
            out.variant = std::move(receipt);
            break;
        }
    }
    return {};
}

// By hand around the variant's description: the tag must come first, inside the variant's
// own object, which a description of the variant alone cannot place.
void write_json(json::Writer& w, const Source& source) {
    // The variant writes a complete object of its own, which is then cut open to take the tag.
    // From {"turnId":"t","messageRef":"m"} the result is
    // {"kind":"turn","turnId":"t","messageRef":"m"}.
    std::string members = std::visit([](const auto& variant) { return json::to_json(variant); }, source.variant);
    std::string text = "{\"kind\":\"";
    // The word is picked by the variant's index, while decoding goes from word to SourceKind. The
    // variant's alternatives, the enum and the table must therefore keep the same order, or a
    // source would read back as another kind.
    text += kSourceKindTexts[source.variant.index()];
    text += '"';
    // Dropping the first character removes the opening brace and keeps the closing one. Two
    // characters mean an empty object, where a comma would be wrong and just the closing brace is
    // added.
    if (members.size() > 2) text += "," + members.substr(1);
    else text += '}';
    // Raw, because the text is finished JSON; written as a string value it would be quoted and
    // escaped.
    w.raw(text);
}

json::Status decode_json(const json::Value& v, Metadata& out) { return json::read_record(v, out); }
void write_json(json::Writer& w, const Metadata& metadata) { json::write_record(w, metadata); }

std::string serialize_notification_metadata(const Metadata& metadata) {
    std::string out;
    // Just a starting size that saves the first few growths; longer documents extend it.
    out.reserve(128);
    json::Writer w(out);
    write_json(w, metadata);
    return out;
}

namespace {

// Finds the first member repeated within one object of the stored text, except in the
// preferences' categories map, where a later key replaces an earlier one.
class RepeatScan : public nlohmann::json_sax<nlohmann::json> {
public:
    // Stays empty when the scan ends without finding a forbidden repeat.
    std::optional<std::string> repeated;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // Tested before the new frame is pushed. Two open frames whose current members are
        // preferences and categories mean exactly that path from the root; a categories object at
        // another depth or under another parent gets no exemption.
        bool categories = frames_.size() == 2 && frames_[0].key == "preferences" && frames_[1].key == "categories";
        frames_.push_back(Frame{true, categories, {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(k).second && !frame.repeats_allowed) {
            // Returning false stops the parser, so the name kept is that of the first forbidden
            // repeat in the text.
            repeated = k;
            return false;
        }
        // Remembered until the next key of this object, so that start_object can tell the path to
        // a nested object.
        frame.key = k;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return value();
    }
    bool start_array(std::size_t) override {
        // Arrays get a frame too, which keeps the depth right: an object inside an array then sits
        // one level deeper and cannot pass for the categories map.
        frames_.push_back(Frame{false, false, {}, {}});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return value();
    }
    // Ends the scan quietly, leaving repeated empty; the lenient parse that follows reports the
    // broken text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        bool repeats_allowed;
        std::unordered_set<std::string> keys;
        std::string key;  // the member whose value is being read
    };
    // A value inside an array has no key: the key of an array frame stays empty.
    bool value() { return true; }
    std::vector<Frame> frames_;
};

}  // namespace

base::Result<Metadata, std::string> parse_notification_metadata(std::string_view text) {
    // Most stored texts repeat nothing: the strict parse alone then decides. Only a text it
    // refuses for a repeat is scanned, since a repeated category key is no fault.
    auto strict = json::parse(text);
    if (strict) return metadata_from_json_value(*strict);
    // The repeat is recognised by how the error text begins, so this test must change together
    // with the parser's wording. Other errors are returned as they are.
    if (!strict.error().starts_with("duplicate field")) return base::fail(std::move(strict.error()));
    // The scan is asked only about repeats. It is told not to insist on the end of the text after
    // the first value, which is left to the parse below.
    RepeatScan scan;
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json, false);
    if (scan.repeated) return base::fail(json::duplicate_field(*scan.repeated));
    // Reached when the scan found no forbidden repeat. The strict parse had stopped at a repeated
    // key, so a syntax error further on may show up for the first time here.
    json::Value value = TRY(json::parse(text, {.duplicate_keys = json::DuplicateKeys::KeepLast}));
    return metadata_from_json_value(value);
}

// Checks fields and types only. A caller that needs the document's limits and id rules to hold
// must also run validate_notification_metadata, as load does.
base::Result<Metadata, std::string> metadata_from_json_value(const json::Value& value) {
    Metadata metadata;
    TRY(json::read_record(value, metadata));
    return metadata;
}

// Null is a success without a source; an object that is malformed or has an unknown kind is an
// error, so the two cannot be confused.
base::Result<std::optional<Source>, std::string> read_optional_notification_source(const json::Value& value) {
    if (value.is_null()) return std::optional<Source>{};
    Source source;
    TRY(decode_json(value, source));
    return std::optional<Source>(std::move(source));
}

}  // namespace notifications
