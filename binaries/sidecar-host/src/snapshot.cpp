#include "snapshot.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "digest.hpp"
#include "zorva/git/queries.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kDeltaTag = "zorva-sidecar-host.worktree-delta.v1";
constexpr std::string_view kSubmoduleTag = "zorva-sidecar-host.submodules.v1";
constexpr std::string_view kIdentityTag = "zorva-sidecar-host.identity.v1";
constexpr std::string_view kSnapshotTag = "zorva-sidecar-host.snapshot.v1";
constexpr std::string_view kCaptureFormat = "zorva-sidecar-host.capture.v1";

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The path of a status record: after its fixed number of fields.
std::string_view record_path(std::string_view record, int fields) {
    std::size_t at = 0;
    for (int i = 0; i < fields; ++i) {
        at = record.find(' ', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    return record.substr(at);
}

// The n-th space-separated field of a record.
std::string_view field(std::string_view record, int n) {
    std::string_view rest = record_path(record, n);
    return rest.substr(0, rest.find(' '));
}

// Paths that differ from HEAD, each with whether HEAD holds it.
Checked<std::map<std::string, bool>> changed_paths(const Repository& repo) {
    std::string status = TRY(git_output(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all",
                                                "--no-renames", "--ignore-submodules=all"}));
    std::map<std::string, bool> changed;
    for (std::string_view record : git::split_nul_pieces(status)) {
        if (record.size() < 2) continue;
        std::string_view path;
        bool in_head = false;
        switch (record.front()) {
            case '1':
                path = record_path(record, 8);
                in_head = field(record, 3) != "000000";
                break;
            case 'u':
                path = record_path(record, 10);
                in_head = true;
                break;
            case '?': path = record.substr(2); break;
            default: continue;
        }
        if (!is_safe_path(path)) return base::fail(Refusal::UnsafePath);
        auto [it, fresh] = changed.emplace(std::string(path), in_head);
        if (!fresh) it->second = it->second || in_head;
    }
    return changed;
}

std::string prefixed(std::string_view prefix, const base::Sha256Digest& digest) {
    return std::string(prefix) + digest_hex(digest);
}

}  // namespace

std::string capture_release_id() { return prefixed("worldrel_sha256_", sha256(kCaptureFormat)); }

