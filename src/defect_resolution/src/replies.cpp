/*
 * Builds the JSON answers for the resolution commands and reads and writes stored runs. The
 * json_record overloads give each type its field names, and the write functions either hand a
 * value to json::to_json or drive a json::Writer by hand where the answer needs a wrapper or has
 * no type of its own. prepared_resolution shapes a stored record into what the prepare and find
 * answers carry. No state is kept between calls.
 */
#include "zorva/defect_resolution/replies.hpp"

#include "zorva/base/json_record.hpp"

namespace zorva::defect_resolution {

namespace json = base::json;

namespace {


}  // namespace

constexpr auto json_record(const ResolutionWorktree*) {
    using R = ResolutionWorktree;
    return json::record<R>("struct ResolutionWorktree", json::field("worktreeId", &R::worktreeId),
                           json::field("branch", &R::branch), json::field("baseCommit", &R::baseCommit));
}
constexpr auto json_record(const PreparedResolution*) {
    using R = PreparedResolution;
    return json::record<R>("struct PreparedResolution", json::field("resolutionId", &R::resolutionId),
                           json::field("worktree", &R::worktree));
}
constexpr auto json_record(const DiffFileStat*) {
    using R = DiffFileStat;
    return json::record<R>("struct DiffFileStat", json::field("path", &R::path),
                           json::field("additions", &R::additions), json::field("deletions", &R::deletions));
}
constexpr auto json_record(const NewFileContent*) {
    using R = NewFileContent;
    return json::record<R>("struct NewFileContent", json::field("path", &R::path), json::field("content", &R::content));
}
constexpr auto json_record(const CheckoutChangesReply*) {
    using R = CheckoutChangesReply;
    return json::record<R>("struct CheckoutChangesReply", json::field("head", &R::head), json::field("files", &R::files),
                           json::field("patch", &R::patch), json::field("newFiles", &R::newFiles),
                           json::field("truncated", &R::truncated));
}
constexpr auto json_record(const ResolutionFixStatus*) {
    using R = ResolutionFixStatus;
    // leftOut uses the same reader and writer as the stored record, so both spell the kinds with
    // the same words. Here it is a plain field, not a defaulted one as in the record.
    return json::record<R>("struct ResolutionFixStatus", json::field("groupId", &R::groupId),
                           json::field("resolutionId", &R::resolutionId), json::field("branch", &R::branch),
                           json::field("baseCommit", &R::baseCommit), json::field("uncommitted", &R::uncommitted),
                           json::field("ahead", &R::ahead), json::field("broughtIn", &R::broughtIn),
                           json::field("leftOut", &R::leftOut, json::custom(&read_left_out_kinds, &write_left_out_kinds)));
}
constexpr auto json_record(const StoredRunV1*) {
    using R = StoredRunV1;
    // The four references sit beside the run, so the stored bytes themselves say which account,
    // device, repository handle and project it belongs to.
    return json::record<R>("struct StoredRunV1", json::field("contractVersion", &R::contractVersion),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("projectRef", &R::projectRef), json::field("run", &R::run));
}

// The resolution id doubles as the worktree id, so both fields of the answer hold
// record.resolutionId.
PreparedResolution prepared_resolution(const DefectResolutionRecordV1& record) {
    return {record.resolutionId, {record.resolutionId, record.branch, record.baseCommit}};
}

std::string write_prepare_reply(const PreparedResolution& prepared) { return json::to_json(prepared); }

// Found and not found take the same path, because write_value receives the optional itself and not
// its contents.
std::string write_find_reply(const std::optional<PreparedResolution>& found) {
    json::Writer w;
    json::write_value(w, found);
    return std::move(w).take();
}

// Writes the members by hand in a fixed order. A key must be followed at once by its value, so the
// write_value call has to stay between the files key and the patch key.
std::string write_diff_reply(const std::vector<DiffFileStat>& files, std::string_view patch, bool truncated) {
    json::Writer w;
    w.begin_object().key("files");
    json::write_value(w, files);
    w.key("patch").value(patch).key("truncated").value(truncated).end_object();
    return std::move(w).take();
}

std::string write_keep_reply(bool kept) {
    json::Writer w;
    w.begin_object().key("kept").value(kept).end_object();
    return std::move(w).take();
}

// Wraps the list in an object under fixes, so an empty list still yields that object.
std::string write_status_reply(const std::vector<ResolutionFixStatus>& fixes) {
    json::Writer w;
    w.begin_object().key("fixes");
    json::write_value(w, fixes);
    w.end_object();
    return std::move(w).take();
}

// The presence of a reason decides the status: with one the answer is "refused" plus the reason,
// without one it is "removed" and has no reason member. An empty reason string still counts as a
// refusal.
std::string write_remove_reply(const std::optional<std::string>& refusal_reason) {
    json::Writer w;
    w.begin_object();
    if (refusal_reason)
        w.key("status").value("refused").key("reason").value(*refusal_reason);
    else
        w.key("status").value("removed");
    w.end_object();
    return std::move(w).take();
}

std::string write_checkout_changes_reply(const std::optional<CheckoutChangesReply>& changes) {
    json::Writer w;
    json::write_value(w, changes);
    return std::move(w).take();
}

// A parse failure comes back as text. The contract version and the references are returned as
// read; this function does not compare them with anything.
base::Result<StoredRunV1, std::string> read_stored_run(std::string_view bytes) {
    return json::parse_as<StoredRunV1>(bytes);
}

std::string write_stored_run(const StoredRunV1& run) { return json::to_json(run); }

}  // namespace zorva::defect_resolution
