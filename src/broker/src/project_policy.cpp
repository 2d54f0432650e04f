/*
 * Keeps one tool permission mode per project as a store record, and establishes the context of
 * account, device, project and repository handle to which that record is bound. Loading checks the
 * record against a digest of its own fields and then against the context, and falls back to
 * read_only if either check fails. Get and set take the broker lock, recheck the setup context and
 * then load or save; set has grants revoked before it writes. The binding step yields the context
 * after asking the control plane, and holds no lock while it waits.
 */
#include "zorva/broker/project_policy.hpp"

#include <algorithm>
#include <limits>

#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/record_store.hpp"

namespace broker {
namespace {

constexpr std::string_view kRefInvalid = "project_tool_permission_project_ref_invalid";
constexpr std::string_view kHandleInvalid = "project_tool_permission_repository_handle_invalid";
constexpr std::string_view kContextUnestablished = "project_tool_permission_context_unestablished";
constexpr std::string_view kContextMismatch = "project_tool_permission_context_mismatch";
// Given when a change is asked for over a record that failed its integrity checks; reading such a
// record succeeds and reports read_only instead.
constexpr std::string_view kFailClosed = "project_tool_permission_record_fail_closed";
constexpr std::string_view kCustodyUnavailable = "project_tool_permission_custody_unavailable";
constexpr std::string_view kModeInvalid = "project_tool_permission_mode_invalid";
constexpr std::string_view kBindingInvalid = "project_tool_permission_binding_invalid";
constexpr std::string_view kBindingMismatch = "project_tool_permission_binding_mismatch";
constexpr std::string_view kBindingUnavailable = "project_tool_permission_binding_unavailable";
constexpr std::string_view kResolveRoute = "/client/checkouts/resolve";
// This is 2^53 - 1, the end of the range in which a JSON reader using doubles still tells
// neighbouring integers apart.
constexpr uint64_t kMaxGithubRepositoryId = 9'007'199'254'740'991;

// T cannot be deduced from the argument, so a caller returning anything but Result<void> has to
// name it.
template <class T = void>
base::Result<T, std::string> refuse(std::string_view id) {
    return base::fail(std::string(id));
}

// The key holds the project alone. Account, device and handle are inside the record, which is how
// a record left by another context can be found and recognised.
std::string policy_key(std::string_view project_ref) { return std::string(kToolPermissionKeyPrefix) + std::string(project_ref); }

// Lengths are in bytes. Text with white space at either end is refused and not trimmed, so two
// spellings cannot stand for one project.
bool is_project_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > 256 || base::trim_white_space(ref) != ref) return false;
    // The store key carries the reference as it stands and has a bound of its own: a
    // reference that cannot be a key is refused here, before anything changes.
    if (kToolPermissionKeyPrefix.size() + ref.size() > storage::kMaxStoreKeyBytes) return false;
    // The unsigned char matters: bytes of multi-byte UTF-8 characters are 0x80 and above, and as a
    // signed char they would be negative and be taken for control characters.
    return std::none_of(ref.begin(), ref.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_repository_handle_id(std::string_view handle) {
    // The length is 5 for "repo_" plus 32 hexadecimal digits. Only lower case passes, so one
    // handle has one spelling.
    if (handle.size() != 37 || !handle.starts_with("repo_")) return false;
    return std::all_of(handle.begin() + 5, handle.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string revision_of(const ProjectPolicyContext& c, std::string_view mode, std::string_view updated_at) {
    // updated_at need not be a time: loading passes the words "default" and "fail_closed" for
    // states that have no usable record.
    return tool_permission_policy_revision(c.accountRef, c.deviceRef, c.projectRef, c.repositoryHandleId, mode,
                                           updated_at);
}

bool same_setup(const std::optional<RepositorySetupContext>& setup, const ProjectPolicyContext& context) {
    // Only account and device are compared, as the setup context is not what supplies the project
    // and the handle.
    return setup && setup->accountRef == context.accountRef && setup->deviceRef == context.deviceRef;
}

// The setup context may have moved on while the control plane was asked: a body begun
// for one account and device must not act under another.
base::Result<void, std::string> recheck_setup(const BrokerRuntimeState& state, const ProjectPolicyContext& context) {
    // A missing context and a changed one are reported differently. This must run under the same
    // lock as the work that follows, or the context could change in between.
    if (!state.repositorySetupContext) return refuse(kContextUnestablished);
    if (!same_setup(state.repositorySetupContext, context)) return refuse(kContextMismatch);
    return {};
}

}  // namespace

std::optional<ToolPermissionMode> parse_tool_permission_mode(std::string_view text) {
    // The words come from the table that json_words supplies, so the text accepted here stays the
    // same as the enumeration's JSON form. The match is exact.
    for (const auto& w : json_words(ToolPermissionMode{}))
        if (w.text == text) return w.value;
    return std::nullopt;
}

constexpr auto json_record(const ProjectToolPermissionPolicy*) {
    using R = ProjectToolPermissionPolicy;
    namespace json = base::json;
    return json::record<R>("struct ProjectToolPermissionPolicy", json::field("contractVersion", &R::contractVersion),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("projectRef", &R::projectRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId), json::field("mode", &R::mode),
                           json::field("policyRevision", &R::policyRevision), json::field("updatedAt", &R::updatedAt));
}

// Read when the control plane answers "ready"; its "status" is checked before.
constexpr auto json_record(const RepositoryBinding*) {
    using R = RepositoryBinding;
    namespace json = base::json;
    // An unexpected member makes the whole reply unreadable. "status" is named as skipped so that
    // it is not refused as unknown.
    return json::record<R>("struct ProjectRepositoryBindingBody", json::skipped("status"),
                           json::field("projectId", &R::projectId), json::field("deviceId", &R::deviceId),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("connectionId", &R::connectionId),
                           json::field("githubRepositoryId", &R::githubRepositoryId))
        .with({base::json::UnknownFields::Refuse, false});
}

base::json::Status decode_json(const base::json::Value& v, ProjectToolPermissionPolicy& out) {
    return base::json::read_record(v, out);
}

std::string write_tool_permission_policy(const ProjectToolPermissionPolicy& p) { return base::json::to_json(p); }

// Changes whenever any field changes, the time included, so switching to another mode and back at
// a later time gives a new revision.
std::string tool_permission_policy_revision(std::string_view account_ref, std::string_view device_ref,
                                            std::string_view project_ref, std::string_view repository_handle_id,
                                            std::string_view mode_name, std::string_view updated_at) {
    base::Sha256 hash;
    hash.update(kToolPermissionContract);
    for (std::string_view part : {account_ref, device_ref, project_ref, repository_handle_id, mode_name, updated_at}) {
        // A zero byte goes before every part, so that moving a character between neighbours
        // changes the input: "ab" and "c" would otherwise hash like "a" and "bc". The explicit
        // length is needed because "\0" read as a C string is empty.
        hash.update(std::string_view("\0", 1));
        hash.update(part);
    }
    return base::digest_text(hash.finish());
}

// Tells two kinds of distrust apart, and the difference decides whether saving may replace the
// record: Integrity blocks it, OtherOwnership does not.
base::Result<ProjectToolPermissionPolicy, PolicyDistrust> decode_tool_permission_policy(
    const storage::EncryptedStoreRecord& record, const ProjectPolicyContext& context) {
    auto bytes = storage::decode_store_ciphertext(record.ciphertextBase64);
    if (!bytes || bytes->size() > kToolPermissionPolicyMaxBytes) return base::fail(PolicyDistrust::Integrity);
    auto policy = base::json::parse_as<ProjectToolPermissionPolicy>(base::as_text(*bytes));
    // The key was built from this project, so a record naming another one counts as damaged and
    // not as belonging to someone else.
    if (!policy || policy->contractVersion != kToolPermissionContract || policy->projectRef != context.projectRef)
        return base::fail(PolicyDistrust::Integrity);
    // The revision binds the record's own fields; only an intact record can be told apart
    // as one that merely belongs to someone else.
    if (tool_permission_policy_revision(policy->accountRef, policy->deviceRef, policy->projectRef,
                                        policy->repositoryHandleId, base::json::word(policy->mode),
                                        policy->updatedAt) != policy->policyRevision)
        return base::fail(PolicyDistrust::Integrity);
    // Reached only after the revision has matched, so these three fields are what was hashed when
    // the record was written.
    if (policy->accountRef != context.accountRef || policy->deviceRef != context.deviceRef ||
        policy->repositoryHandleId != context.repositoryHandleId)
        return base::fail(PolicyDistrust::OtherOwnership);
    return std::move(*policy);
}

// Fails only when the store cannot be read. A missing or distrusted record still gives a policy,
// so callers have to look at failClosed as well as at the result.
base::Result<LoadedToolPermissionPolicy, std::string> load_tool_permission_policy(storage::LocalStore& store,
                                                                                 const ProjectPolicyContext& context) {
    auto record = storage::local_store_read(store, "account", policy_key(context.projectRef));
    if (!record) {
        if (record.error() != storage::LocalStoreError::RecordNotFound) return refuse<LoadedToolPermissionPolicy>(kCustodyUnavailable);
        // Without a record the mode is ask_every_time. The fixed word "default" in place of a time
        // keeps the revision the same from one load to the next.
        return LoadedToolPermissionPolicy{ToolPermissionMode::AskEveryTime,
                                          revision_of(context, "ask_every_time", "default"), false, std::nullopt};
    }
    auto policy = decode_tool_permission_policy(*record, context);
    // The derived revision differs from that of any policy with another mode, and it is equally
    // stable between loads.
    if (!policy)
        return LoadedToolPermissionPolicy{ToolPermissionMode::ReadOnly, revision_of(context, "read_only", "fail_closed"),
                                          true, policy.error()};
    return LoadedToolPermissionPolicy{policy->mode, policy->policyRevision, false, std::nullopt};
}

base::Result<SavedToolPermissionPolicy, std::string> save_tool_permission_policy(storage::LocalStore& store,
                                                                                const ProjectPolicyContext& context,
                                                                                ToolPermissionMode mode,
                                                                                const base::Clock& clock) {
    LoadedToolPermissionPolicy loaded = TRY(load_tool_permission_policy(store, context));
    // A record that fails its own checks stays as it is; one that is intact but names
    // another account, device or handle may be replaced by the current context's policy,
    // or a re-picked folder would stay read_only for ever.
    if (loaded.failClosed && loaded.distrust != PolicyDistrust::OtherOwnership) return refuse<SavedToolPermissionPolicy>(kFailClosed);
    // Nothing is written when the mode is already in force. For a project with no record this
    // means that choosing ask_every_time leaves it without one.
    if (!loaded.failClosed && loaded.mode == mode) return SavedToolPermissionPolicy{loaded.policyRevision, mode, false};

    // The empty braces hold the place of policyRevision, which is filled in below because it
    // depends on updatedAt. A clock before 1970 is written as 0.
    ProjectToolPermissionPolicy policy{std::string(kToolPermissionContract), context.accountRef, context.deviceRef,
                                       context.projectRef, context.repositoryHandleId, mode, {},
                                       base::format_rfc3339_millis(std::max<int64_t>(0, clock.now_millis()))};
    policy.policyRevision = revision_of(context, base::json::word(mode), policy.updatedAt);
    std::string json = write_tool_permission_policy(policy);
    // The same bound is applied when decoding, so a larger record is refused here and not written
    // only to be distrusted on the next load.
    if (json.size() > kToolPermissionPolicyMaxBytes) return refuse<SavedToolPermissionPolicy>(kCustodyUnavailable);

    const std::string key = policy_key(context.projectRef);
    uint64_t revision = 0;
    // Read again for the store's own counter, which is separate from policyRevision. A new record
    // starts at 0 and one stored at 7 is written as 8; at the largest value the save is refused,
    // since adding one would wrap to 0.
    auto stored = storage::local_store_read(store, "account", key);
    if (stored) {
        if (stored->revision == std::numeric_limits<uint64_t>::max()) return refuse<SavedToolPermissionPolicy>(kCustodyUnavailable);
        revision = stored->revision + 1;
    } else if (stored.error() != storage::LocalStoreError::RecordNotFound) {
        return refuse<SavedToolPermissionPolicy>(kCustodyUnavailable);
    }
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (!storage::local_store_write(store, storage::make_store_record("account", key, bytes, revision, clock)))
        return refuse<SavedToolPermissionPolicy>(kCustodyUnavailable);
    return SavedToolPermissionPolicy{std::move(policy.policyRevision), mode, true};
}

// The two references are checked before the setup, so malformed input is reported as such even
// when no context exists. Account and device come from the setup and not from the caller.
base::Result<ProjectPolicyContext, std::string> resolve_project_policy_context(
    storage::LocalStore* store, const std::optional<RepositorySetupContext>& setup, std::string_view project_ref,
    std::string_view repository_handle_id, const RepositoryMappingCheck& mapping_check) {
    if (!is_project_ref(project_ref)) return refuse<ProjectPolicyContext>(kRefInvalid);
    if (!is_repository_handle_id(repository_handle_id)) return refuse<ProjectPolicyContext>(kHandleInvalid);
    if (!setup) return refuse<ProjectPolicyContext>(kContextUnestablished);
    // A missing store or an empty check is refused like a failed mapping, so a context is never
    // built without the mapping having been confirmed.
    if (!store || !mapping_check || !mapping_check(*store, *setup, repository_handle_id))
        return refuse<ProjectPolicyContext>(kContextMismatch);
    return ProjectPolicyContext{setup->accountRef, setup->deviceRef, std::string(project_ref),
                                std::string(repository_handle_id)};
}

// By hand: the contract version is written from the constant, not kept in the reply.
void write_json(base::json::Writer& w, const ToolPermissionReply& r) {
    w.begin_object()
        .member("contractVersion", kToolPermissionContract)
        .member("projectRef", r.projectRef)
        .member("mode", base::json::word(r.mode))
        .member("policyRevision", r.policyRevision);
    // The three optional members are written only when set: get fills failClosed, while set fills
    // changed and revokedGrantCount.
    if (r.failClosed) w.member("failClosed", *r.failClosed);
    if (r.changed) w.member("changed", *r.changed);
    if (r.revokedGrantCount) w.member("revokedGrantCount", *r.revokedGrantCount);
    w.end_object();
}

base::Result<ToolPermissionReply, std::string> get_tool_permission_policy(BrokerStateMutex& mutex,
                                                                          const ProjectPolicyContext& context) {
    auto guard = TRY(lock_broker_state(mutex));
    TRY(recheck_setup(*guard, context));
    storage::LocalStore* store = record_store(*guard);
    if (!store) return refuse<ToolPermissionReply>(kCustodyUnavailable);
    LoadedToolPermissionPolicy loaded = TRY(load_tool_permission_policy(*store, context));
    // A distrusted record is not an error here: the reply says read_only with failClosed true, so
    // the client can show why.
    ToolPermissionReply reply{context.projectRef, loaded.mode, loaded.policyRevision, loaded.failClosed, {}, {}};
    return reply;
}

// The word is parsed before the lock is taken, so an unknown mode never waits for it.
base::Result<ToolPermissionReply, std::string> set_tool_permission_policy(BrokerStateMutex& mutex,
                                                                          const ProjectPolicyContext& context,
                                                                          std::string_view mode_text,
                                                                          const base::Clock& clock) {
    auto mode = parse_tool_permission_mode(mode_text);
    if (!mode) return refuse<ToolPermissionReply>(kModeInvalid);
    auto guard = TRY(lock_broker_state(mutex));
    TRY(recheck_setup(*guard, context));
    storage::LocalStore* store = record_store(*guard);
    if (!store) return refuse<ToolPermissionReply>(kCustodyUnavailable);
    // save_tool_permission_policy makes the same checks, but they have to come first here: a
    // refused or unchanged request must return before any grant is revoked.
    LoadedToolPermissionPolicy loaded = TRY(load_tool_permission_policy(*store, context));
    if (loaded.failClosed && loaded.distrust != PolicyDistrust::OtherOwnership) return refuse<ToolPermissionReply>(kFailClosed);
    if (!loaded.failClosed && loaded.mode == *mode)
        return ToolPermissionReply{context.projectRef, *mode, loaded.policyRevision, {}, false, 0};

    // Comes before the save, so grants made under the old mode do not outlast a successful change.
    // If the save then fails, the caller gets its error and the revocation is not undone.
    uint64_t revoked = revoke_grants_on_mode_change(guard);
    (void)purge_project_entries_locked(guard, context.projectRef);
    SavedToolPermissionPolicy saved = TRY(save_tool_permission_policy(*store, context, *mode, clock));
    (void)record_project_mode_locked(guard, context.projectRef, *mode, saved.policyRevision);
    return ToolPermissionReply{context.projectRef, *mode, saved.policyRevision, {}, true, revoked};
}

// ---- the binding step -------------------------------------------------------------------------

base::Result<RepositoryBinding, RepositoryBindingFault> match_repository_binding(std::string_view reply,
                                                                                std::string_view project_id,
                                                                                std::string_view device_id,
                                                                                std::string_view repository_handle_id) {
    // Unavailable means that the reply cannot be used as an answer; Mismatch means that it was
    // read but names something else or holds a value out of range.
    const auto unavailable = base::fail(RepositoryBindingFault::Unavailable);
    const auto mismatch = base::fail(RepositoryBindingFault::Mismatch);
    // The parse refuses a repeated "status" as it refuses every repeated member.
    auto value = base::json::parse(reply);
    if (!value || !value->is_object()) return unavailable;
    // Checked before the record is read: an answer other than "ready" need not have the other
    // members and would only fail as unreadable.
    const base::json::Value* status = value->find("status");
    if (!status || !status->is_string() || status->as_string() != "ready") return unavailable;
    RepositoryBinding b;
    auto decoded = base::json::read_record(*value, b);
    if (!decoded) return unavailable;
    if (b.projectId != project_id || b.deviceId != device_id || b.repositoryHandleId != repository_handle_id)
        return mismatch;
    if (b.connectionId.empty()) return mismatch;
    // The id may be absent. If present it must lie from 1 to the limit inclusive, so 0 is refused.
    if (b.githubRepositoryId && (*b.githubRepositoryId < 1 || *b.githubRepositoryId > kMaxGithubRepositoryId))
        return mismatch;
    return b;
}

boost::asio::awaitable<base::Result<ProjectPolicyContext, std::string>> tool_permission_binding_step(
    base::Runtime& runtime, BrokerStateSource source, ToolPermissionControlPlane& plane,
    RepositoryMappingCheck mapping_check, std::string project_ref, std::string repository_handle_id) {
    using Out = base::Result<ProjectPolicyContext, std::string>;
    // A first check that saves asking for a session. The stricter rules, on control characters,
    // key length and the form of the handle, apply in resolve_project_policy_context.
    if (project_ref.empty() || project_ref.size() > 256 || base::trim_white_space(project_ref) != project_ref ||
        repository_handle_id.empty())
        co_return Out(base::fail(std::string(kBindingInvalid)));

    auto session = co_await plane.current_session();
    if (!session) co_return Out(base::fail(std::string(kBindingUnavailable)));

    // The callable captures by reference, which holds because the strings were taken by value and
    // live in the coroutine frame while it is suspended here. `runtime` and `plane` are references
    // and must outlive the whole step. The guard exists only inside the callable, so the lock is
    // not held across the request below.
    auto resolved = co_await runtime.run_blocking_lane([&]() -> Out {
        SharedBrokerState state = source ? source() : nullptr;
        if (!state) detail::throw_state_not_registered();
        auto guard = TRY(lock_broker_state(*state));
        return resolve_project_policy_context(record_store(*guard), guard->repositorySetupContext, project_ref,
                                              repository_handle_id, mapping_check);
    });
    // There are two layers of result: the outer one belongs to the lane, the inner one carries the
    // refusal from the callable, which is passed on unchanged.
    if (!resolved) co_return Out(base::fail(std::string(kBrokerCommandUnavailable)));
    if (!*resolved) co_return Out(base::fail(std::move(resolved->error())));
    ProjectPolicyContext context = std::move(**resolved);

    // The local setup and the signed-in session must mean the same device before anything is sent.
    if (context.deviceRef != session->deviceId) co_return Out(base::fail(std::string(kBindingMismatch)));
    // The comparison above also passes when both device ids are empty; that case stops here.
    if (project_ref.empty() || session->deviceId.empty() || repository_handle_id.empty())
        co_return Out(base::fail(std::string(kBindingUnavailable)));

    // Sorted keys: deviceId, projectId, repositoryHandleId.
    base::json::Writer w;
    w.begin_object()
        .member("deviceId", session->deviceId)
        .member("projectId", project_ref)
        .member("repositoryHandleId", repository_handle_id)
        .end_object();
    auto reply = co_await plane.post(*session, std::string(kResolveRoute), std::move(w).take());
    if (!reply) co_return Out(base::fail(std::string(kBindingUnavailable)));
    auto binding = match_repository_binding(*reply, project_ref, session->deviceId, repository_handle_id);
    std::fill(reply->begin(), reply->end(), '\0');  // the reply is not kept past its parse
    reply->clear();
    if (!binding) co_return Out(base::fail(std::string(kBindingUnavailable)));
    // The context returned is the one resolved locally; the reply only confirms it. It may be out
    // of date by the time it is used, which is why get and set check it again under the lock.
    co_return Out(std::move(context));
}

}  // namespace broker
