/*
 * Produces a JSON projection of a repository, or of a plan's worktree, by running a sidecar host
 * once and checking its answer. load_repository_view resolves the directory and the host program
 * under the broker lock, runs the host without the lock, then locks again and resolves both anew;
 * a difference discards the projection. In between, run_repository_view_host checks the request's
 * form, writes the operation as JSON, derives the request id from it, and passes the output
 * through read_view_host_reply and check_view_projection. Failures travel as
 * LocalRepositoryViewError and become text codes in the command.
 */
#include "zorva/repositories/repository_view.hpp"

#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/repositories/repository.hpp"

namespace repositories {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Indexed by ViewOperationKind in both directions: decoding casts the position found here to the
// enum, and naming casts back. The order must therefore match the enumerators.
constexpr std::array<std::string_view, 5> kKindNames = {"overview", "file_tree", "diff", "file_content",
                                                        "system_map"};

// The reasons handed to accept_host_reply as the known ones, so a new host reason has to be added
// here too. The first entry is reported as ViewErrorKind::Unavailable, the others as HostReason
// with their text.
constexpr std::array<std::string_view, 16> kHostReasons = {
    "local_repository_view_unavailable",
    "local_repository_view_capture_repository_not_bootstrapped",
    "local_repository_view_capture_worktree_root_mismatch",
    "local_repository_view_capture_unsafe_file_type",
    "local_repository_view_capture_unsafe_path",
    "local_repository_view_capture_entry_count_exceeded",
    "local_repository_view_capture_file_size_exceeded",
    "local_repository_view_capture_excluded_private_path",
    "local_repository_view_capture_failed",
    "local_repository_view_analysis_unsupported_repository",
    "local_repository_view_analysis_bound_exceeded",
    "local_repository_view_analysis_malformed_manifest",
    "local_repository_view_analysis_snapshot_state_mismatch",
    "local_repository_view_analysis_typescript_runtime_mismatch",
    "local_repository_view_analysis_failed",
    "local_repository_view_task_projection_unavailable",
};

// Leaves hostReason empty, so it does not suit ViewErrorKind::HostReason, whose error code is that
// very text.
LocalRepositoryViewError view_error(ViewErrorKind kind) { return {kind, {}}; }
auto fail_view(ViewErrorKind kind) { return base::fail(view_error(kind)); }

// The variants: the tag "kind" first (it picks the variant), then the variant's own fields.
using Operation = LocalRepositoryViewOperation;
constexpr auto kKindTag = json::tag("kind", &Operation::kind, json::words(kKindNames));
// Used to write the kinds without fields of their own; an overview comes out as
// {"kind":"overview"}.
constexpr auto kTagOnly = json::record<Operation>("struct LocalRepositoryViewOperation", kKindTag);
constexpr auto kFileTree = json::record<Operation>("struct FileTree", kKindTag,
                                                   json::field("rootHandle", &Operation::rootHandle),
                                                   json::field("limit", &Operation::limit));
constexpr auto kDiff = json::record<Operation>("struct Diff", kKindTag,
                                               json::field("filePathHandle", &Operation::filePathHandle),
                                               json::field("cursor", &Operation::cursor),
                                               json::field("limit", &Operation::limit));
constexpr auto kFileContent = json::record<Operation>("struct FileContent", kKindTag,
                                                      json::field("filePathHandle", &Operation::filePathHandle),
                                                      json::field("cursor", &Operation::cursor),
                                                      json::field("limit", &Operation::limit));

// The variant's own fields, read from an object beside "kind" or from the array's tail.
json::Status decode_variant_fields(const json::Value& v, LocalRepositoryViewOperation& out) {
    // Relies on out.kind being decoded already, since the kind selects which fields are read.
    switch (out.kind) {
        case ViewOperationKind::Overview:
        case ViewOperationKind::SystemMap:
            return {};  // nothing of their own; other members are ignored
        case ViewOperationKind::FileTree: return json::read_as<kFileTree>(v, out);
        case ViewOperationKind::Diff: return json::read_as<kDiff>(v, out);
        case ViewOperationKind::FileContent: return json::read_as<kFileContent>(v, out);
    }
    return {};
}

}  // namespace

