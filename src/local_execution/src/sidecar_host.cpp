/*
 * Runs a pinned helper program and judges what it answers. sidecar_host_program checks the
 * registered file against its hash and yields a descriptor, run_sidecar_host_once starts that
 * descriptor with one request line and collects the output, accept_host_reply checks the reply's
 * envelope, and judge_plan_source_reply verifies a plan-source payload against the planning
 * evidence. The last host that matched its pin may be kept in a process-wide slot behind a mutex,
 * so that repeated checks can skip the hashing. The session part writes commands as JSON lines to
 * a running child and closes it without killing it.
 */
#include "zorva/local_execution/sidecar_host.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "zorva/base/digest.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/executable_pin.hpp"

namespace local_execution {
namespace json = base::json;

// ---- the host program ------------------------------------------------------------------------

namespace {

// Exists only for a program whose hash equalled its pin, since check_sidecar_host builds it after
// the comparison.
struct CheckedHost {
    std::filesystem::path program;
    base::UniqueFd fd;  // what KEPT says
};

// The host last found to match its pin: its file's metadata then, and the sealed copy of
// the bytes hashed. A later check whose file still has exactly that metadata runs the same
// copy without reading the file again. Metadata is only trusted once it has settled: a
// write within the clock tick of the last one could leave the times unchanged, so facts
// whose change or write time lies within two seconds of when they were read are never
// kept. Any write after that moves the change time, which no one but the clock can set.
struct KeptHost {
    std::filesystem::path program;
    std::string sha256;
    struct stat facts {};
    // Shared, so a caller still holding the descriptor is unaffected when the slot is replaced or
    // reset.
    std::shared_ptr<base::UniqueFd> sealed;
};

std::mutex g_kept_host_mutex;
std::optional<KeptHost> g_kept_host;  // guarded by g_kept_host_mutex

constexpr time_t kSettledSeconds = 2;

bool same_times(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Device and inode catch another file renamed onto the same path. Access time is left out, since
// merely reading the file can move it.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_size == b.st_size && same_times(a.st_mtim, b.st_mtim) && same_times(a.st_ctim, b.st_ctim);
}

bool settled(const struct stat& st, const timespec& read_at) {
    const auto nanoseconds = [](const timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
    };
    // With read_at at 100.0 s the limit is 98.0 s: a file last changed at 97.9 s is settled, one
    // changed at exactly 98.0 s is not. A time in the future fails too, so such a file is hashed
    // again rather than kept.
    const int64_t limit = nanoseconds(read_at) - int64_t{kSettledSeconds} * 1'000'000'000;
    return nanoseconds(st.st_mtim) < limit && nanoseconds(st.st_ctim) < limit;
}

// The registered path must still be the file itself: one that has become a link since is
// not read through.
base::Result<struct stat, std::string> host_file_facts(const broker::RegisteredProgram& entry) {
    struct stat st{};
    // lstat reports on a link itself and not on its target, so a link fails S_ISREG just as a
    // directory does. A missing file and one of the wrong type give the same error.
    if (::lstat(entry.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail(std::string("registry_entry_unreadable"));
    return st;
}

// Path, pin and metadata must all match. Comparing the pin as well means that a registry entry
// given a new hash is checked afresh even though the file has not changed. Null means that the
// caller has to hash.
std::shared_ptr<base::UniqueFd> kept_copy_of(const broker::RegisteredProgram& entry, const struct stat& facts) {
    std::lock_guard lock(g_kept_host_mutex);
    if (!g_kept_host || g_kept_host->program != entry.program || g_kept_host->sha256 != entry.sha256Pin ||
        !same_file(g_kept_host->facts, facts))
        return nullptr;
    return g_kept_host->sealed;
}

// Keeps two failures apart: a program that cannot be pinned gives registry_entry_unreadable, and
// one that was read but has another hash gives registry_hash_pin_mismatch.
base::Result<CheckedHost, std::string> check_sidecar_host(const broker::RegisteredProgram& entry,
                                                          broker::PinnedBytes kept) {
    auto pinned = broker::pin_executable_open(entry.program, {}, kept);
    if (!pinned) return base::fail(std::string("registry_entry_unreadable"));
    if (pinned->pin.sha256 != entry.sha256Pin) return base::fail(std::string("registry_hash_pin_mismatch"));
    return CheckedHost{entry.program, std::move(pinned->fd)};
}

}  // namespace

// Tries the kept copy first and hashes only when it does not fit. The mutex is not held during the
// hash, so two threads may both do the work, and the later one to finish fills the slot.
base::Result<SidecarHostProgram, std::string> sidecar_host_program(const broker::ExecutableRegistry& registry) {
    broker::RegisteredProgram entry = TRY(registry.sidecar_host_entry());
    // The clock is read before the metadata, which can only make the settled test stricter. Read
    // afterwards, it could let a file pass that had changed less than two seconds before its facts
    // were taken.
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    const struct stat facts = TRY(host_file_facts(entry));
    if (auto sealed = kept_copy_of(entry, facts)) return SidecarHostProgram{std::move(entry.program), std::move(sealed)};

    CheckedHost host = TRY(check_sidecar_host(entry, broker::PinnedBytes::SealedCopy));
    auto sealed = std::make_shared<base::UniqueFd>(std::move(host.fd));
    // Kept only when the file stood unchanged, and settled, from before the hash to after it.
    auto after = host_file_facts(entry);
    // Failing this condition costs time and nothing else: the host just checked is still returned,
    // and a later call hashes the file again.
    if (after && same_file(*after, facts) && settled(facts, read_at)) {
        std::lock_guard lock(g_kept_host_mutex);
        g_kept_host = KeptHost{entry.program, entry.sha256Pin, facts, sealed};
    }
    return SidecarHostProgram{std::move(host.program), std::move(sealed)};
}

// Answers whether the program matches its pin, giving its path and no descriptor. It can use the
// kept copy but does not fill the slot, because KeptHost needs a sealed copy and this check asks
// for the file.
base::Result<std::filesystem::path, std::string> verify_sidecar_host_program(const broker::ExecutableRegistry& registry) {
    broker::RegisteredProgram entry = TRY(registry.sidecar_host_entry());
    const struct stat facts = TRY(host_file_facts(entry));
    if (kept_copy_of(entry, facts)) return std::move(entry.program);
    CheckedHost host = TRY(check_sidecar_host(entry, broker::PinnedBytes::File));  // nothing of it runs
    return std::move(host.program);
}

// Makes the next check hash the file again. Programs already handed out keep their descriptor, as
// they share its ownership.
void forget_kept_sidecar_host() {
    std::lock_guard lock(g_kept_host_mutex);
    g_kept_host.reset();
}

// ---- one-shot runs ---------------------------------------------------------------------------

namespace {

// host_run_spec indexes this table with the HostRun value and no bounds check, so the rows must
// stand in the order of the enumerators and a new enumerator needs a row of its own.
constexpr std::array<HostRunSpec, 5> kRuns = {{
    {"--local-repository-view", "zorva-local-repository-view-host.v1", 16'384, 4'194'304, kHostRunDeadline},
    {"--local-system-map", "zorva-local-system-map-host.v1", 524'288, 2'097'152, kHostRunDeadline},
    {"--local-plan-source", "zorva-local-plan-source-host.v1", 524'288, 2'097'152, kHostRunDeadline},
    {"--local-plan-source-materialize", "zorva-local-plan-source-materialize-host.v1", 524'288, 2'097'152,
     kMaterializeDeadline},
    // The catalog's request carries every connection's explicit model ids: the largest stored
    // settings make (the store holds 19 connections of 200 ids of 256 bytes) is about 1.03 MB,
    // so that stored settings always reach the host, whose limit is the same.
    {"--local-provider-catalog", "zorva-local-provider-catalog-host.v1", 2'097'152, 2'097'152, kHostRunDeadline},
}};

}  // namespace

const HostRunSpec& host_run_spec(HostRun run) { return kRuns[static_cast<std::size_t>(run)]; }

// Returns the host's raw output; accept_host_reply is what judges its contents. HostUnavailable
// means that no answer was had, ProtocolInvalid that the request was unfit to send or the output
// passed its cap. The exit status is not consulted here.
base::Result<std::string, HostRunError> run_sidecar_host_once(const SidecarHostProgram& host, HostRun run,
                                                            std::string_view request,
                                                            const HostRunOptions& options) {
    const HostRunSpec& spec_of_run = host_run_spec(run);
    // A request that is not compact UTF-8 JSON text, or too long, never reaches a host.
    if (request.size() > spec_of_run.requestLimit || request.find('\n') != std::string_view::npos ||
        !base::is_valid_utf8(request))
        return base::fail(HostRunError::ProtocolInvalid);
    // Both levels are tested, because the shared pointer may be null or may point to an empty
    // descriptor.
    if (!host.fd || !*host.fd) return base::fail(HostRunError::HostUnavailable);

    // The run's copy of the environment may hold a provider's key: wiped on every way out.
    struct RunSpec : base::ProcessSpec {
        // Deleting the copy operations also keeps the compiler from supplying moves, so the values
        // cannot pass to another object of this type.
        RunSpec() = default;
        RunSpec(const RunSpec&) = delete;
        RunSpec& operator=(const RunSpec&) = delete;
        ~RunSpec() {
            for (auto& [name, value] : env_set) base::wipe(value);
        }
    } spec;
    spec.program = host.program.string();
    spec.exec_fd = host.fd->get();  // what was hashed is what runs
    spec.args = {std::string(spec_of_run.flag)};
    spec.env_set = options.environment;
    spec.stdin_data.reserve(request.size() + 1);
    // The newline ends the request, which is why one inside it is refused above. The byte reserved
    // for it lets both go in without a second allocation.
    spec.stdin_data.append(request).push_back('\n');
    spec.stderr_null = true;
    // One byte beyond the cap ends the run at once: the group is killed and reaped and the
    // buffer never grows past the cap.
    spec.stdout_cap = spec_of_run.outputCap;
    spec.on_cap = base::OnCap::Kill;
    // A host writes its reply in one go: a pipe of the reply's room (up to what the kernel
    // grants) lets it write most of it without waiting on us.
    spec.stdout_pipe_size = spec_of_run.outputCap + 1;
    // A deadline given by the caller replaces the run's own, whether it is shorter or longer.
    spec.timeout = options.deadline.value_or(spec_of_run.deadline);
    // The reply is whole at the end of standard output; a host (or what it left behind)
    // lingering afterwards is killed with its group then.
    spec.end_at_stdout_eof = true;

    auto ran = base::run_process(spec);
    if (!ran) return base::fail(HostRunError::HostUnavailable);
    // The cap is looked at before the deadline, so output that was too long counts as a protocol
    // error even if part of the request also went unread.
    if (ran->killed_at_cap) return base::fail(HostRunError::ProtocolInvalid);
    // A host that stopped reading (exited unread) or outlived its deadline gave no answer.
    if (ran->timed_out || ran->stdin_incomplete) return base::fail(HostRunError::HostUnavailable);
    return std::move(ran->out);
}

namespace {

bool contains(std::span<const std::string_view> list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// A member holding null counts as absent, so a host may send null or leave the key out.
bool present(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && !v->is_null();
}

// The reply as an object with only SHAPE's members; the array form is read positionally.
std::optional<json::Value> reply_object(json::Value parsed, const HostReplyShape& shape) {
    // Item i of an array takes the name shape.members[i]: with the plan-source shape, the first
    // three items become contractVersion, requestId and status. The order of the members is
    // therefore part of the protocol, and reordering them would change how arrays are read.
    // Trailing items may be left off and are then simply missing.
    if (parsed.is_array()) {
        auto& items = parsed.as_array();
        // For the plan-source shape three items reach just as far as status, which
        // accept_host_reply requires. More items than names could not be given a key.
        if (items.size() < 3 || items.size() > shape.members.size()) return std::nullopt;
        json::Value::Object object;
        for (std::size_t i = 0; i < items.size(); ++i)
            object.push_back(json::Member{std::string(shape.members[i]), std::move(items[i])});
        return json::Value(std::move(object));
    }
    if (!parsed.is_object()) return std::nullopt;
    // One unknown member refuses the whole object; a missing member is left for accept_host_reply
    // to judge.
    for (const auto& member : parsed.as_object())
        if (!contains(shape.members, member.key)) return std::nullopt;
    return parsed;
}

bool is_text(const json::Value* v, std::string_view expected) {
    return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

// Checks in order that the output is JSON, that it fits the shape, that it answers this contract
// and request, and that status, reason and payload agree. Ready needs at least one non-null
// payload member and no reason; unavailable needs a reason from the given list. Each failure gives
// the same ProtocolInvalid, so a caller cannot tell which rule was broken.
base::Result<AcceptedHostReply, HostRunError> accept_host_reply(std::string_view output, std::string_view contract,
                                                                std::string_view request_id,
                                                                std::span<const std::string_view> reasons,
                                                                const HostReplyShape& shape) {
    const auto invalid = [] { return base::fail(HostRunError::ProtocolInvalid); };
    auto parsed = json::parse(output);  // white space around the value only; repeats refused
    if (!parsed) return invalid();
    auto object = reply_object(std::move(*parsed), shape);
    if (!object) return invalid();
    if (!is_text(object->find("contractVersion"), contract) || !is_text(object->find("requestId"), request_id))
        return invalid();
    const json::Value* status = object->find("status");
    const json::Value* reason = object->find("reason");
    if (!status || !status->is_string()) return invalid();
    // A null reason passes as if it were absent, while a number or an object in its place refuses
    // the reply.
    if (reason && !reason->is_null() && !reason->is_string()) return invalid();
    bool has_reason = reason && reason->is_string();
    bool has_payload = std::any_of(shape.payload.begin(), shape.payload.end(),
                                   [&](std::string_view key) { return present(*object, key); });

    AcceptedHostReply reply;
    if (status->as_string() == "ready") {
        if (has_reason || !has_payload) return invalid();
        reply.ready = true;
    } else if (status->as_string() == "unavailable") {
        if (!has_reason || !contains(reasons, reason->as_string())) return invalid();
        // Only the members listed by the shape have to be null here, so an unavailable reply may
        // still carry the others.
        for (std::string_view key : shape.nullWhenUnavailable)
            if (present(*object, key)) return invalid();
        reply.reason = reason->as_string();
    } else {
        return invalid();
    }
    // Moved last, because status and reason point into this object and are used up to here.
    reply.object = std::move(*object);
    return reply;
}

// ---- plan-source replies ---------------------------------------------------------------------

constexpr auto json_record(const PlanSourceSnapshotV1*) {
    using R = PlanSourceSnapshotV1;
    return json::record<R>("struct PlanSourceSnapshotV1", json::field("schemaVersion", &R::schemaVersion),
                           json::field("repositorySnapshotId", &R::repositorySnapshotId),
                           json::field("repositoryIdentityHash", &R::repositoryIdentityHash),
                           json::field("baselineCommitHash", &R::baselineCommitHash),
                           json::field("baselineTreeHash", &R::baselineTreeHash),
                           json::field("worktreeDeltaHash", &R::worktreeDeltaHash),
                           json::field("submoduleStateHash", &R::submoduleStateHash),
                           json::field("captureReleaseId", &R::captureReleaseId));
}
constexpr auto json_record(const CapturedPlanInputsV1*) {
    using R = CapturedPlanInputsV1;
    return json::record<R>("struct CapturedPlanInputsV1", json::field("digest", &R::digest),
                           json::field("fileCount", &R::fileCount), json::field("byteCount", &R::byteCount));
}

json::Status decode_json(const json::Value& v, PlanSourceSnapshotV1& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, CapturedPlanInputsV1& out) { return json::read_record(v, out); }

namespace {

// Keeps two outcomes apart: JSON null is a successful read of an empty optional, while a value
// that is present but malformed is an error. The decode_json overload is chosen by T.
template <class T>
base::Result<std::optional<T>, std::string> read_optional_record(const json::Value& v) {
    if (v.is_null()) return std::optional<T>();
    T out;
    TRY(decode_json(v, out));
    return std::optional<T>(std::move(out));
}

constexpr std::array<std::string_view, 6> kPlanSourceMembers = {"contractVersion", "requestId", "status",
                                                                "snapshot",        "capturedInputs", "reason"};
constexpr std::array<std::string_view, 2> kPlanSourcePayload = {"snapshot", "capturedInputs"};
constexpr std::array<std::string_view, 1> kSnapshotOnly = {"snapshot"};
const HostReplyShape kPlanSourceShape{kPlanSourceMembers, kPlanSourcePayload, kPlanSourcePayload};
// Differs from the shape above in its last list alone: an unavailable materialize reply must have
// no snapshot but may still carry capturedInputs.
const HostReplyShape kMaterializeShape{kPlanSourceMembers, kPlanSourcePayload, kSnapshotOnly};

}  // namespace

base::Result<std::optional<PlanSourceSnapshotV1>, std::string> read_optional_plan_source_snapshot(
    const json::Value& v) {
    return read_optional_record<PlanSourceSnapshotV1>(v);
}

base::Result<std::optional<CapturedPlanInputsV1>, std::string> read_optional_captured_plan_inputs(
    const json::Value& v) {
    return read_optional_record<CapturedPlanInputsV1>(v);
}

const HostReplyShape& plan_source_reply_shape(HostRun run) {
    return run == HostRun::PlanSourceMaterialize ? kMaterializeShape : kPlanSourceShape;
}

// ---- checking a plan source -------------------------------------------------------------------

namespace {

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both limits are inclusive in verify_captured_inputs: 4,096 files and 67,108,864 bytes (64 MiB)
// still pass.
constexpr uint32_t kCapturedFilesMax = 4'096;
constexpr uint64_t kCapturedBytesMax = 67'108'864;

// Gives null for a value that is not an object as well as for a missing key, so callers can walk
// nested evidence without testing the type at each level.
const json::Value* object_member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// schemaVersion the integer 3 (not 3.0) and basis "knowledge".
bool is_knowledge_basis(const json::Value& evidence) {
    const json::Value* version = object_member(evidence, "schemaVersion");
    const json::Value* basis = object_member(evidence, "basis");
    return version && version->is_integer() && version->as_u64() == std::optional<uint64_t>(3) && basis &&
           basis->is_string() && basis->as_string() == "knowledge";
}

}  // namespace

// 40 digits is the length of a SHA-1 object id and 64 that of a SHA-256 one, the two object
// formats Git has.
bool is_git_object_id(std::string_view text) { return (text.size() == 40 || text.size() == 64) && is_lower_hex(text); }

// The length is exact, so nothing may follow the digits: with the prefix "sha256_", only text of 7
// + 64 = 71 characters can pass. It also makes the substr call valid, as the text is then at least
// as long as the prefix.
bool has_prefixed_sha256(std::string_view text, std::string_view prefix) {
    return text.size() == prefix.size() + 64 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

base::Result<void, LocalSystemMapError> verify_plan_source_snapshot(const json::Value& planning_evidence,
                                                                    const PlanSourceSnapshotV1& s) {
    // Two errors say which side is at fault. Evidence without a string at
    // world.repositorySnapshotId is EvidenceInvalid; a snapshot that breaks a rule below is
    // AuthorityMismatch.
    const json::Value* world = object_member(planning_evidence, "world");
    const json::Value* world_id = world ? object_member(*world, "repositorySnapshotId") : nullptr;
    if (!world_id || !world_id->is_string()) return base::fail(LocalSystemMapError::EvidenceInvalid);
    const auto mismatch = [] { return base::fail(LocalSystemMapError::AuthorityMismatch); };
    // On a knowledge basis the host captured a snapshot of its own: it must not pass for the world's.
    if ((s.repositorySnapshotId == world_id->as_string()) == is_knowledge_basis(planning_evidence)) return mismatch();
    if (s.schemaVersion != 1) return mismatch();
    if (!has_prefixed_sha256(s.repositorySnapshotId, "repo_sha256_")) return mismatch();
    if (!has_prefixed_sha256(s.repositoryIdentityHash, "sha256_")) return mismatch();
    if (!is_git_object_id(s.baselineCommitHash) || !is_git_object_id(s.baselineTreeHash)) return mismatch();
    if (!has_prefixed_sha256(s.captureReleaseId, "worldrel_sha256_")) return mismatch();
    // These two hashes are optional and are checked only when present. A snapshot passes without
    // either, though captured inputs cannot be verified without the worktree delta.
    if (s.worktreeDeltaHash && !has_prefixed_sha256(*s.worktreeDeltaHash, "sha256_")) return mismatch();
    if (s.submoduleStateHash && !has_prefixed_sha256(*s.submoduleStateHash, "sha256_")) return mismatch();
    return {};
}

base::Result<void, LocalSystemMapError> verify_captured_inputs(const PlanSourceSnapshotV1& snapshot,
                                                               const std::optional<CapturedPlanInputsV1>& inputs) {
    // Inputs may be absent altogether. When present, they have to match the worktree delta that
    // the snapshot names, so a snapshot without a delta cannot have any.
    if (!inputs) return {};
    const auto mismatch = [] { return base::fail(LocalSystemMapError::AuthorityMismatch); };
    if (!snapshot.worktreeDeltaHash) return mismatch();
    std::string expected = *snapshot.worktreeDeltaHash;
    // The snapshot spells the hash sha256_ab... and the inputs spell it sha256:ab..., so the seven
    // characters of the prefix are exchanged for seven others and the digits stay as they are.
    if (std::size_t at = expected.find("sha256_"); at != std::string::npos) expected.replace(at, 7, "sha256:");
    if (inputs->digest != expected) return mismatch();
    // Zero files are refused but zero bytes are not: one empty file, counted as 1 file and 0
    // bytes, passes.
    if (inputs->fileCount < 1 || inputs->fileCount > kCapturedFilesMax || inputs->byteCount > kCapturedBytesMax)
        return mismatch();
    return {};
}

// ---- the plan-source runs --------------------------------------------------------------------

PlanSourceOutcome judge_plan_source_reply(std::string_view output, HostRun run, std::string_view request_id,
                                          const json::Value& planning_evidence) {
    // The run decides the contract, the accepted reasons and the shape together, so a reply to one
    // kind of run is not accepted for the other. Only a materialize run may answer that it
    // requires captured inputs.
    const bool materialize = run == HostRun::PlanSourceMaterialize;
    constexpr std::array<std::string_view, 1> plan_source_reasons = {kPlanSourceUnavailable};
    constexpr std::array<std::string_view, 2> materialize_reasons = {kPlanSourceUnavailable,
                                                                     kPlanSourceRequiresCapturedInputs};
    std::span<const std::string_view> reasons = materialize ? std::span<const std::string_view>(materialize_reasons)
                                                            : std::span<const std::string_view>(plan_source_reasons);
    auto reply = accept_host_reply(output, host_run_spec(run).contract, request_id, reasons, plan_source_reply_shape(run));
    if (!reply) return LocalSystemMapError::ProtocolInvalid;
    // The whole reply is read before its status counts: a malformed member is no answer.
    const json::Value* snapshot_value = reply->object.find("snapshot");
    const json::Value* inputs_value = reply->object.find("capturedInputs");
    auto snapshot = read_optional_plan_source_snapshot(snapshot_value ? *snapshot_value : json::Value());
    auto inputs = read_optional_captured_plan_inputs(inputs_value ? *inputs_value : json::Value());
    if (!snapshot || !inputs) return LocalSystemMapError::ProtocolInvalid;
    // The reason has already been matched against this run's list, so one that is not
    // kPlanSourceRequiresCapturedInputs can only be kPlanSourceUnavailable.
    if (!reply->ready)
        return reply->reason == kPlanSourceRequiresCapturedInputs ? PlanSourceAnswer::RequiresCapturedInputs
                                                                  : PlanSourceAnswer::Unavailable;
    if (!*snapshot) return LocalSystemMapError::ProtocolInvalid;  // captured inputs alone are no source
    // The snapshot is verified before the inputs, because the inputs are compared with the
    // snapshot's delta hash and that hash has to be well formed first.
    if (auto verified = verify_plan_source_snapshot(planning_evidence, **snapshot); !verified) return verified.error();
    if (auto verified = verify_captured_inputs(**snapshot, *inputs); !verified) return verified.error();
    return VerifiedPlanSource{std::move(**snapshot), std::move(*inputs)};
}

// The request must carry the contract of the same run, and its requestId is the one the reply has
// to repeat, since judge_plan_source_reply checks both. A request that cannot be written is
// returned as an error before any host is started.
PlanSourceOutcome run_plan_source_request(const SidecarHostProgram& host, HostRun run,
                                          const AcceptedPlanHostRequest& request,
                                          const AcceptedPlanningEvidence& evidence, const HostRunOptions& options) {
    auto body = write_accepted_plan_host_request(request);
    if (!body) return body.error();
    auto output = run_sidecar_host_once(host, run, *body, options);
    if (!output)
        return output.error() == HostRunError::HostUnavailable ? LocalSystemMapError::HostUnavailable
                                                               : LocalSystemMapError::ProtocolInvalid;
    return judge_plan_source_reply(*output, run, request.requestId, evidence.planningEvidence);
}

PlanSourceOutcome run_plan_source_materialize_host(const SidecarHostProgram& host, const std::filesystem::path& repository,
                                                   const std::filesystem::path& destination,
                                                   const AcceptedPlanIdentity& identity,
                                                   const AcceptedPlanningEvidence& evidence,
                                                   const HostRunOptions& options) {
    // The contract comes from the same table row that the reply is judged by, so the two cannot
    // drift apart. The destination has to be set before the call below, which turns the request
    // into text.
    AcceptedPlanHostRequest request = accepted_plan_host_request(
        host_run_spec(HostRun::PlanSourceMaterialize).contract, repository, identity, evidence);
    request.destinationRepositoryPath = host_path_text(destination);
    return run_plan_source_request(host, HostRun::PlanSourceMaterialize, request, evidence, options);
}

// ---- session mode ----------------------------------------------------------------------------

namespace {

// reasoning_effort_word indexes this list with the enum value, so the words must follow the order
// of the ReasoningEffort enumerators.
constexpr std::array<std::string_view, 7> kEffortWords = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// Visitor with one overload for each kind of command; an alternative of SidecarHostCommand that no
// overload accepts stops the build at std::visit. The overloads write members only, into an object
// that write_sidecar_host_command opens before the visit and closes after it.
struct CommandWriter {
    json::Writer& w;

    void operator()(const OpenCommand& c) const {
        w.member("kind", "open")
            .member("sessionHandle", c.sessionHandle)
            .member("sessionMode", c.sessionMode)
            .member("repositoryPath", c.repositoryPath)
            .key("agent");
        write_agent(c.agent);
        w.key("modelProfile")
            .begin_object()
            .member("routeId", c.modelProfile.routeId)
            .member("reasoningClass", c.modelProfile.reasoningClass)
            .member("authClass", c.modelProfile.authClass)
            .member("apiKeyFallback", c.modelProfile.apiKeyFallback)
            .end_object();
        // The binding is turned into text by write_execution_binding and inserted as ready-made
        // JSON, so its field list lives in one place. An absent binding leaves the key out.
        if (c.executionBinding) {
            std::string binding;
            write_execution_binding(*c.executionBinding, binding);
            w.key("executionBinding").raw(binding);
        }
    }
    void operator()(const PromptCommand& c) const {
        w.member("kind", "prompt").member("sessionHandle", c.sessionHandle).member("promptId", c.promptId);
        // An unset cursor or effort is left out of the command and not sent as null.
        if (c.conversationCursor) w.member("conversationCursor", *c.conversationCursor);
        w.member("text", c.text);
        if (c.reasoningEffort) w.member("reasoningEffort", reasoning_effort_word(*c.reasoningEffort));
    }
    void operator()(const CancelCommand& c) const { w.member("kind", "cancel").member("sessionHandle", c.sessionHandle); }
    void operator()(const PermissionDecisionCommand& c) const {
        w.member("kind", "permission_decision")
            .member("sessionHandle", c.sessionHandle)
            .member("permissionRequestId", c.permissionRequestId)
            .member("optionId", c.optionId);
    }
    void operator()(const CloseCommand& c) const { w.member("kind", "close").member("sessionHandle", c.sessionHandle); }

    void write_agent(const SidecarHostAgent& a) const {
        w.begin_object()
            .member("entryId", a.entryId)
            .member("source", a.source)
            .member("displayName", a.displayName)
            .member("versionLabel", a.versionLabel)
            .member("executablePath", a.executablePath)
            .member("executableSha256", a.executableSha256)
            .key("arguments")
            .begin_array();
        for (const auto& argument : a.arguments) w.value(argument);
        w.end_array().key("environment").begin_object();
        // Sorted in a copy, since the command is const. Upper-case ASCII sorts first, so PATH
        // comes before lang, and entries with the same name keep the order they were given in.
        auto environment = a.environment;
        std::stable_sort(environment.begin(), environment.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });  // bytes, not locale
        for (const auto& [name, value] : environment) w.member(name, value);
        w.end_object().end_object();
    }
};

}  // namespace

std::string_view reasoning_effort_word(ReasoningEffort effort) { return kEffortWords[static_cast<std::size_t>(effort)]; }

void write_sidecar_host_command(json::Writer& w, const SidecarHostCommand& command) {
    w.begin_object();
    std::visit(CommandWriter{w}, command);
    w.end_object();
}

// The newline ends the message. JSON writes line breaks inside strings as escapes, so a prompt of
// several lines still travels as one line.
std::string sidecar_host_request_line(std::string_view request_id, const SidecarHostCommand& command) {
    json::Writer w;
    w.begin_object().member("protocolVersion", kSidecarProtocolVersion).member("requestId", request_id).key("command");
    write_sidecar_host_command(w, command);
    w.end_object();
    std::string line = std::move(w).take();
    line.push_back('\n');
    return line;
}

// Loops because write may take only part of the data: of 100 bytes, 60 may go at once and the
// other 40 on the next turn. After a false result the start of the line may already have been
// sent, so repeating the whole line on the same descriptor would garble the stream.
bool write_sidecar_host_line(int fd, std::string_view line) {
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN comes from a non-blocking descriptor with no room; a blocking one waits inside
        // write and does not reach this limit. The second allowed is for each wait, so a host that
        // reads slowly but steadily is not cut off.
        if (n < 0 && errno == EAGAIN) {
            // A host that reads nothing must not hold us: one bounded wait for room.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1'000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Asks the host to close, then looks for either sign that it has: a session status other than
// Running, or an exited child. The result of the write is ignored because the polling decides the
// outcome, even when the line could not be sent. False means that no sign was seen within the
// polls, not that the host refused.
bool SidecarHostSession::close() {
    if (child_.stdin_w) (void)write_sidecar_host_line(child_.stdin_w.get(), sidecar_host_request_line("request_close", CloseCommand{handle_}));
    bool confirmed = false;
    for (int poll = 0; poll < kClosePolls && !confirmed; ++poll) {
        if (status_) {
            // When lock() yields nothing, the child's exit can still confirm the close. cell ends
            // with this if statement, so it is gone before the yield below.
            if (auto cell = status_->lock(); cell && **cell != HostSessionStatus::Running) {
                confirmed = true;
                break;
            }
        }
        if (child_.exited()) {
            confirmed = true;
            break;
        }
        std::this_thread::yield();
    }
    // Not killed: the child is reaped whenever it exits.
    child_.let_run();
    return confirmed;
}

}  // namespace local_execution
