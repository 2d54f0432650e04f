/*
 * Obtains the system map of an accepted plan from the sidecar host and checks that the answer
 * belongs to that plan. Stored conversation data is first matched against its acceptance binding
 * and reduced to the planning evidence, which goes into the host request; the reply is then
 * compared with the same identity and evidence. load_system_map does this in two locked phases
 * with the host run between them, and the second phase confirms that the broker state still agrees
 * with the first. PlanWorktreeSystemMap offers the evidence steps to the plan worktrees through
 * their own interface. Errors are enumerators within and become text at the command boundary.
 */
#include "zorva/providers/system_map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "zorva/base/digest.hpp"
#include "zorva/base/json_direct.hpp"
#include "zorva/base/json_reader.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/conversations/state.hpp"
#include "zorva/conversations/store.hpp"
#include "zorva/providers/host_reply.hpp"
#include "zorva/providers/plan_source.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/storage/local_store.hpp"

namespace providers {

namespace fs = std::filesystem;
namespace json = base::json;
using Error = LocalSystemMapError;

// ---- the accepted planning evidence ------------------------------------------------------------

namespace {

// The longest padded base64 text whose decoding can still be within the limit.
constexpr std::size_t kStateEncodedLimit = (kStateDecodedLimit + 2) / 3 * 4;

// The conversation may have moved on since acceptance, but its draft and evidence may not have
// changed. With an accepted cursor of 7, a record at 9 passes and one at 6 fails.
bool record_matches_binding(const conversations::ConversationRecord& r, const conversations::AcceptanceBinding& b) {
    return r.conversationRef == b.conversationRef && r.repositoryHandleId == b.repositoryHandleId &&
           r.sourceCursor >= b.sourceCursor && r.draftFingerprint == b.draftFingerprint &&
           r.planningEvidenceFingerprint == b.planningEvidenceFingerprint;
}

// Ties the decoded state to both the record and the binding. The caller must have checked that
// acceptanceBinding is present, because it is dereferenced here without a test.
bool state_matches(const conversations::StoredConversationState& s, const conversations::ConversationRecord& r,
                   const conversations::AcceptanceBinding& b) {
    if (s.contractVersion != conversations::kConversationContract) return false;
    if (s.conversationRef != r.conversationRef || s.repositoryHandleId != r.repositoryHandleId) return false;
    // The state's own cursor must equal the record's current one, while the continuity cursor
    // below must equal the accepted one. For a plan accepted at 7 in a record now at 9, they have
    // to be 9 and 7. A zero revision or update time is refused, and the limit on settled turns is
    // inclusive.
    if (s.cursor != r.sourceCursor || s.revision == 0 || s.settledTurns.size() > kSettledTurnsLimit ||
        s.updatedAt == 0)
        return false;
    const conversations::StoredAcceptanceBinding& a = *s.acceptanceBinding;
    return a.acceptedRevisionId == b.acceptedRevisionId && a.planWorkspaceId == b.planWorkspaceId &&
           a.directConversationId == b.directConversationId &&
           a.continuity.deviceConversationRef == b.conversationRef && a.continuity.sourceCursor == b.sourceCursor &&
           a.acceptanceEvidenceFingerprint == b.acceptanceEvidenceFingerprint && a.placement == b.placement &&
           a.acceptedAt != 0;
}

}  // namespace

SystemMapResult<AcceptedPlanningEvidence> accepted_planning_evidence(const conversations::ConversationRecord& record,
                                                                     const conversations::AcceptanceBinding& binding) {
    // Identifiers that disagree give AuthorityMismatch, while contents that cannot be used give
    // EvidenceInvalid. Comparing the plain fields first spares the decoding when the record is the
    // wrong one.
    if (!record_matches_binding(record, binding)) return base::fail(Error::AuthorityMismatch);
    // Refused by its length before anything is decoded.
    if (record.stateCiphertextBase64.size() > kStateEncodedLimit) return base::fail(Error::EvidenceInvalid);
    auto bytes = conversations::decode_state_base64(record.stateCiphertextBase64);
    // The decoded size is tested again because the encoded limit is rounded up to whole groups of
    // three bytes. A limit of 10 bytes, for example, would admit 16 characters, and those can
    // decode to 12 bytes.
    if (!bytes || bytes->size() > kStateDecodedLimit) return base::fail(Error::EvidenceInvalid);
    auto state = conversations::deserialize_conversation_state(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Has to come before state_matches, which relies on the binding being there.
    if (!state || !state->acceptanceBinding) return base::fail(Error::EvidenceInvalid);
    if (!state_matches(*state, record, binding)) return base::fail(Error::AuthorityMismatch);

    // Points into the state's own list, so the chosen draft and evidence can be moved out below
    // without a copy.
    conversations::StoredDraftAttachment* chosen = nullptr;
    for (conversations::StoredDraftAttachment& attachment : state->draftAttachments) {
        // The attachment is the one made at the accepted cursor, not at the record's current one.
        // The loop runs on after a match so that a second match is noticed.
        if (attachment.sourceCursor != binding.sourceCursor || attachment.draftFingerprint != record.draftFingerprint)
            continue;
        if (chosen) return base::fail(Error::EvidenceInvalid);  // two, even identical ones, are no choice
        chosen = &attachment;
    }
    // Covers no match at all as well as a match with an empty id or a zero creation time.
    if (!chosen || chosen->attachmentId.empty() || chosen->createdAt == 0) return base::fail(Error::EvidenceInvalid);
    // The reader holds every object sorted by name, and json::Value never equates an
    // integer with a floating-point number: this is equality of the parsed values.
    if (!(chosen->planningEvidence == state->acceptanceBinding->planningEvidence))
        return base::fail(Error::EvidenceInvalid);
    // worldStorageRoot is not set here; find_planning_world_snapshot fills it in when the stored
    // world exists.
    AcceptedPlanningEvidence evidence;
    evidence.draftFingerprint = record.draftFingerprint;
    evidence.planningEvidenceFingerprint = record.planningEvidenceFingerprint;
    evidence.draft = std::move(chosen->draft);
    evidence.planningEvidence = std::move(chosen->planningEvidence);
    return evidence;
}

// ---- the planning world ------------------------------------------------------------------------

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_snapshot_id(std::string_view id) {
    constexpr std::string_view kPrefix = "repo_sha256_";
    // The exact length is tested first: 12 characters of prefix and 64 hex digits make 76. Since
    // hex digits include neither a slash nor a dot, an accepted identifier cannot lead out of the
    // snapshots folder.
    if (id.size() != kPrefix.size() + 64 || !id.starts_with(kPrefix)) return false;
    for (char c : id.substr(kPrefix.size()))
        if (!is_hex(c)) return false;
    return true;
}

bool is_knowledge_basis(const json::Value& evidence) {
    // Both conditions are required: the integer version 3 and the basis knowledge. Evidence that
    // lacks either is treated as based on a repository snapshot, and must then name one.
    const json::Value* version = evidence.find("schemaVersion");
    const json::Value* basis = evidence.find("basis");
    return version && version->is_integer() && version->as_u64() == 3u && basis && basis->is_string() &&
           basis->as_string() == "knowledge";
}

// Other stands for links and special files as well as for lookups that failed, so that a caller
// can refuse them instead of taking them for absent.
enum class Entry : uint8_t { Absent, Folder, File, Other };

// The entry itself, never what a link names; only "no such entry" is absence.
Entry probe(const fs::path& path) {
    struct stat st{};
    // A folder that may not be searched, for example, fails with EACCES and yields Other, which
    // find_planning_world_snapshot reports as EvidenceInvalid.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::Absent : Entry::Other;
    if (S_ISDIR(st.st_mode)) return Entry::Folder;
    if (S_ISREG(st.st_mode)) return Entry::File;
    return Entry::Other;
}

}  // namespace

fs::path planning_world_root(const fs::path& state_dir, const fs::path& repository) {
    // Hashing the path text gives each repository a folder name of fixed length without
    // separators. The text is hashed as it stands, so two spellings of one path lead to two
    // different folders; callers must pass the same spelling that was used when the world was
    // stored.
    return state_dir / "host-local-control" / "planning-world" / base::digest_hex(base::sha256(repository.native()));
}

SystemMapResult<void> find_planning_world_snapshot(const fs::path& state_dir, const fs::path& repository,
                                                   AcceptedPlanningEvidence& evidence) {
    // Fills in worldStorageRoot when the expected entry exists. Absence is a success that leaves
    // the field untouched, so the caller learns of it from the field and not from the result.
    fs::path root = planning_world_root(state_dir, repository);
    fs::path entry;
    Entry wanted = Entry::Folder;
    if (is_knowledge_basis(evidence.planningEvidence)) {
        entry = root / "knowledge-bindings";
    } else {
        // The identifier's form is proved before it becomes part of a path.
        const json::Value* world = evidence.planningEvidence.find("world");
        const json::Value* id = world ? world->find("repositorySnapshotId") : nullptr;
        // Without a well-formed identifier there is no file to look for, so this is an error and
        // not an absent world.
        if (!id || !id->is_string() || !is_snapshot_id(id->as_string())) return base::fail(Error::EvidenceInvalid);
        entry = root / "snapshots" / (id->as_string() + ".json");
        wanted = Entry::File;
    }
    Entry found = probe(entry);
    if (found == Entry::Absent) return {};
    // A folder where the snapshot file should be, or a file in place of the bindings folder, is
    // refused.
    if (found != wanted) return base::fail(Error::EvidenceInvalid);
    // The root is recorded, not the entry that was probed beneath it.
    evidence.worldStorageRoot = local_execution::host_path_text(root);
    return {};
}

// ---- the projection ----------------------------------------------------------------------------

namespace {

using Members = json::Value::Object;

// The one member KEY of OBJECT (the parse kept repeats): nullptr when absent, an error when
// given twice.
base::Result<const json::Value*, std::string> only(const Members& object, std::string_view key) {
    // The search goes on past the first match, since stopping there would let a repeated member
    // through. The returned pointer refers into the object, which has to outlive it.
    const json::Value* found = nullptr;
    for (const json::Member& m : object) {
        if (m.key != key) continue;
        if (found) return base::fail("duplicate field `" + std::string(key) + "`");
        found = &m.value;
    }
    return found;
}

base::Result<std::string, std::string> required_text(const json::Value* v, std::string_view key) {
    // Takes the pointer that only() returns, where nullptr means the member is absent. A JSON null
    // is present and fails as a wrong type.
    if (!v) return base::fail("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return base::fail("invalid type for `" + std::string(key) + "`, expected a string");
    return v->as_string();
}

// The order is that of the array form, and the readers below address the members by index: 1 and 4
// are optional, the other four required. Moving a key means changing both readers.
constexpr std::array<std::string_view, 6> kKeys = {"accountId",    "companyId", "repositoryId",
                                                  "workspaceBindingId", "execution", "repositoryWorldModelId"};

base::Result<ProjectionSelection, std::string> read_selection(const json::Value& v) {
    std::array<const json::Value*, 6> at{};
    if (v.is_object()) {
        // Only the six known members are looked up, so other members are ignored, even when
        // repeated.
        for (std::size_t i = 0; i < kKeys.size(); ++i) at[i] = TRY(only(v.as_object(), kKeys[i]));
    } else if (v.is_array()) {
        // The array form has no names to go by, so all six places must be there, with null
        // standing for an absent companyId or execution.
        if (v.as_array().size() != kKeys.size())
            return base::fail("invalid length " + std::to_string(v.as_array().size()) + ", expected struct ProjectionSelection");
        for (std::size_t i = 0; i < kKeys.size(); ++i) at[i] = &v.as_array()[i];
    } else {
        return base::fail(std::string("invalid type, expected struct ProjectionSelection"));
    }
    ProjectionSelection s;
    s.accountId = TRY(required_text(at[0], kKeys[0]));
    // An absent member and a null one mean the same and leave the field empty; any other value
    // that is not a string is an error.
    if (at[1] && !at[1]->is_null()) s.companyId = TRY(required_text(at[1], kKeys[1]));
    s.repositoryId = TRY(required_text(at[2], kKeys[2]));
    s.workspaceBindingId = TRY(required_text(at[3], kKeys[3]));
    if (at[4] && !at[4]->is_null()) s.execution = *at[4];
    s.repositoryWorldModelId = TRY(required_text(at[5], kKeys[5]));
    return s;
}

// The selection straight from the text, in its object form: false leaves the verdict to
// read_selection over the document.
bool read_selection_direct(json::Reader& r, ProjectionSelection& s) {
    // On false the selection may already be partly filled, so the caller has to discard it.
    if (r.peek() != json::Reader::Kind::Object || !r.begin_object()) return false;
    std::array<bool, kKeys.size()> seen{};
    for (std::string_view key; r.member(key);) {
        const auto at = std::find(kKeys.begin(), kKeys.end(), key);
        if (at == kKeys.end()) {
            if (!r.skip()) return false;
            continue;
        }
        const auto i = static_cast<std::size_t>(at - kKeys.begin());
        // A repeat is not judged here; the document reading finds it again and words the error.
        if (seen[i]) return false;
        seen[i] = true;
        bool ok = false;
        // The cases are positions in kKeys, not the order in which members arrive. Required
        // members must be strings, so a null there ends the direct reading.
        switch (i) {
            case 0: ok = r.string(s.accountId); break;
            case 2: ok = r.string(s.repositoryId); break;
            case 3: ok = r.string(s.workspaceBindingId); break;
            case 5: ok = r.string(s.repositoryWorldModelId); break;
            case 1: ok = json::read(r, s.companyId); break;  // null or a string
            case 4: ok = json::read(r, s.execution); break;  // null or any value
        }
        if (!ok) return false;
    }
    // The loop also ends when the reader meets malformed text, so r.ok() is asked before the
    // result counts. companyId and execution are not in the test because they may be absent.
    return r.ok() && seen[0] && seen[2] && seen[3] && seen[5];
}

// The envelope in its object form straight from the text: the projection's bulk is checked
// as it is stepped over, never copied. Nothing when the document has to decide.
std::optional<ProjectionEnvelope> read_projection_envelope_direct(std::string_view text) {
    // Repeats are kept just as in the document parse, so that a repeated member inside skipped
    // content does not make the two readings disagree.
    json::Reader r(text, {.duplicate_keys = json::DuplicateKeys::KeepAll});
    if (r.peek() != json::Reader::Kind::Object || !r.begin_object()) return std::nullopt;
    ProjectionEnvelope envelope;
    bool found = false;
    for (std::string_view key; r.member(key);) {
        if (key != "selection") {
            if (!r.skip()) return std::nullopt;
            continue;
        }
        // A second selection is left to the document reading, which refuses it as a duplicate.
        if (found || !read_selection_direct(r, envelope.selection)) return std::nullopt;
        found = true;
    }
    // Reaching the end is required as well, because a correct object followed by further text is
    // not a valid document.
    if (!found || !r.end()) return std::nullopt;
    return envelope;
}

}  // namespace

base::Result<ProjectionEnvelope, std::string> read_projection_envelope(std::string_view text) {
    // The direct reading handles the usual object form. When it gives nothing, the text is parsed
    // in full, and that parse decides: it also knows the array forms and produces the error
    // messages.
    if (auto direct = read_projection_envelope_direct(text)) return std::move(*direct);
    // Repeats are kept so that those of the members read can be refused and those of
    // skipped members skipped with them.
    json::Value parsed = TRY(json::parse(text, {.duplicate_keys = json::DuplicateKeys::KeepAll}));
    const json::Value* selection = nullptr;
    if (parsed.is_object()) {
        selection = TRY(only(parsed.as_object(), "selection"));
    } else if (parsed.is_array()) {
        // As an array, the envelope holds the selection as its single element.
        if (parsed.as_array().size() != 1) return base::fail(std::string("invalid length, expected struct ProjectionEnvelope"));
        selection = &parsed.as_array()[0];
    } else {
        return base::fail(std::string("invalid type, expected struct ProjectionEnvelope"));
    }
    if (!selection) return base::fail(std::string("missing field `selection`"));
    return ProjectionEnvelope{TRY(read_selection(*selection))};
}

namespace {

// The projection form read straight from the captured output, its projection decoded where
// it stands, so that the capture buffer becomes the projection text and no second block of
// its size is made. The same record parse_host_response gives, or nothing (and the output
// untouched) when the reading cannot vouch for it.
std::optional<HostResponse> read_reply_in_place(std::string& output) {
    // The positions are the case numbers of the switch below; the first three members are required
    // and the last two optional.
    static constexpr std::array<std::string_view, 5> kMembers = {"contractVersion", "requestId", "status",
                                                                 "projectionJson", "reason"};
    json::Reader r(output);
    if (r.peek() != json::Reader::Kind::Object || !r.begin_object()) return std::nullopt;
    HostResponse reply;
    std::array<bool, kMembers.size()> seen{};
    // A view into the output buffer, still in its escaped form. The buffer must not change before
    // the view has been decoded.
    std::optional<std::string_view> body;
    bool escaped = false;
    for (std::string_view key; r.member(key);) {
        const auto at = std::find(kMembers.begin(), kMembers.end(), key);
        if (at == kMembers.end()) return std::nullopt;  // refused by the record reader
        const auto i = static_cast<std::size_t>(at - kMembers.begin());
        if (seen[i]) return std::nullopt;
        seen[i] = true;
        bool ok = false;
        switch (i) {
            case 0: ok = r.string(reply.contractVersion); break;
            case 1: ok = r.string(reply.requestId); break;
            case 2: ok = r.string(reply.status); break;
            case 3:
                // A null leaves the field empty, the same as an absent member.
                if (r.peek() == json::Reader::Kind::Null) ok = r.null();
                else ok = r.string_body(body.emplace(), escaped);
                break;
            case 4:
                if (r.peek() == json::Reader::Kind::Null) ok = r.null();
                else ok = r.string(reply.reason.emplace());
                break;
        }
        if (!ok) return std::nullopt;
    }
    // Everything that can fail is tested before the buffer is altered, so when nothing is returned
    // the caller can still parse the output from its beginning.
    if (!r.end() || !seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    if (body) {
        output.resize(json::unescape(*body, output.data()));
        reply.projectionJson = std::move(output);
    }
    return reply;
}

SystemMapResult<std::string> judge_reply(base::Result<HostResponse, std::string> reply,
                                         const AcceptedPlanHostRequest& request) {
    // The reply has to echo the request's contract and id before its status means anything; a
    // reply that could not be parsed ends here too.
    if (!reply || reply->contractVersion != request.contractVersion || reply->requestId != request.requestId)
        return base::fail(Error::ProtocolInvalid);
    // An unavailable answer counts as such only in its exact form, with no projection and the
    // expected reason. Any other mixture falls through to the next test and becomes
    // ProtocolInvalid.
    if (reply->status == "unavailable" && !reply->projectionJson &&
        reply->reason == system_map_error_code(Error::Unavailable))
        return base::fail(Error::Unavailable);
    // A ready answer must carry a projection and no reason.
    if (reply->status != "ready" || reply->reason || !reply->projectionJson) return base::fail(Error::ProtocolInvalid);

    std::string& projection = *reply->projectionJson;
    auto envelope = read_projection_envelope(projection);
    if (!envelope) return base::fail(Error::ProtocolInvalid);
    const ProjectionSelection& s = envelope->selection;
    const AcceptedPlanIdentity& identity = request.identity;
    // The selection must name the same account, repository and workspace as the request, and a
    // companyId or an execution makes it a different selection, whatever its value. A null in
    // either place is read as none.
    if (s.accountId != identity.accountId || s.companyId || s.repositoryId != identity.repositoryHandleId ||
        s.workspaceBindingId != identity.planWorkspaceId || s.execution)
        return base::fail(Error::AuthorityMismatch);
    // The text as received: a path written with escapes is not the path's text.
    if (projection.find(request.repositoryPath) != std::string::npos) return base::fail(Error::AuthorityMismatch);
    // The expected model id comes from the evidence sent with the request. If it is missing there,
    // the fault lies with the evidence and not with the reply, hence EvidenceInvalid; an id that
    // differs is an AuthorityMismatch.
    const json::Value* world = request.planningEvidence ? request.planningEvidence->find("world") : nullptr;
    const json::Value* model = world ? world->find("repositoryWorldModelId") : nullptr;
    if (!model || !model->is_string()) return base::fail(Error::EvidenceInvalid);
    if (model->as_string() != s.repositoryWorldModelId) return base::fail(Error::AuthorityMismatch);
    // The name is a reference to a member of the reply, so without std::move the whole text would
    // be copied.
    return std::move(projection);
}

}  // namespace

SystemMapResult<std::string> accept_system_map_reply(std::string_view output, const AcceptedPlanHostRequest& request) {
    // Parses the complete output. run_system_map_host comes here when the reading in place gave
    // nothing, and both routes end in the same checks.
    return judge_reply(parse_host_response(output), request);
}

SystemMapResult<std::string> run_system_map_host(const local_execution::SidecarHostProgram& host,
                                                 const fs::path& repository, const AcceptedPlanIdentity& identity,
                                                 const AcceptedPlanningEvidence& evidence,
                                                 std::optional<std::chrono::milliseconds> deadline) {
    using local_execution::HostRun;
    // The contract is taken from the spec of the very run started below, and judge_reply holds the
    // reply to it.
    AcceptedPlanHostRequest request =
        accepted_plan_host_request(local_execution::host_run_spec(HostRun::SystemMap).contract, repository, identity,
                                   evidence);
    auto body = write_accepted_plan_host_request(request);
    if (!body) return base::fail(body.error());
    local_execution::HostRunOptions options;
    options.deadline = deadline;
    auto output = local_execution::run_sidecar_host_once(host, HostRun::SystemMap, *body, options);
    // A protocol fault keeps its own code; every other way the run can fail is reported as
    // HostUnavailable.
    if (!output)
        return base::fail(output.error() == local_execution::HostRunError::ProtocolInvalid ? Error::ProtocolInvalid
                                                                                           : Error::HostUnavailable);
    // On success the output buffer may have been turned into the projection and must not be read
    // again. When nothing is returned it is untouched, which is what makes the full parse below
    // possible.
    if (auto reply = read_reply_in_place(*output)) return judge_reply(std::move(*reply), request);
    return accept_system_map_reply(*output, request);
}

// ---- the command body --------------------------------------------------------------------------

namespace {

std::string text_of(Error error) { return std::string(system_map_error_code(error)); }
std::string repository_text(repositories::RepositoryError error) {
    return std::string(repositories::repository_error_code(error));
}

base::Result<local_execution::SidecarHostProgram, std::string> host_program(broker::BrokerRuntimeState& state) {
    if (!state.executableRegistry) return base::fail(std::string(broker::kBrokerCommandUnavailable));
    return local_execution::sidecar_host_program(*state.executableRegistry);
}

// Looks up the path mapped to a repository handle under the given setup. Both phases call it, so a
// mapping changed during the host run is noticed.
base::Result<fs::path, std::string> repository_path(broker::BrokerRuntimeState& state,
                                                    const broker::RepositorySetupContext& setup,
                                                    std::string_view handle) {
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return base::fail(repository_text(repositories::RepositoryError::CustodyUnavailable));
    auto path = repositories::load_repository_mapping(*store, setup, handle);
    if (!path) return base::fail(repository_text(path.error()));
    return std::move(*path);
}

// What the first phase hands to the host run and to the second phase.
struct FirstPhase {
    // Held by value, since these are used after the lock is released, when the broker state may
    // change.
    broker::BrokerContext context;
    broker::RepositorySetupContext setup;
    local_execution::SidecarHostProgram host;
    fs::path repository;
    AcceptedPlanIdentity identity;
    AcceptedPlanningEvidence evidence;
};

// Gathers what the run needs under a single lock, so that context, setup, records and program
// belong to one moment. The lock is given up when the function returns.
base::Result<FirstPhase, std::string> first_phase(broker::BrokerStateMutex& state, std::string_view conversation_ref) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    if (!guard->repositorySetupContext)
        return base::fail(repository_text(repositories::RepositoryError::SetupContextUnestablished));
    broker::RepositorySetupContext setup = *guard->repositorySetupContext;
    // The setup context is kept apart from the current context and may belong to another account
    // or device; the repository mapping must not be looked up with it then.
    if (setup.accountRef != context.accountRef || setup.deviceRef != context.deviceRef)
        return base::fail(text_of(Error::AuthorityMismatch));