// Indexes without a range check, so the kind must be one of the enumerators.
std::string_view view_operation_kind_name(ViewOperationKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// Takes an object with a "kind" member or an array that starts with the kind. In
// ["diff","h1",0,50] the tail gives filePathHandle "h1", cursor 0 and limit 50, in the order kDiff
// lists them.
json::Status decode_json(const json::Value& v, LocalRepositoryViewOperation& out) {
    // Clears what an earlier decode left, so fields that the chosen variant does not have keep
    // their defaults.
    out = {};
    const json::Value* tag = nullptr;
    if (v.is_object()) {
        tag = v.find("kind");
        if (!tag) return base::fail(json::missing_field("kind"));
    } else if (v.is_array() && !v.as_array().empty()) {
        tag = &v.as_array().front();
    } else {
        return base::fail(json::invalid_type(v, "internally tagged enum LocalRepositoryViewOperation"));
    }
    size_t index = TRY(json::read_word(*tag, kKindNames, json::EnumOptions{.object_form = false}));
    out.kind = static_cast<ViewOperationKind>(index);
    if (v.is_object()) return decode_variant_fields(v, out);
    // The array form: the kind, then exactly the variant's fields in order.
    json::Value::Array rest(v.as_array().begin() + 1, v.as_array().end());
    // Stricter than the object form, which ignores extra members: ["overview",1] fails here. The
    // reported length, 2 in that case, counts the kind as well.
    if (out.kind == ViewOperationKind::Overview || out.kind == ViewOperationKind::SystemMap) {
        if (!rest.empty()) return base::fail(json::invalid_length(v.as_array().size(), "1 element"));
        return {};
    }
    return decode_variant_fields(json::Value(std::move(rest)), out);
}

// This text is both hashed into the request id and sent to the host, so a change in field order or
// naming changes the ids too.
std::string write_view_operation(const LocalRepositoryViewOperation& op) {
    json::Writer w;
    switch (op.kind) {
        case ViewOperationKind::FileTree: json::write_as<kFileTree>(w, op); break;
        case ViewOperationKind::Diff: json::write_as<kDiff>(w, op); break;
        case ViewOperationKind::FileContent: json::write_as<kFileContent>(w, op); break;
        default: json::write_as<kTagOnly>(w, op); break;
    }
    return std::move(w).take();
}

constexpr auto json_record(const LocalRepositoryViewLoadRequest*) {
    using R = LocalRepositoryViewLoadRequest;
    return json::record<R>("struct LocalRepositoryViewLoadRequest",
                           json::field("repositoryHandleId", &R::repositoryHandleId), json::field("planId", &R::planId),
                           json::field("operation", &R::operation));
}

json::Status decode_json(const json::Value& v, LocalRepositoryViewLoadRequest& out) {
    return json::read_record(v, out);
}

// ---- failures ------------------------------------------------------------------------------

std::string repository_view_error_code(const LocalRepositoryViewError& error) {
    // HostReason passes the host's own text through as the code; the other kinds have fixed codes.
    // A value outside the enumerators falls to the return below the switch.
    switch (error.kind) {
        case ViewErrorKind::RequestInvalid: return "local_repository_view_request_invalid";
        case ViewErrorKind::AuthorityMismatch: return "local_repository_view_authority_mismatch";
        case ViewErrorKind::HostUnavailable: return "local_repository_view_host_unavailable";
        case ViewErrorKind::ProtocolInvalid: return "local_repository_view_protocol_invalid";
        case ViewErrorKind::Unavailable: return "local_repository_view_unavailable";
        case ViewErrorKind::HostReason: return error.hostReason;
    }
    return "local_repository_view_protocol_invalid";
}

bool is_view_host_reason(std::string_view reason) {
    for (std::string_view known : kHostReasons)
        if (known == reason) return true;
    return false;
}

// ---- request -------------------------------------------------------------------------------

namespace {

// Accepts 1 to 128 ASCII letters, digits, "-", ".", ":" or "_". Slashes and white space are
// refused, so a token cannot hold a path with separators.
bool is_view_token(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Both ends count as valid: 1 and kViewLimitMax pass, 0 does not.
bool is_view_limit(uint64_t limit) { return limit >= 1 && limit <= kViewLimitMax; }

}  // namespace

// Checks only the fields the operation's kind uses; an overview with a limit of 0 passes. An
// absent planId or rootHandle is fine, but an empty one is refused. Whatever is wrong, the caller
// gets the same RequestInvalid.
base::Result<void, LocalRepositoryViewError> check_view_request_form(const LocalRepositoryViewLoadRequest& request) {
    const auto& op = request.operation;
    bool ok = is_view_token(request.repositoryHandleId) && (!request.planId || is_view_token(*request.planId));
    if (ok && op.kind == ViewOperationKind::FileTree)
        ok = is_view_limit(op.limit) && (!op.rootHandle || is_view_token(*op.rootHandle));
    // Diff and file content require a file handle, unlike the optional root of a file tree. The
    // cursor may be 0, the limit may not.
    if (ok && (op.kind == ViewOperationKind::Diff || op.kind == ViewOperationKind::FileContent))
        ok = is_view_token(op.filePathHandle) && op.cursor <= kViewCursorMax && is_view_limit(op.limit);
    if (!ok) return fail_view(ViewErrorKind::RequestInvalid);
    return {};
}

// Derives the id from the inputs alone, so equal requests get equal ids. The result is the
// 16-character prefix and the first 32 hex digits of the SHA-256, 48 characters in all.
std::string repository_view_request_id(std::string_view account_ref, std::string_view handle,
                                       std::string_view operation_json) {
    // Length prefixes keep the parts apart: without them, account "ab" with handle "c" would hash
    // like account "a" with handle "bc". The operation comes last and needs none.
    auto length = [](std::string_view part) {
        std::array<uint8_t, 8> be{};
        uint64_t n = part.size();
        // Fills from the last byte backwards, giving big-endian order on any machine. For a length
        // of 300, be[7] is 0x2c, be[6] is 0x01 and the rest stay 0.
        for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xff);
        return std::string(reinterpret_cast<const char*>(be.data()), be.size());
    };
    std::string input = length(account_ref);
    input.append(account_ref).append(length(handle)).append(handle).append(operation_json);
    return "repository-view-" + base::digest_hex(base::sha256(input)).substr(0, 32);
}

// By hand: the operation goes in as the JSON text the request's digest was computed over.
std::string write_view_host_request(std::string_view request_id, std::string_view repository_path,
                                    std::string_view account_ref, std::string_view handle,
                                    std::string_view operation_json) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", kViewHostContract)
        .member("requestId", request_id)
        .member("repositoryPath", repository_path)
        .member("accountId", account_ref)
        .member("repositoryHandleId", handle)
        .key("operation")
        .raw(operation_json)
        .end_object();
    return std::move(w).take();
}