Checked<Snapshot> take_snapshot(const Repository& repo, Keep keep) {
    Snapshot snapshot;
    auto heads = git_run(repo, {"rev-parse", "HEAD^{commit}", "HEAD^{tree}", "--"}, 4096);
    if (!heads || heads->exit_code != 0) return base::fail(Refusal::NotBootstrapped);
    std::vector<std::string> ids = lines(heads->out);
    if (!ids.empty() && ids.back() == "--") ids.pop_back();  // rev-parse repeats the separator
    if (ids.size() != 2 || !git::is_git_object_id(ids[0]) || !git::is_git_object_id(ids[1]))
        return base::fail(Refusal::CaptureFailed);
    snapshot.commit = ids[0];
    snapshot.tree = ids[1];
    // What HEAD holds is read beside the worktree's changes: in a large repository each of
    // the walks takes a good part of the time.
    auto head_tree = git_output_beside(repo, {"ls-tree", "-r", "-z", "--full-tree", snapshot.commit});
    auto root_commits = git_output_beside(repo, {"rev-list", "--max-parents=0", snapshot.commit});

    // The worktree's own bytes of every changed path, read beneath the root and digested as
    // they arrive. The limits of a capture are checked as the delta grows: once it passes
    // them it can be no source, so nothing more is kept and what was is let go. Memory
    // stays within the limits whatever the worktree holds.
    bool keeping = keep == Keep::Contents, let_go_of_any = false;
    auto let_go = [&] {
        keeping = false;
        let_go_of_any = true;
        for (DeltaEntry& entry : snapshot.delta) std::string().swap(entry.content);
    };
    Sha256Stream file_digest;
    for (const auto& [path, in_head] : TRY(changed_paths(repo))) {
        if (is_private_path(path)) continue;  // never captured, never copied
        Entry entry = TRY(look_beneath(repo, path));
        DeltaEntry delta{path, "", "", ""};
        uint64_t bytes = 0;
        switch (entry.kind) {
            case Entry::Kind::Missing:
            case Entry::Kind::Directory:  // a folder where HEAD has a file: its files are listed apart
                if (!in_head) continue;
                delta.mode = "deleted";
                break;
            case Entry::Kind::File: {
                auto room = [&](uint64_t more) { return snapshot.deltaBytes + more <= kCapturedBytesMax; };
                StreamedFile file = TRY(stream_beneath(
                    repo, path,
                    [&](std::string_view chunk) {
                        file_digest.update(chunk);
                        if (!keeping) return;
                        if (!room(delta.content.size() + chunk.size())) {
                            let_go();
                            std::string().swap(delta.content);
                            return;
                        }
                        delta.content.append(chunk);
                    },
                    [&](uint64_t size) {
                        if (keeping && !room(size)) let_go();
                        if (keeping) delta.content.reserve(static_cast<std::size_t>(size));
                    }));
                delta.mode = file.executable ? "100755" : "100644";
                delta.digest = digest_hex(file_digest.finish());
                bytes = file.size;
                break;
            }
            case Entry::Kind::InnerLink:
                delta.mode = "120000";
                delta.digest = digest_hex(sha256(entry.linkTarget));
                if (keeping) delta.content = entry.linkTarget;
                bytes = entry.linkTarget.size();
                break;
            case Entry::Kind::OuterLink:
            case Entry::Kind::Special: return base::fail(Refusal::UnsafeFileType);
        }
        snapshot.deltaBytes += bytes;
        snapshot.delta.push_back(std::move(delta));
        snapshot.withinCaptureLimits =
            snapshot.delta.size() <= kCapturedFilesMax && snapshot.deltaBytes <= kCapturedBytesMax;
        if (keeping && !snapshot.withinCaptureLimits) let_go();
    }
    // A file that shrank after its size was seen may bring the delta back within the limits
    // after its bytes were let go: what is not kept cannot be a source.
    if (keep == Keep::Contents && let_go_of_any) snapshot.withinCaptureLimits = false;
    if (!snapshot.delta.empty()) {
        FramedSha256 hash(kDeltaTag);
        for (const DeltaEntry& entry : snapshot.delta) hash.add(entry.path).add(entry.mode).add(entry.digest);
        snapshot.deltaHash = prefixed("sha256_", hash.finish());
    }

    // Gitlinks of HEAD.
    std::string tree = TRY(head_tree.get());
    FramedSha256 submodules(kSubmoduleTag);
    bool any_submodule = false;
    for (std::string_view item : git::split_nul_pieces(tree)) {
        if (!item.starts_with("160000 ")) continue;
        std::size_t tab = item.find('\t');
        if (tab == std::string_view::npos) return base::fail(Refusal::CaptureFailed);
        submodules.add(item.substr(tab + 1)).add(field(item.substr(0, tab), 2));
        any_submodule = true;
    }
    if (any_submodule) snapshot.submoduleHash = prefixed("sha256_", submodules.finish());

    // The repository's identity: its root commits, never where it lies.
    std::vector<std::string> roots = lines(TRY(root_commits.get()));
    std::sort(roots.begin(), roots.end());
    FramedSha256 identity(kIdentityTag);
    for (const std::string& root : roots) identity.add(root);
    snapshot.identityHash = prefixed("sha256_", identity.finish());

    FramedSha256 id(kSnapshotTag);
    id.add(snapshot.commit)
        .add(snapshot.tree)
        .add(snapshot.deltaHash.value_or(""))
        .add(snapshot.submoduleHash.value_or(""))
        .add(snapshot.identityHash);
    snapshot.id = prefixed("repo_sha256_", id.finish());
    snapshot.releaseId = capture_release_id();
    return snapshot;
}

}  // namespace sidecar