    storage::LocalStore* store = broker::record_store(*guard);
    if (!store)
        return base::fail(std::string(storage::custody_error_code(storage::LocalStoreError::Unavailable)));
    zorva::plan_worktrees::LocalStoreRecords records(*store);
    auto record = conversations::load_conversation_record(records, context.accountRef, context.deviceRef,
                                                          conversation_ref);
    if (!record) return base::fail(conversations::conversation_error_text(record.error()));
    auto binding = conversations::load_acceptance_binding(records, context.accountRef, context.deviceRef,
                                                          conversation_ref);
    if (!binding) return base::fail(conversations::conversation_error_text(binding.error()));
    // The plan must have been accepted for the workspace that is current now.
    if (binding->planWorkspaceId != context.planWorkspaceRef) return base::fail(text_of(Error::AuthorityMismatch));
    // A placement that is not local yields a null pointer and is refused. A local one must name
    // this device, the binding's own repository and the expected driver release.
    const conversations::LocalPlacement* local = binding->placement.local();
    if (!local || local->deviceId != context.deviceRef || local->repositoryHandleId != binding->repositoryHandleId ||
        local->localRuntimeReleaseId != conversations::kLocalDriverRelease)
        return base::fail(text_of(Error::AuthorityMismatch));

    fs::path repository = TRY(repository_path(*guard, setup, binding->repositoryHandleId));
    local_execution::SidecarHostProgram host = TRY(host_program(*guard));
    auto evidence = accepted_planning_evidence(*record, *binding);
    if (!evidence) return base::fail(text_of(evidence.error()));
    // Needs the repository path found above, because the world's folder is derived from it. A
    // world that is absent is no error here, and the run goes ahead with worldStorageRoot unset.
    if (auto world = find_planning_world_snapshot(storage::local_store_state_dir(*store), repository, *evidence); !world)
        return base::fail(text_of(world.error()));
    // Has to be built before the return below, which moves the context it reads from.
    AcceptedPlanIdentity identity{context.accountRef, binding->repositoryHandleId, binding->planWorkspaceId,
                                  binding->acceptedRevisionId, binding->acceptedAt};
    return FirstPhase{std::move(context), std::move(setup),    std::move(host),
                      std::move(repository), std::move(identity), std::move(*evidence)};
}

// Repeats the lookups that could have changed while the lock was free. A difference gives
// AuthorityMismatch, and a lookup that now fails returns its own error.
base::Result<void, std::string> second_phase(broker::BrokerStateMutex& state, const FirstPhase& first) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    if (!(context == first.context)) return base::fail(text_of(Error::AuthorityMismatch));
    // A setup context that has since been removed counts as a change, just like a different one.
    if (!guard->repositorySetupContext || !(*guard->repositorySetupContext == first.setup))
        return base::fail(text_of(Error::AuthorityMismatch));
    local_execution::SidecarHostProgram host = TRY(host_program(*guard));
    if (!repositories::paths_equal(host.program, first.host.program)) return base::fail(text_of(Error::AuthorityMismatch));
    // The mapping is loaded afresh with the first phase's setup and handle, so the comparison is
    // between what the store says now and the path the host was given.
    fs::path repository = TRY(repository_path(*guard, first.setup, first.identity.repositoryHandleId));
    if (!repositories::paths_equal(repository, first.repository)) return base::fail(text_of(Error::AuthorityMismatch));
    return {};
}

// Adapts the functions above to the interface of the plan worktrees, turning error enumerators
// into text. It holds no state besides the registry.
class PlanWorktreeSystemMap final : public zorva::plan_worktrees::SystemMap {
public:
    explicit PlanWorktreeSystemMap(std::shared_ptr<broker::ExecutableRegistry> registry)
        : registry_(std::move(registry)) {}

