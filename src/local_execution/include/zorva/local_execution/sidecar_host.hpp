#pragma once
// The sidecar host: a separate executable we start as a child and talk to in JSON over its
// standard streams.
//
// One-shot runs (the repository view, the system map, the plan source, the plan-source
// materialisation, the provider catalog): one flag, one compact request and a line feed in,
// the whole standard output read as one reply, the child's group then killed and reaped.
//
//   auto host = TRY(local_execution::sidecar_host_program(*state.executableRegistry));
//   auto bytes = local_execution::run_sidecar_host_once(host, HostRun::SystemMap, request_text);
//   auto reply = local_execution::accept_host_reply(*bytes, contract, request_id, reasons, shape);
//
// Every run has a deadline (a hung host must not hold a thread, or the preparation lock,
// for ever); request and reply are pumped together, so a host that answers early cannot
// deadlock us; standard error goes to the null device.
//
// Session mode keeps one host child and sends it JSON lines; all we ever send ourselves is
// the close line of close_agent_host_session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorva/base/guarded.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/broker/services.hpp"
#include "zorva/local_execution/accepted_plan_request.hpp"
#include "zorva/local_execution/records.hpp"

namespace local_execution {

// ---- the host program ------------------------------------------------------------------------

// The executable to run: its registered path and the sealed copy its digest was computed
// from, which is what runs.
using SidecarHostProgram = broker::PinnedProgram;
// The built-in sidecar host entry, hashed and compared with its pin. Errors are the
// registry's identifiers ("registry_entry_not_registered", "registry_entry_unreadable",
// "registry_hash_pin_mismatch"). The sealed copy of a file that matched is kept with the
// file's metadata (device, inode, mode, owner, size, write and change times), once that
// metadata lies two seconds in the past: while the file has exactly that metadata, a later
// call gives the same copy without hashing again. Anything else about the file hashes it.
[[nodiscard]] base::Result<SidecarHostProgram, std::string> sidecar_host_program(
    const broker::ExecutableRegistry& registry);
// The same checks for a re-check after a run, which starts nothing: the file compared with
// the kept metadata, or else hashed again and compared with its pin, no copy of its bytes
// kept. The registered path.
[[nodiscard]] base::Result<std::filesystem::path, std::string> verify_sidecar_host_program(
    const broker::ExecutableRegistry& registry);
// Drops the kept copy (for tests).
void forget_kept_sidecar_host();

// ---- one-shot runs ---------------------------------------------------------------------------

enum class HostRun : uint8_t { RepositoryView, SystemMap, PlanSource, PlanSourceMaterialize, ProviderCatalog };

inline constexpr std::chrono::milliseconds kHostRunDeadline{120'000};
// The materialisation writes a whole plan source into a worktree.
inline constexpr std::chrono::milliseconds kMaterializeDeadline{600'000};

struct HostRunSpec {
    std::string_view flag;
    std::string_view contract;
    std::size_t requestLimit;  // the encoded request, without its line feed
    std::size_t outputCap;     // the whole standard output
    std::chrono::milliseconds deadline;
};
[[nodiscard]] const HostRunSpec& host_run_spec(HostRun run);

enum class HostRunError : uint8_t { HostUnavailable, ProtocolInvalid };

struct HostRunOptions {
    std::vector<std::pair<std::string, std::string>> environment;  // added to ours
    std::optional<std::chrono::milliseconds> deadline;             // default: the run's
};

// One run. The request must be compact UTF-8 JSON (no line feed inside) within the run's
// limit, else protocol invalid and nothing starts. A start failure, a failed write of the
// request or its line feed (the host exited unread), or the deadline: host unavailable.
// More output than the run's cap: protocol invalid. The exit status is never looked at. The
// child's group is killed and the child reaped before this returns, on every path.
[[nodiscard]] base::Result<std::string, HostRunError> run_sidecar_host_once(const SidecarHostProgram& host,
                                                                          HostRun run,
                                                                          std::string_view request,
                                                                          const HostRunOptions& options = {});

// How a run's reply is read: all its members in declared order (the envelope's three first,
// `reason` among them), those that make up the payload, and those that must be null when
// the status is "unavailable".
struct HostReplyShape {
    std::span<const std::string_view> members;
    std::span<const std::string_view> payload;
    std::span<const std::string_view> nullWhenUnavailable;
};

struct AcceptedHostReply {
    bool ready = false;
    std::string reason;        // unavailable only
    base::json::Value object;  // the reply as an object (an array form is turned into one)
};

// The whole output as one reply of SHAPE (white space around it only; no repeated or
// unlisted member); the envelope echoes the request; "ready" has no reason and a payload,
// "unavailable" one of REASONS and no payload. Anything else is protocol invalid.
[[nodiscard]] base::Result<AcceptedHostReply, HostRunError> accept_host_reply(
    std::string_view output, std::string_view contract, std::string_view request_id,
    std::span<const std::string_view> reasons, const HostReplyShape& shape);

// ---- plan-source replies ---------------------------------------------------------------------

// The readers check the JSON shape only (strict: unknown and repeated members refused,
// optional members missing or null); the value forms are verify_plan_source_snapshot's and
// verify_captured_inputs'.
struct PlanSourceSnapshotV1 {
    uint32_t schemaVersion = 0;
    std::string repositorySnapshotId;
    std::string repositoryIdentityHash;
    std::string baselineCommitHash;
    std::string baselineTreeHash;
    std::optional<std::string> worktreeDeltaHash;
    std::optional<std::string> submoduleStateHash;
    std::string captureReleaseId;
    bool operator==(const PlanSourceSnapshotV1&) const = default;
};
struct CapturedPlanInputsV1 {
    std::string digest;
    uint32_t fileCount = 0;
    uint64_t byteCount = 0;
    bool operator==(const CapturedPlanInputsV1&) const = default;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, PlanSourceSnapshotV1& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, CapturedPlanInputsV1& out);
// null gives none; anything else is read as the record.
[[nodiscard]] base::Result<std::optional<PlanSourceSnapshotV1>, std::string> read_optional_plan_source_snapshot(
    const base::json::Value& v);
[[nodiscard]] base::Result<std::optional<CapturedPlanInputsV1>, std::string> read_optional_captured_plan_inputs(
    const base::json::Value& v);

// The reply shape of both plan-source runs: exactly contractVersion, requestId, status,
// snapshot, capturedInputs, reason.
[[nodiscard]] const HostReplyShape& plan_source_reply_shape(HostRun run);

inline constexpr std::string_view kPlanSourceUnavailable = "local_plan_source_unavailable";
inline constexpr std::string_view kPlanSourceRequiresCapturedInputs = "local_plan_source_requires_captured_inputs";

// 40 or 64 lowercase hex digits (a SHA-1 or a SHA-256 repository's object id).
[[nodiscard]] bool is_git_object_id(std::string_view text);
// PREFIX and exactly 64 lowercase hex digits.
[[nodiscard]] bool has_prefixed_sha256(std::string_view text, std::string_view prefix);

// The snapshot against the planning evidence it was asked for: the evidence's world id
// must be a string (else evidence invalid); the snapshot's id equals it, or differs from it
// on a knowledge basis (schemaVersion the integer 3, basis "knowledge"); then its schema
// and the form of every member (else authority mismatch).
[[nodiscard]] base::Result<void, LocalSystemMapError> verify_plan_source_snapshot(
    const base::json::Value& planning_evidence, const PlanSourceSnapshotV1& snapshot);
// Captured inputs come only with a worktree delta whose digest they carry ("sha256_" read
// as "sha256:"), 1 to 4,096 files and at most 64 MiB (else authority mismatch).
[[nodiscard]] base::Result<void, LocalSystemMapError> verify_captured_inputs(
    const PlanSourceSnapshotV1& snapshot, const std::optional<CapturedPlanInputsV1>& inputs);

struct VerifiedPlanSource {
    PlanSourceSnapshotV1 snapshot;
    std::optional<CapturedPlanInputsV1> capturedInputs;
};
// The host's own answers: it has no plan source for the plan, or (materialisation only) it
// needs the captured inputs first.
enum class PlanSourceAnswer : uint8_t { Unavailable, RequiresCapturedInputs };
using PlanSourceOutcome = std::variant<VerifiedPlanSource, PlanSourceAnswer, LocalSystemMapError>;

// The host's whole output as RUN's reply to the request REQUEST_ID about PLANNING_EVIDENCE:
// read (any reading error is protocol invalid), its envelope and status judged, then
// verify_plan_source_snapshot and verify_captured_inputs.
[[nodiscard]] PlanSourceOutcome judge_plan_source_reply(std::string_view output, HostRun run,
                                                        std::string_view request_id,
                                                        const base::json::Value& planning_evidence);

// Both plan-source runs: RUN (PlanSource or PlanSourceMaterialize) with REQUEST, written by
// write_accepted_plan_host_request, through the one-shot runner (its deadline: 120 s, and
// 600 s for the materialisation), the reply read and checked against the request and EVIDENCE.
[[nodiscard]] PlanSourceOutcome run_plan_source_request(const SidecarHostProgram& host, HostRun run,
                                                        const AcceptedPlanHostRequest& request,
                                                        const AcceptedPlanningEvidence& evidence,
                                                        const HostRunOptions& options = {});

// The materialisation: the accepted source of REPOSITORY written into DESTINATION.
[[nodiscard]] PlanSourceOutcome run_plan_source_materialize_host(const SidecarHostProgram& host,
                                                                 const std::filesystem::path& repository,
                                                                 const std::filesystem::path& destination,
                                                                 const AcceptedPlanIdentity& identity,
                                                                 const AcceptedPlanningEvidence& evidence,
                                                                 const HostRunOptions& options = {});

// ---- session mode ----------------------------------------------------------------------------

inline constexpr std::string_view kSidecarProtocolVersion = "zorva-sidecar-host.v1";

enum class ReasoningEffort : uint8_t { None, Minimal, Low, Medium, High, XHigh, Max };
[[nodiscard]] std::string_view reasoning_effort_word(ReasoningEffort effort);

struct SidecarHostAgent {
    std::string entryId, source, displayName, versionLabel, executablePath, executableSha256;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // written in byte order of names
};
struct SidecarHostModelProfile {
    std::string routeId, reasoningClass, authClass, apiKeyFallback;
};

struct OpenCommand {
    std::string sessionHandle, sessionMode, repositoryPath;
    SidecarHostAgent agent;
    SidecarHostModelProfile modelProfile;
    std::optional<ExecutionBinding> executionBinding;
};
struct PromptCommand {
    std::string sessionHandle, promptId;
    std::optional<uint64_t> conversationCursor;
    std::string text;
    std::optional<ReasoningEffort> reasoningEffort;
};
struct CancelCommand {
    std::string sessionHandle;
};
struct PermissionDecisionCommand {
    std::string sessionHandle, permissionRequestId;
    std::optional<std::string> optionId;  // null when no option was chosen; always written
};
struct CloseCommand {
    std::string sessionHandle;
};
using SidecarHostCommand = std::variant<OpenCommand, PromptCommand, CancelCommand, PermissionDecisionCommand, CloseCommand>;

void write_sidecar_host_command(base::json::Writer& w, const SidecarHostCommand& command);
// One request line: {"protocolVersion":…,"requestId":…,"command":{…}} and a line feed.
[[nodiscard]] std::string sidecar_host_request_line(std::string_view request_id, const SidecarHostCommand& command);
// Writes the whole line to FD (a non-blocking pipe end is waited on); false on an error.
[[nodiscard]] bool write_sidecar_host_line(int fd, std::string_view line);

// What a reader of the host's output reports through the session's status cell.
enum class HostSessionStatus : uint8_t { Running, Ended };
using HostSessionStatusCell = base::Guarded<HostSessionStatus>;

inline constexpr int kClosePolls = 20'000;

// A live agent-host session: the child, our end of its standard input, its handle and the
// status cell. close() sends the close line and polls (status cell, then the child's exit)
// at most kClosePolls times, yielding between polls; the child is not killed, and is reaped
// in the background when it exits.
class SidecarHostSession final : public broker::AgentHostSession {
public:
    SidecarHostSession(base::RunningChild child, std::string session_handle,
                       std::shared_ptr<HostSessionStatusCell> status)
        : child_(std::move(child)), handle_(std::move(session_handle)), status_(std::move(status)) {}
    ~SidecarHostSession() override { child_.let_run(); }
    bool close() override;
    int pid() const { return child_.pid(); }

private:
    base::RunningChild child_;
    std::string handle_;
    std::shared_ptr<HostSessionStatusCell> status_;
};

}  // namespace local_execution