// ---- reply ---------------------------------------------------------------------------------

namespace {

// False for an absent member and for one of another type, as well as for a different string.
bool member_is_string(const json::Value& object, std::string_view key, std::string_view expected) {
    const json::Value* v = object.find(key);
    return v && v->is_string() && v->as_string() == expected;
}

// The member has to be present and null; leaving it out does not count.
bool member_is_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_null();
}

constexpr std::array<std::string_view, 5> kReplyMembers = {"contractVersion", "requestId", "status", "projectionJson",
                                                           "reason"};
constexpr std::array<std::string_view, 1> kReplyPayload = {"projectionJson"};
const local_execution::HostReplyShape kReplyShape{kReplyMembers, kReplyPayload, kReplyPayload};

// Only an unavailable host keeps its own kind; every other run error is reported as an invalid
// protocol.
LocalRepositoryViewError from_run_error(local_execution::HostRunError error) {
    return view_error(error == local_execution::HostRunError::HostUnavailable ? ViewErrorKind::HostUnavailable
                                                                              : ViewErrorKind::ProtocolInvalid);
}

}  // namespace

// Returns the projection text of a ready reply. A reply that is not ready becomes an error built
// from its reason.
base::Result<std::string, LocalRepositoryViewError> read_view_host_reply(std::string_view output,
                                                                        std::string_view request_id) {
    auto reply = local_execution::accept_host_reply(output, kViewHostContract, request_id, kHostReasons, kReplyShape);
    if (!reply) return base::fail(from_run_error(reply.error()));
    if (!reply->ready) {
        // The general reason gets its own kind, though repository_view_error_code gives the same
        // text either way.
        if (reply->reason == "local_repository_view_unavailable") return fail_view(ViewErrorKind::Unavailable);
        return base::fail(LocalRepositoryViewError{ViewErrorKind::HostReason, reply->reason});
    }
    // kReplyShape must go on naming projectionJson as the payload, because the member is used here
    // without a test for absence.
    const json::Value* projection = reply->object.find("projectionJson");
    if (!projection->is_string()) return fail_view(ViewErrorKind::ProtocolInvalid);
    return projection->as_string();
}