    base::Result<AcceptedPlanningEvidence, std::string> accepted_planning_evidence(
        const zorva::plan_worktrees::ConversationRecord& conversation,
        const zorva::plan_worktrees::AcceptanceBindingEntry& acceptance) override {
        // The plan worktrees hand over their records as JSON, so both are parsed into conversation
        // types first; if either fails, the evidence is invalid.
        auto record = conversations::deserialize_conversation_record(conversation.json);
        auto binding = conversations::deserialize_acceptance_binding(acceptance.json);
        if (!record || !binding) return base::fail(text_of(Error::EvidenceInvalid));
        // The namespace is spelled out because the member function of the same name hides the free
        // one.
        auto evidence = providers::accepted_planning_evidence(*record, *binding);
        if (!evidence) return base::fail(text_of(evidence.error()));
        return std::move(*evidence);
    }
    base::Result<void, std::string> find_planning_world_snapshot(const fs::path& store_state_dir,
                                                                 const fs::path& checkout,
                                                                 AcceptedPlanningEvidence& evidence) override {
        auto found = providers::find_planning_world_snapshot(store_state_dir, checkout, evidence);
        if (!found) return base::fail(text_of(found.error()));
        return {};
    }
    base::Result<broker::PinnedProgram, std::string> sidecar_host_program() override {
        // Without a registry the answer is the same text the registry gives for an id it does not
        // hold.
        if (!registry_) return base::fail(std::string("registry_entry_not_registered"));
        return local_execution::sidecar_host_program(*registry_);
    }
    base::Result<std::variant<zorva::plan_worktrees::PlanSourceResult, zorva::plan_worktrees::PlanSourceUnavailable>,
                 std::string>
    run_plan_source_host(const broker::PinnedProgram& program, const zorva::plan_worktrees::PlanSourceRequest& request,
                         const AcceptedPlanningEvidence& evidence) override {
        return plan_worktree_plan_source(program, request, evidence);
    }

private:
    // Shared ownership keeps the registry alive as long as this object. It may be null, which
    // sidecar_host_program tests for.
    std::shared_ptr<broker::ExecutableRegistry> registry_;
};

}  // namespace

std::shared_ptr<zorva::plan_worktrees::SystemMap> plan_worktree_system_map(
    std::shared_ptr<broker::ExecutableRegistry> registry) {
    return std::make_shared<PlanWorktreeSystemMap>(std::move(registry));
}

base::Result<repositories::ProjectionReply, std::string> load_system_map(broker::BrokerStateMutex& state,
                                                                         std::string_view conversation_ref,
                                                                         const SystemMapHooks& hooks) {
    FirstPhase first = TRY(first_phase(state, conversation_ref));  // the lock is released here
    // The host runs without the lock, so other commands can use the broker state in the meantime.
    auto projection = run_system_map_host(first.host, first.repository, first.identity, first.evidence, hooks.deadline);
    if (!projection) return base::fail(text_of(projection.error()));
    // The projection is handed out only after this check; if the state changed during the run, the
    // finished result is dropped.
    TRY(second_phase(state, first));
    return repositories::ProjectionReply{std::string(kSystemMapContract), std::move(*projection)};
}

}  // namespace providers
