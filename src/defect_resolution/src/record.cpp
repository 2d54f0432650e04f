/*
 * Turns a defect resolution record to and from JSON and decides whether its contents hold
 * together. decode_json refuses nulls that the field list would read as defaults, then hands over
 * to the fields in json_record, where the three collections have custom readers and writers.
 * Parsing settles the shape only: validate_defect_resolution_record is a separate call that checks
 * ids, names, paths and revisions and recomputes the resolution id from the record's own fields.
 * The small text predicates also serve the code that reads agent reports.
 */
#include "zorva/defect_resolution/record.hpp"

#include <algorithm>
#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/git/command.hpp"

namespace zorva::defect_resolution {

namespace json = base::json;

namespace {

// Indexed by the numeric value of LeftOutKind when writing and turned back into it when reading,
// so the order here must follow the enum. Reordering the names would change what stored records
// mean.
constexpr std::array<std::string_view, 2> kLeftOutNames = {"link_out", "ignored_on_disk"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The three collections: absent reads as empty, null is not a collection.
json::Status read_red_tests(const json::Value& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
    // Entries gather in a local map and move to out only at the end, so a bad entry leaves out
    // untouched. If a path comes twice, the later digest stays.
    std::map<std::string, std::string> tests;
    for (const json::Member& m : v.as_object()) {
        if (!m.value.is_string()) return base::fail(json::invalid_type(m.value, "a string"));
        tests[m.key] = m.value.as_string();
    }
    out = std::move(tests);
    return {};
}

void write_red_tests(json::Writer& w, const std::map<std::string, std::string>& tests) {
    w.begin_object();
    for (const auto& [path, digest] : tests) w.key(path).value(digest);
    w.end_object();
}

json::Status read_approved(const json::Value& v, std::set<std::string>& out) {
    TRY(json::detail::expect_array(v));
    std::set<std::string> ids;
    for (const json::Value& element : v.as_array()) {
        if (!element.is_string()) return base::fail(json::invalid_type(element, "a string"));
        ids.insert(element.as_string());
    }
    out = std::move(ids);
    return {};
}

void write_approved(json::Writer& w, const std::set<std::string>& ids) {
    w.begin_array();
    for (const std::string& id : ids) w.value(id);
    w.end_array();
}

// array_form lets a record arrive as a plain array with its values by position, which is why
// decode_json has a second check for that shape.
constexpr json::RecordPolicy kStrict{.unknown_fields = json::UnknownFields::Refuse, .array_form = true};

}  // namespace

constexpr auto json_record(const DefectResolutionRecordV1*) {
    using R = DefectResolutionRecordV1;
    // The order of the fields matters to the array form: a field put in before redTests would also
    // shift the fixed indexes in decode_json.
    return json::record<R>(
               "struct DefectResolutionRecordV1", json::field("contractVersion", &R::contractVersion),
               json::field("resolutionId", &R::resolutionId), json::field("accountRef", &R::accountRef),
               json::field("deviceRef", &R::deviceRef), json::field("repositoryHandleId", &R::repositoryHandleId),
               json::field("projectRef", &R::projectRef), json::field("groupId", &R::groupId),
               json::field("repositoryFullName", &R::repositoryFullName), json::field("reviewId", &R::reviewId),
               json::field("defectIds", &R::defectIds), json::field("worktreePath", &R::worktreePath),
               json::field("branch", &R::branch), json::field("baseCommit", &R::baseCommit),
               json::field("catalogWorkspaceId", &R::catalogWorkspaceId),
               json::field("repositoryRoot", &R::repositoryRoot), json::field("createdAt", &R::createdAt),
               json::field("updatedAt", &R::updatedAt),
               json::defaulted("redTests", &R::redTests, json::custom(&read_red_tests, &write_red_tests)).omit_empty(),
               json::defaulted("correctedTestsApproved", &R::correctedTestsApproved,
                               json::custom(&read_approved, &write_approved))
                   .omit_empty(),
               json::defaulted("leftOut", &R::leftOut, json::custom(&read_left_out_kinds, &write_left_out_kinds)).omit_empty())
        .with(kStrict);
}

json::Status decode_json(const json::Value& v, DefectResolutionRecordV1& out) {
    // A defaulted member reads null as its default; these three are absent or a value.
    for (std::string_view key : {"redTests", "correctedTestsApproved", "leftOut"})
        if (const json::Value* member = v.find(key); member && member->is_null())
            return base::fail(json::invalid_type(*member, key == "redTests" ? "a map" : "a sequence"));
    // In array form the same three collections sit at positions 17, 18 and 19, counting
    // contractVersion as 0. An array too short to reach a position skips its check. Index 17 is
    // redTests, the only map of the three, hence the different wording.
    if (v.is_array())
        for (std::size_t i : {17u, 18u, 19u})
            if (i < v.as_array().size() && v.as_array()[i].is_null())
                return base::fail(json::invalid_type(v.as_array()[i], i == 17 ? "a map" : "a sequence"));
    return json::read_record(v, out);
}

// The kind is used as an index without a bounds check, so it must be 0 or 1, the positions in
// kLeftOutNames.
std::string_view left_out_word(LeftOutKind kind) { return kLeftOutNames[static_cast<std::size_t>(kind)]; }

json::Status read_left_out_kinds(const json::Value& v, std::set<LeftOutKind>& out) {
    TRY(json::detail::expect_array(v));
    std::set<LeftOutKind> kinds;
    for (const json::Value& element : v.as_array()) {
        auto index = TRY(json::read_word(element, kLeftOutNames, {.object_form = false}));
        kinds.insert(static_cast<LeftOutKind>(index));
    }
    out = std::move(kinds);
    return {};
}

void write_left_out_kinds(json::Writer& w, const std::set<LeftOutKind>& kinds) {
    w.begin_array();
    for (LeftOutKind kind : kinds) w.value(left_out_word(kind));
    w.end_array();
}

// Derives the id from the five references, so equal inputs give an equal id and validation can
// recompute it. Adding or reordering a part would no longer match the ids in records already
// stored.
std::string defect_resolution_id(std::string_view account_ref, std::string_view device_ref,
                                 std::string_view repository_handle_id, std::string_view project_ref,
                                 std::string_view group_id) {
    base::Sha256 hash;
    for (std::string_view part : {kIdDomain, account_ref, device_ref, repository_handle_id, project_ref, group_id}) {
        // Each part goes in after its length, written as eight big-endian bytes: a length of 300
        // ends in the bytes 1 and 44. Without the lengths, the parts "ab", "c" and "a", "bc" would
        // feed the hash the same bytes.
        std::array<std::uint8_t, 8> length{};
        std::uint64_t n = part.size();
        for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
        hash.update(std::span<const std::uint8_t>(length));
        hash.update(part);
    }
    // Keeps the first 32 hex digits, which is 128 of the digest's 256 bits.
    return std::string(kResolutionIdPrefix) + base::digest_hex(hash.finish()).substr(0, 32);
}

bool is_defect_id(std::string_view text) {
    return !text.empty() && text.size() <= kMaxDefectIdBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Splits at the first slash only. A second slash lands in the name, where the character check
// refuses it, so "a/b/c" fails and "a/b.c" passes.
bool is_repository_full_name(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view owner = text.substr(0, slash);
    std::string_view name = text.substr(slash + 1);
    if (owner.empty() || owner.size() > 39) return false;
    if (!std::all_of(owner.begin(), owner.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
    if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_commit_id(std::string_view text) { return git::is_git_object_id(text); }

base::Result<void, storage::LocalStoreError> validate_defect_resolution_record(const DefectResolutionRecordV1& r) {
    auto ok = [&] {
        if (r.defectIds.empty() || r.defectIds.size() > kMaxDefectIds) return false;
        std::set<std::string_view> seen;
        // insert reports false for an id already seen, so duplicates fail along with malformed
        // ids. The views in seen point into r.defectIds, which does not change during the check.
        for (const std::string& id : r.defectIds)
            if (!is_defect_id(id) || !seen.insert(id).second) return false;
        if (r.contractVersion != kRecordContract) return false;
        if (!base::is_prefixed_hex_id(r.resolutionId, kResolutionIdPrefix)) return false;
        // Ties the id to the fields it was made from: changing one of the five, such as groupId,
        // without a new id makes the record invalid.
        if (r.resolutionId !=
            defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId, r.projectRef, r.groupId))
            return false;
        if (!base::is_prefixed_hex_id(r.groupId, kGroupIdPrefix)) return false;
        if (!is_repository_full_name(r.repositoryFullName)) return false;
        if (r.reviewId && !base::is_prefixed_hex_id(*r.reviewId, kReviewIdPrefix)) return false;
        if (!r.worktreePath.starts_with('/') || !r.repositoryRoot.starts_with('/')) return false;
        if (!git::is_safe_revision(r.branch)) return false;
        return is_commit_id(r.baseCommit);
    };
    if (!ok()) return base::fail(storage::LocalStoreError::InvalidRecord);
    return {};
}

bool resolution_names_defect(const DefectResolutionRecordV1& record, std::string_view defect_id) {
    return std::find(record.defectIds.begin(), record.defectIds.end(), defect_id) != record.defectIds.end();
}

std::string defect_resolution_record_json(const DefectResolutionRecordV1& record) { return json::to_json(record); }

base::Result<DefectResolutionRecordV1, std::string> read_defect_resolution_record(std::string_view text) {
    return json::parse_as<DefectResolutionRecordV1>(text);
}

}  // namespace zorva::defect_resolution