// Ties the projection to the request: it must name the requested handle and must not contain the
// local directory. A wrong or absent handle is an AuthorityMismatch; text that does not parse is
// ProtocolInvalid.
base::Result<void, LocalRepositoryViewError> check_view_projection(std::string_view projection,
                                                                 std::string_view repository_path,
                                                                 std::string_view account_ref,
                                                                 std::string_view handle, ViewOperationKind kind) {
    // Searches the raw text before parsing, so the path is caught in keys and values alike. An
    // empty repository_path matches at offset 0 and is refused too.
    if (projection.find(repository_path) != std::string_view::npos) return fail_view(ViewErrorKind::AuthorityMismatch);
    auto parsed = json::parse(projection);
    if (!parsed) return fail_view(ViewErrorKind::ProtocolInvalid);
    // A system map carries its identity in a "selection" object, while the other kinds have
    // "repositoryHandle" at the top level.
    if (kind == ViewOperationKind::SystemMap) {
        const json::Value* selection = parsed->is_object() ? parsed->find("selection") : nullptr;
        if (!selection || !selection->is_object()) return fail_view(ViewErrorKind::ProtocolInvalid);
        // The handle has to appear as both repositoryId and workspaceBindingId, and companyId and
        // execution must be present as null.
        bool ok = member_is_string(*selection, "accountId", account_ref) && member_is_null(*selection, "companyId") &&
                  member_is_string(*selection, "repositoryId", handle) &&
                  member_is_string(*selection, "workspaceBindingId", handle) &&
                  member_is_null(*selection, "execution") && member_is_string(*selection, "view", "live");
        if (!ok) return fail_view(ViewErrorKind::AuthorityMismatch);
        return {};
    }
    if (!parsed->is_object() || !member_is_string(*parsed, "repositoryHandle", handle))
        return fail_view(ViewErrorKind::AuthorityMismatch);
    return {};
}

// ---- the host ------------------------------------------------------------------------------

base::Result<std::string, LocalRepositoryViewError> run_repository_view_host(
    const SidecarHostProgram& host, const fs::path& directory, std::string_view account_ref,
    const LocalRepositoryViewLoadRequest& request, const ViewHostOptions& options) {
    // Comes first so that a malformed request starts no host process.
    TRY(check_view_request_form(request));
    // Written once and used for both the id and the body, so the digest covers exactly the bytes
    // the host receives.
    std::string operation_json = write_view_operation(request.operation);
    std::string request_id = repository_view_request_id(account_ref, request.repositoryHandleId, operation_json);
    // Bytes that are not valid UTF-8 are replaced, so this can differ from the real path. The same
    // string is sent to the host and later searched for in the projection.
    std::string repository_path = base::utf8_lossy(directory.native());
    std::string body = write_view_host_request(request_id, repository_path, account_ref, request.repositoryHandleId,
                                               operation_json);
    local_execution::HostRunOptions run_options;
    // The host also gets the handle through its environment, besides the repositoryHandleId in the
    // body.
    run_options.environment = {{std::string(kConnectedRepositoryVariable), request.repositoryHandleId}};
    run_options.deadline = options.deadline;
    auto output = local_execution::run_sidecar_host_once(host, local_execution::HostRun::RepositoryView, body,
                                                         run_options);
    if (!output) return base::fail(from_run_error(output.error()));
    std::string projection = TRY(read_view_host_reply(*output, request_id));
    // Runs before the projection is handed on, so a caller receives only text that matches this
    // account, handle and kind as far as the kind's check goes.
    TRY(check_view_projection(projection, repository_path, account_ref, request.repositoryHandleId,
                              request.operation.kind));
    return projection;
}

// ---- the command ---------------------------------------------------------------------------

constexpr auto json_record(const ProjectionReply*) {
    return json::record<ProjectionReply>("struct ProjectionReply",
                                         json::field("contractVersion", &ProjectionReply::contractVersion),
                                         json::field("projectionJson", &ProjectionReply::projectionJson));
}

// The projection goes in as a string, not as nested JSON: {"a":1} appears as "{\"a\":1}" and the
// reader has to parse it a second time.
std::string serialize_projection_reply(std::string_view contract_version, std::string_view projection_json) {
    return json::to_json(ProjectionReply{std::string(contract_version), std::string(projection_json)});
}

void write_json(json::Writer& w, const ProjectionReply& reply) { json::write_record(w, reply); }

