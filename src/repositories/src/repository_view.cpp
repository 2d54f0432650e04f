#include "zorva/repositories/repository_view.hpp"

#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/repositories/repository.hpp"

namespace repositories {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 5> kKindNames = {"overview", "file_tree", "diff", "file_content",
                                                        "system_map"};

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

LocalRepositoryViewError view_error(ViewErrorKind kind) { return {kind, {}}; }
auto fail_view(ViewErrorKind kind) { return base::fail(view_error(kind)); }

// The variant's own fields, read from an object beside "kind" or from the array's tail.
json::Status decode_variant_fields(const json::Value& v, LocalRepositoryViewOperation& out) {
    switch (out.kind) {
        case ViewOperationKind::Overview:
        case ViewOperationKind::SystemMap:
            return {};  // nothing of their own; other members are ignored
        case ViewOperationKind::FileTree:
            return json::Record("struct FileTree").skip("kind").field("rootHandle", out.rootHandle).field("limit", out.limit).decode(v);
        case ViewOperationKind::Diff:
        case ViewOperationKind::FileContent:
            return json::Record(out.kind == ViewOperationKind::Diff ? "struct Diff" : "struct FileContent")
                .skip("kind")
                .field("filePathHandle", out.filePathHandle)
                .field("cursor", out.cursor)
                .field("limit", out.limit)
                .decode(v);
    }
    return {};
}

}  // namespace

std::string_view view_operation_kind_name(ViewOperationKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

json::Status decode_json(const json::Value& v, LocalRepositoryViewOperation& out) {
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
    if (out.kind == ViewOperationKind::Overview || out.kind == ViewOperationKind::SystemMap) {
        if (!rest.empty()) return base::fail(json::invalid_length(v.as_array().size(), "1 element"));
        return {};
    }
    return decode_variant_fields(json::Value(std::move(rest)), out);
}

std::string write_view_operation(const LocalRepositoryViewOperation& op) {
    json::Writer w;
    w.begin_object().member("kind", view_operation_kind_name(op.kind));
    switch (op.kind) {
        case ViewOperationKind::FileTree:
            w.member("rootHandle", op.rootHandle).member("limit", op.limit);
            break;
        case ViewOperationKind::Diff:
        case ViewOperationKind::FileContent:
            w.member("filePathHandle", op.filePathHandle).member("cursor", op.cursor).member("limit", op.limit);
            break;
        default:
            break;
    }
    w.end_object();
    return std::move(w).take();
}

json::Status decode_json(const json::Value& v, LocalRepositoryViewLoadRequest& out) {
    return json::Record("struct LocalRepositoryViewLoadRequest")
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("planId", out.planId)
        .field("operation", out.operation)
        .decode(v);
}

// ---- failures ------------------------------------------------------------------------------

std::string repository_view_error_code(const LocalRepositoryViewError& error) {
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

bool is_view_token(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_view_limit(uint64_t limit) { return limit >= 1 && limit <= kViewLimitMax; }

}  // namespace

base::Result<void, LocalRepositoryViewError> check_view_request_form(const LocalRepositoryViewLoadRequest& request) {
    const auto& op = request.operation;
    bool ok = is_view_token(request.repositoryHandleId) && (!request.planId || is_view_token(*request.planId));
    if (ok && op.kind == ViewOperationKind::FileTree)
        ok = is_view_limit(op.limit) && (!op.rootHandle || is_view_token(*op.rootHandle));
    if (ok && (op.kind == ViewOperationKind::Diff || op.kind == ViewOperationKind::FileContent))
        ok = is_view_token(op.filePathHandle) && op.cursor <= kViewCursorMax && is_view_limit(op.limit);
    if (!ok) return fail_view(ViewErrorKind::RequestInvalid);
    return {};
}

std::string repository_view_request_id(std::string_view account_ref, std::string_view handle,
                                       std::string_view operation_json) {
    auto length = [](std::string_view part) {
        std::array<uint8_t, 8> be{};
        uint64_t n = part.size();
        for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xff);
        return std::string(reinterpret_cast<const char*>(be.data()), be.size());
    };
    std::string input = length(account_ref);
    input.append(account_ref).append(length(handle)).append(handle).append(operation_json);
    return "repository-view-" + base::digest_hex(base::sha256(input)).substr(0, 32);
}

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

// A string, or absent for null.
bool read_optional_text(const json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
}

bool read_text(const json::Value& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
}

constexpr std::array<std::string_view, 5> kResponseFields = {"contractVersion", "requestId", "status",
                                                             "projectionJson", "reason"};

bool read_response_field(size_t index, const json::Value& v, HostResponse& out) {
    switch (index) {
        case 0: return read_text(v, out.contractVersion);
        case 1: return read_text(v, out.requestId);
        case 2: return read_text(v, out.status);
        case 3: return read_optional_text(v, out.projectionJson);
        default: return read_optional_text(v, out.reason);
    }
}

std::optional<HostResponse> decode_host_response(const json::Value& v) {
    HostResponse out;
    std::array<bool, 5> seen{};
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.size() < 3 || items.size() > 5) return std::nullopt;
        for (size_t i = 0; i < items.size(); ++i) {
            if (!read_response_field(i, items[i], out)) return std::nullopt;
            seen[i] = true;
        }
    } else if (v.is_object()) {
        for (const auto& member : v.as_object()) {
            size_t index = 0;
            while (index < kResponseFields.size() && kResponseFields[index] != member.key) ++index;
            if (index == kResponseFields.size() || seen[index]) return std::nullopt;
            if (!read_response_field(index, member.value, out)) return std::nullopt;
            seen[index] = true;
        }
    } else {
        return std::nullopt;
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    return out;
}

