// The accepted plan's modes: its system map, its plan source (the snapshot it was planned
// against) and the materialisation of that source into a plan worktree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "map.hpp"
#include "modes.hpp"
#include "records.hpp"
#include "snapshot.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kRequiresCapturedInputs = "local_plan_source_requires_captured_inputs";
// The program reads at most this many bytes of the map's reply, its line feed included.
constexpr std::size_t kMapReplyCap = 2'097'152;

const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
    const json::Value* v = object ? member(*object, key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

bool is_knowledge_basis(const json::Value& evidence) {
    const json::Value* version = member(evidence, "schemaVersion");
    const json::Value* basis = member(evidence, "basis");
    return version && version->is_integer() && version->as_u64() == 3u && basis && basis->is_string() && basis->as_string() == "knowledge";
}

SnapshotRecord snapshot_record(const Snapshot& s) {
    return SnapshotRecord{1,
                          s.id,
                          s.identityHash,
                          s.commit,
                          s.tree,
                          s.deltaHash.value_or(""),
                          s.submoduleHash.value_or(""),
                          s.releaseId};
}

std::optional<CapturedRecord> captured_inputs(const Snapshot& s) {
    if (!s.deltaHash) return std::nullopt;
    return CapturedRecord{"sha256:" + s.deltaHash->substr(7), static_cast<uint32_t>(s.delta.size()), s.deltaBytes};
}

// Writes the delta into the destination: regular files with their executable bit, and
// deletions; every folder created or entered beneath the destination following no link.
bool write_delta(const Repository& destination, const Snapshot& snapshot) {
    for (const DeltaEntry& entry : snapshot.delta) {
        if (!is_safe_path(entry.path)) return false;
        std::size_t slash = entry.path.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
        std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        bool deleted = entry.mode == "deleted";
        auto fd = open_folder_beneath(destination.fd.get(), folder, !deleted);
        if (!fd) {
            if (deleted) continue;  // nothing there to delete (or nothing we may reach)
            return false;
        }
        // A link or file standing at the name is removed, never written through.
        if (::unlinkat(fd->get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
        if (deleted) continue;
        mode_t mode = entry.mode == "100755" ? 0755 : 0644;
        base::UniqueFd file(
            ::openat(fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file || !write_all(file.get(), entry.content) || ::fchmod(file.get(), mode) != 0) return false;
    }
    return true;
}

}  // namespace

std::string answer_planning(Mode mode, const json::Value& v) {
    const json::Value* id = v.find("requestId");
    std::string request_id = id && id->is_string() ? id->as_string() : std::string();
    auto unavailable = [&](std::string_view reason = {}) {
        return unavailable_reply(mode, request_id, reason.empty() ? mode_spec(mode).unavailable : reason);
    };
    auto request = json::decode<PlanningRequest>(v);
    if (!request || request->destinationRepositoryPath.has_value() != (mode == Mode::Materialize)) return unavailable();
    const json::Value* world = member(request->planningEvidence, "world");
    auto repo = open_repository(request->repositoryPath);
    if (!repo) return unavailable();

    if (mode == Mode::SystemMap) {
        auto model = text_member(world, "repositoryWorldModelId");
        if (!model) return unavailable();
        json::Writer w;
        w.begin_object().key("selection").begin_object();
        w.member("accountId", request->accountId)
            .member("repositoryId", request->repositoryHandleId)
            .member("workspaceBindingId", request->planWorkspaceId)
            .member("repositoryWorldModelId", *model)
            .member("view", "accepted")
            .end_object();
        // The reply's bytes but its projection's; the projection is carried escaped once more.
        const std::size_t envelope =
            json::to_json(ProjectionReply{request->contractVersion, request->requestId, "ready", "{}", std::nullopt})
                .size() -
            2;
        // Room for the map's members once the selection, the closing brace and the line feed are counted.
        const std::size_t used = envelope + escaped_size(w.text()) + 2;
        if (!write_repository_map(w, *repo, kMapReplyCap > used ? kMapReplyCap - used : 0)) return unavailable();
        w.end_object();
        std::string projection = std::move(w).take();
        if (projection.find(repo->rootText) != std::string::npos) return unavailable();
        // Nor one the program would not read whole.
        if (envelope + escaped_size(projection) + 1 > kMapReplyCap) return unavailable();
        return json::to_json(
            ProjectionReply{request->contractVersion, request->requestId, "ready", std::move(projection), std::nullopt});
    }

    auto world_id = text_member(world, "repositorySnapshotId");
    if (!world_id) return unavailable();
    bool knowledge = is_knowledge_basis(request->planningEvidence);
    auto snapshot = take_snapshot(*repo);
    if (!snapshot) return unavailable();
    bool matches = knowledge ? snapshot->id != *world_id : snapshot->id == *world_id;
    if (!matches) {
        // The same commit and tree as the plan's world, with other changes beside them: the
        // plan's own inputs would have to be captured to materialise it.
        bool same_baseline = text_member(world, "baselineCommitHash") == snapshot->commit &&
                             text_member(world, "baselineTreeHash") == snapshot->tree;
        if (mode == Mode::Materialize && !knowledge && same_baseline) return unavailable(kRequiresCapturedInputs);
        return unavailable();
    }
    if (!snapshot->withinCaptureLimits) return unavailable();

    if (mode == Mode::Materialize) {
        auto destination = open_repository(*request->destinationRepositoryPath);
        if (!destination) return unavailable();
        auto head = git_run(*destination, {"rev-parse", "--verify", "HEAD^{commit}"}, 4096);
        if (!head || head->exit_code != 0 || head->out.substr(0, head->out.find('\n')) != snapshot->commit)
            return unavailable();
        for (const DeltaEntry& entry : snapshot->delta)
            if (entry.mode == "120000") return unavailable();  // regular files and deletions only
        if (!write_delta(*destination, *snapshot)) return unavailable();
    }
    return json::to_json(PlanSourceReply{request->contractVersion, request->requestId, "ready",
                                         snapshot_record(*snapshot), captured_inputs(*snapshot), std::nullopt});
}

}  // namespace sidecar