// Gives the checkout itself when the request has no planId, otherwise the folder the plan hook
// returns. The caller must hold the broker lock, and the setup context must still equal the
// snapshot.
base::Result<fs::path, std::string> resolve_plan_worktree_for_view(broker::BrokerRuntimeState& state,
                                                                   const broker::RepositorySetupContext& snapshot,
                                                                   const LocalRepositoryViewLoadRequest& request) {
    if (!state.repositorySetupContext || *state.repositorySetupContext != snapshot)
        return base::fail(std::string("local_repository_view_authority_mismatch"));
    fs::path checkout = TRY(load_repository_mapping_locked(state, request.repositoryHandleId));
    if (!request.planId) return checkout;
    // Wider than the token rule that run_repository_view_host applies later. A planId of 200 bytes
    // passes here and is refused there, with the same error code.
    if (request.planId->empty() || request.planId->size() > 256)
        return base::fail(std::string("local_repository_view_request_invalid"));
    if (!state.planWorktreeHooks || !state.planWorktreeHooks->plan_view_folder)
        return base::fail(std::string("plan_worktree_not_bound"));
    // Needed only for plan views; a plain checkout view has returned above and works without a
    // broker context.
    if (!state.brokerContext) return base::fail(std::string(broker::kBrokerContextUnestablished));
    // A copy, so the references passed to the hook stay valid even if the hook replaces the
    // context in the state it is given.
    const broker::BrokerContext context = *state.brokerContext;
    return state.planWorktreeHooks->plan_view_folder(state, context.accountRef, context.deviceRef,
                                                     request.repositoryHandleId, *request.planId);
}

namespace {

// What a host run depends on. It is resolved before the run and compared with a fresh resolution
// afterwards.
struct ViewTarget {
    fs::path directory;
    SidecarHostProgram host;
};

// Resolves the directory first, so a problem with the mapping or the plan is reported ahead of a
// missing registry.
base::Result<ViewTarget, std::string> resolve_view_target(broker::BrokerRuntimeState& state,
                                                          const broker::RepositorySetupContext& snapshot,
                                                          const LocalRepositoryViewLoadRequest& request) {
    fs::path directory = TRY(resolve_plan_worktree_for_view(state, snapshot, request));
    if (!state.executableRegistry) return base::fail(std::string("registry_entry_not_registered"));
    SidecarHostProgram host = TRY(sidecar_host_program(*state.executableRegistry));
    return ViewTarget{std::move(directory), std::move(host)};
}

}  // namespace

base::Result<ProjectionReply, std::string> load_repository_view(broker::BrokerStateMutex& mutex,
                                                                const LocalRepositoryViewLoadRequest& request,
                                                                const ViewHostOptions& options) {
    // Declared outside the locked block because the host run and the second check still need them
    // after the lock is released.
    broker::RepositorySetupContext snapshot;
    ViewTarget before;
    {
        // This guard ends with the block, so the host runs without the lock and does not hold up
        // other commands on the broker state.
        auto guard = TRY(lock_broker_state(mutex));
        if (!guard->repositorySetupContext)
            return base::fail(std::string(repository_error_code(RepositoryError::SetupContextUnestablished)));
        snapshot = *guard->repositorySetupContext;
        before = TRY(resolve_view_target(*guard, snapshot, request));
    }
    auto projection = run_repository_view_host(before.host, before.directory, snapshot.accountRef, request, options);
    if (!projection) return base::fail(repository_view_error_code(projection.error()));

    // The state may have changed during the run, so everything the projection rests on is checked
    // again. If a bind moved the setup from device d1 to d2 meanwhile, the snapshot no longer
    // matches and the finished projection is dropped.
    auto guard = TRY(lock_broker_state(mutex));
    const std::string mismatch = "local_repository_view_authority_mismatch";
    if (!guard->repositorySetupContext || *guard->repositorySetupContext != snapshot) return base::fail(mismatch);
    if (!guard->executableRegistry) return base::fail(std::string("registry_entry_not_registered"));
    SidecarHostProgram host = TRY(sidecar_host_program(*guard->executableRegistry));
    // An entry that now points to another program invalidates the result, even though the run
    // itself succeeded.
    if (!paths_equal(host.program, before.host.program)) return base::fail(mismatch);
    // Resolves the mapping and, for a plan, calls the hook a second time, which catches a handle
    // or plan that has moved to another folder. Errors from this pass go back as they are; only a
    // differing path becomes a mismatch.
    fs::path directory = TRY(resolve_plan_worktree_for_view(*guard, snapshot, request));
    if (!paths_equal(directory, before.directory)) return base::fail(mismatch);
    return ProjectionReply{std::string(kViewReplyContract), std::move(*projection)};
}

}  // namespace repositories