bool member_is_string(const json::Value& object, std::string_view key, std::string_view expected) {
    const json::Value* v = object.find(key);
    return v && v->is_string() && v->as_string() == expected;
}

bool member_is_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_null();
}

}  // namespace

base::Result<HostResponse, LocalRepositoryViewError> parse_host_response(std::string_view output) {
    // The parser allows only JSON white space (space, tab, line feed, carriage return)
    // around the value, and refuses repeated keys.
    auto parsed = json::parse(output);
    if (!parsed) return fail_view(ViewErrorKind::ProtocolInvalid);
    auto response = decode_host_response(*parsed);
    if (!response) return fail_view(ViewErrorKind::ProtocolInvalid);
    return std::move(*response);
}

base::Result<void, LocalRepositoryViewError> check_view_projection(std::string_view projection,
                                                                 std::string_view repository_path,
                                                                 std::string_view account_ref,
                                                                 std::string_view handle, ViewOperationKind kind) {
    if (projection.find(repository_path) != std::string_view::npos) return fail_view(ViewErrorKind::AuthorityMismatch);
    auto parsed = json::parse(projection);
    if (!parsed) return fail_view(ViewErrorKind::ProtocolInvalid);
    if (kind == ViewOperationKind::SystemMap) {
        const json::Value* selection = parsed->is_object() ? parsed->find("selection") : nullptr;
        if (!selection || !selection->is_object()) return fail_view(ViewErrorKind::ProtocolInvalid);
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

base::Result<SidecarHostProgram, std::string> sidecar_host_program(const broker::ExecutableRegistry& registry) {
    broker::RegisteredProgram entry = TRY(registry.sidecar_host_entry());
    auto pinned = broker::pin_executable_open(entry.program);
    if (!pinned) return base::fail(std::string("registry_entry_unreadable"));
    if (pinned->pin.sha256 != entry.sha256Pin) return base::fail(std::string("registry_hash_pin_mismatch"));
    return SidecarHostProgram{entry.program, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
}

namespace {

struct OutputTooLarge {};

// The host's reply as the protocol reads it: status, projection and reason consistent.
base::Result<std::string, LocalRepositoryViewError> projection_of(HostResponse response, std::string_view request_id) {
    if (response.contractVersion != kViewHostContract || response.requestId != request_id)
        return fail_view(ViewErrorKind::ProtocolInvalid);
    if (response.status == "unavailable" && !response.projectionJson) {
        if (!response.reason || !is_view_host_reason(*response.reason)) return fail_view(ViewErrorKind::ProtocolInvalid);
        if (*response.reason == "local_repository_view_unavailable") return fail_view(ViewErrorKind::Unavailable);
        return base::fail(LocalRepositoryViewError{ViewErrorKind::HostReason, *response.reason});
    }
    if (response.status != "ready" || !response.projectionJson || response.reason)
        return fail_view(ViewErrorKind::ProtocolInvalid);
    return std::move(*response.projectionJson);
}

}  // namespace

base::Result<std::string, LocalRepositoryViewError> run_repository_view_host(
    const SidecarHostProgram& host, const fs::path& directory, std::string_view account_ref,
    const LocalRepositoryViewLoadRequest& request, const ViewHostOptions& options) {
    TRY(check_view_request_form(request));
    std::string operation_json = write_view_operation(request.operation);
    std::string request_id = repository_view_request_id(account_ref, request.repositoryHandleId, operation_json);
    std::string repository_path = base::utf8_lossy(directory.native());
    std::string body = write_view_host_request(request_id, repository_path, account_ref, request.repositoryHandleId,
                                               operation_json);
    if (body.size() > kViewRequestLimit) return fail_view(ViewErrorKind::ProtocolInvalid);
    if (!host.fd || !*host.fd) return fail_view(ViewErrorKind::HostUnavailable);

    base::ProcessSpec spec;
    spec.program = host.program.string();
    spec.exec_fd = host.fd->get();  // what was hashed is what runs
    spec.args = {std::string(kViewHostArgument)};
    spec.env_set = {{std::string(kConnectedRepositoryVariable), request.repositoryHandleId}};
    spec.stdin_data = body + "\n";
    spec.stdout_cap = kViewOutputLimit + 1;
    spec.stderr_cap = 0;  // dropped, as if it went to the null device
    spec.on_cap = base::OnCap::Truncate;
    spec.timeout = options.deadline;
    // The reply is whole at end of file; a host that lingers afterwards is ended then.
    spec.end_at_stdout_eof = true;
    // More than the limit ends the run at once (the child's group is killed and reaped).
    size_t received = 0;
    spec.on_output = [&received](int stream, std::string_view chunk) {
        if (stream != 1) return;
        received += chunk.size();
        if (received > kViewOutputLimit) throw OutputTooLarge{};
    };

    base::Result<base::ProcessResult, base::ProcessError> run = base::fail(base::ProcessError{0, {}});
    try {
        run = base::run_process(spec);
    } catch (const OutputTooLarge&) {
        return fail_view(ViewErrorKind::ProtocolInvalid);
    }
    if (!run || run->timed_out || run->stdin_incomplete) return fail_view(ViewErrorKind::HostUnavailable);
    HostResponse response = TRY(parse_host_response(run->out));
    std::string projection = TRY(projection_of(std::move(response), request_id));
    TRY(check_view_projection(projection, repository_path, account_ref, request.repositoryHandleId,
                              request.operation.kind));
    return projection;
}

// ---- the command ---------------------------------------------------------------------------

std::string serialize_projection_reply(std::string_view contract_version, std::string_view projection_json) {
    json::Writer w;
    w.begin_object().member("contractVersion", contract_version).member("projectionJson", projection_json).end_object();
    return std::move(w).take();
}

void write_json(json::Writer& w, const ProjectionReply& reply) {
    w.raw(serialize_projection_reply(reply.contractVersion, reply.projectionJson));
}

base::Result<fs::path, std::string> resolve_plan_worktree_for_view(broker::BrokerRuntimeState& state,
                                                                   const broker::RepositorySetupContext& snapshot,
                                                                   const LocalRepositoryViewLoadRequest& request) {
    if (!state.repositorySetupContext || *state.repositorySetupContext != snapshot)
        return base::fail(std::string("local_repository_view_authority_mismatch"));
    fs::path checkout = TRY(load_repository_mapping_locked(state, request.repositoryHandleId));
    if (!request.planId) return checkout;
    if (request.planId->empty() || request.planId->size() > 256)
        return base::fail(std::string("local_repository_view_request_invalid"));
    if (!state.planWorktreeHooks || !state.planWorktreeHooks->plan_view_folder)
        return base::fail(std::string("plan_worktree_not_bound"));
    if (!state.brokerContext) return base::fail(std::string(broker::kBrokerContextUnestablished));
    const broker::BrokerContext context = *state.brokerContext;
    return state.planWorktreeHooks->plan_view_folder(state, context.accountRef, context.deviceRef,
                                                     request.repositoryHandleId, *request.planId);
}

namespace {

struct ViewTarget {
    fs::path directory;
    SidecarHostProgram host;
};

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
    broker::RepositorySetupContext snapshot;
    ViewTarget before;
    {
        auto guard = TRY(lock_broker_state(mutex));
        if (!guard->repositorySetupContext)
            return base::fail(std::string(repository_error_code(RepositoryError::SetupContextUnestablished)));
        snapshot = *guard->repositorySetupContext;
        before = TRY(resolve_view_target(*guard, snapshot, request));
    }
    auto projection = run_repository_view_host(before.host, before.directory, snapshot.accountRef, request, options);
    if (!projection) return base::fail(repository_view_error_code(projection.error()));

    auto guard = TRY(lock_broker_state(mutex));
    const std::string mismatch = "local_repository_view_authority_mismatch";
    if (!guard->repositorySetupContext || *guard->repositorySetupContext != snapshot) return base::fail(mismatch);
    if (!guard->executableRegistry) return base::fail(std::string("registry_entry_not_registered"));
    SidecarHostProgram host = TRY(sidecar_host_program(*guard->executableRegistry));
    if (!paths_equal(host.program, before.host.program)) return base::fail(mismatch);
    fs::path directory = TRY(resolve_plan_worktree_for_view(*guard, snapshot, request));
    if (!paths_equal(directory, before.directory)) return base::fail(mismatch);
    return ProjectionReply{std::string(kViewReplyContract), std::move(*projection)};
}

}  // namespace repositories
