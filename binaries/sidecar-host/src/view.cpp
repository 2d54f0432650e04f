// The repository view: overview, file tree, file content, diff and the live system map of
// one worktree, each a projection (JSON text) inside the reply.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "map.hpp"
#include "modes.hpp"
#include "records.hpp"
#include "snapshot.hpp"
#include "zorva/base/text.hpp"

namespace sidecar {

namespace {

using Operation = ViewOperation;
constexpr auto kKindOnly = json::record<Operation>("struct Overview", json::field("kind", &Operation::kind)).with(kStrict);
constexpr auto kFileTree = json::record<Operation>("struct FileTree", json::field("kind", &Operation::kind),
                                                   json::field("rootHandle", &Operation::rootHandle),
                                                   json::field("limit", &Operation::limit))
                               .with(kStrict);
constexpr auto kFileLines = json::record<Operation>("struct FileLines", json::field("kind", &Operation::kind),
                                                    json::field("filePathHandle", &Operation::filePathHandle),
                                                    json::field("cursor", &Operation::cursor),
                                                    json::field("limit", &Operation::limit))
                                .with(kStrict);

constexpr uint64_t kLimitMax = 100;
constexpr uint64_t kCursorMax = 10'000'000;
// The program reads at most this many bytes of a reply, its line feed included.
constexpr std::size_t kReplyCap = 4'194'304;

bool is_handle(std::string_view text, char kind) {
    if (text.size() != 42 || text[0] != kind || text[1] != ':') return false;
    return std::all_of(text.begin() + 2, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Operation> read_operation(const json::Value& v) {
    const json::Value* kind = v.is_object() ? v.find("kind") : nullptr;
    if (!kind || !kind->is_string()) return std::nullopt;
    Operation op;
    const std::string& k = kind->as_string();
    if (k == "overview" || k == "system_map") {
        if (!json::read_as<kKindOnly>(v, op)) return std::nullopt;
    } else if (k == "file_tree") {
        if (!json::read_as<kFileTree>(v, op)) return std::nullopt;
        if (op.limit < 1 || op.limit > kLimitMax || (op.rootHandle && !is_handle(*op.rootHandle, 'd')))
            return std::nullopt;
    } else if (k == "file_content" || k == "diff") {
        if (!json::read_as<kFileLines>(v, op)) return std::nullopt;
        if (op.limit < 1 || op.limit > kLimitMax || op.cursor > kCursorMax || !is_handle(op.filePathHandle, 'f'))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return op;
}

std::string_view view_reason(Refusal refusal) {
    switch (refusal) {
        case Refusal::Unavailable: return "local_repository_view_unavailable";
        case Refusal::NotBootstrapped: return "local_repository_view_capture_repository_not_bootstrapped";
        case Refusal::RootMismatch: return "local_repository_view_capture_worktree_root_mismatch";
        case Refusal::UnsafeFileType: return "local_repository_view_capture_unsafe_file_type";
        case Refusal::UnsafePath: return "local_repository_view_capture_unsafe_path";
        case Refusal::EntryCountExceeded: return "local_repository_view_capture_entry_count_exceeded";
        case Refusal::FileSizeExceeded: return "local_repository_view_capture_file_size_exceeded";
        case Refusal::ExcludedPrivatePath: return "local_repository_view_capture_excluded_private_path";
        case Refusal::CaptureFailed: return "local_repository_view_capture_failed";
    }
    return "local_repository_view_unavailable";
}

struct View {
    const Repository& repo;
    const ViewRequest& request;
    const Operation& op;
    std::size_t envelope;  // the reply's bytes but those of its projection text

    // The bytes the reply takes, its line feed included, with PROJECTION in it: the
    // projection is carried as a JSON string, so its text is escaped once more.
    std::size_t reply_size(std::string_view projection) const { return envelope + escaped_size(projection) + 1; }

    void begin(json::Writer& w) const {
        w.begin_object().member("repositoryHandle", request.repositoryHandleId).member("kind", op.kind);
    }

    Checked<std::string> overview() const {
        // The listing walks the worktree as the snapshot's status does: both at once.
        auto listed = list_paths_beside(repo);
        auto snapshot = take_snapshot(repo, Keep::Digests);
        Listing listing = TRY(listed.get());
        if (!snapshot && snapshot.error() != Refusal::NotBootstrapped) return base::fail(snapshot.error());
        std::optional<std::string> branch;
        if (auto ran = git_run(repo, {"symbolic-ref", "-q", "--short", "HEAD"}, 4096); ran && ran->exit_code == 0) {
            std::string name = ran->out.substr(0, ran->out.find('\n'));
            branch = redact(base::utf8_lossy(name), repo.rootText);
        }
        // The files the view shows: private ones are never listed, so never counted.
        auto shown = [](const std::vector<std::string_view>& paths) {
            return static_cast<uint64_t>(std::count_if(paths.begin(), paths.end(),
                                                       [](std::string_view path) { return !is_private_path(path); }));
        };
        const uint64_t tracked = shown(listing.tracked);
        json::Writer w;
        begin(w);
        w.member("branch", branch)
            .member("head", snapshot ? std::optional<std::string>(snapshot->commit) : std::nullopt)
            .member("trackedFiles", tracked)
            .member("untrackedFiles", shown(listing.paths) - tracked)
            .member("changedFiles", static_cast<uint64_t>(snapshot ? snapshot->delta.size() : 0))
            .member("snapshotId", snapshot ? std::optional<std::string>(snapshot->id) : std::nullopt)
            .end_object();
        return std::move(w).take();
    }

    // The folder a "d:" handle names: the one listed folder whose handle it is.
    static std::optional<std::string> find_folder(const Listing& listing, std::string_view handle) {
        std::unordered_set<std::string_view> seen;
        for (std::string_view path : listing.paths)
            for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
                std::string_view folder(path.data(), slash);
                if (seen.insert(folder).second && path_handle('d', folder) == handle) return std::string(folder);
            }
        return std::nullopt;
    }

    // The folder's children come from the index and from the folder itself: git walks
    // nothing else of the worktree for it.
    Checked<std::string> file_tree() const {
        std::string root;
        std::shared_ptr<const void> held;  // the listing the children point into
        Listing listing;
        std::vector<Child> children;  // (name, is a folder)
        std::vector<std::size_t> hashes;
        bool ordered = false;
        if (op.rootHandle) {
            listing = TRY(list_paths(repo, Walk::TrackedOnly));
            auto folder = find_folder(listing, *op.rootHandle);
            if (!folder) folder = find_folder(TRY(list_paths(repo)), *op.rootHandle);  // an untracked one
            if (!folder) return base::fail(Refusal::Unavailable);
            root = *folder;
            children = listed_children(listing, root + "/", hashes);
        } else {
            TrackedTop top = TRY(tracked_top(repo));
            held = std::move(top.bytes);
            children = std::move(top.children);
            hashes = std::move(top.hashes);
            ordered = top.ordered;
        }
        std::string prefix = root.empty() ? std::string() : root + "/";
        // Names come out of the sorted listing nearly sorted ("a.txt" sorts before "a/b"):
        // sorted again only when they are not, each name kept once.
        if (!ordered) {
            if (!std::is_sorted(children.begin(), children.end())) {
                std::sort(children.begin(), children.end());
                hashes.clear();
            }
            std::size_t kept = 0;
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (kept > 0 && children[kept - 1].first == children[i].first)
                    children[kept - 1].second |= children[i].second;
                else
                    children[kept++] = children[i];
            }
            if (kept != children.size()) hashes.clear();
            children.resize(kept);
        }
        auto untracked = TRY(untracked_names(repo, root, children, hashes));
        const auto known = static_cast<std::ptrdiff_t>(children.size());
        for (const auto& [name, folder] : untracked)
            if (folder || !is_private_path(name)) children.emplace_back(name, folder);
        if (children.size() > static_cast<std::size_t>(known)) {
            std::sort(children.begin() + known, children.end());
            std::inplace_merge(children.begin(), children.begin() + known, children.end());
        }
        json::Writer w;
        begin(w);
        w.member("rootHandle", op.rootHandle).member("path", root).key("entries").begin_array();
        uint64_t shown = 0;
        for (const auto& [name, folder] : children) {
            if (shown == op.limit) break;
            ++shown;
            std::string path = prefix + std::string(name);
            Entry entry = TRY(look_beneath(repo, path));
            std::string_view type = "file";
            switch (entry.kind) {
                case Entry::Kind::Missing: type = "missing"; break;
                case Entry::Kind::File: type = "file"; break;
                case Entry::Kind::Directory: type = folder ? "directory" : "submodule"; break;
                case Entry::Kind::InnerLink: type = "symlink"; break;
                case Entry::Kind::OuterLink:
                case Entry::Kind::Special: return base::fail(Refusal::UnsafeFileType);
            }
            w.begin_object()
                .member("handle", path_handle(folder ? 'd' : 'f', path))
                .member("name", name)
                .member("path", path)
                .member("type", type)
                .end_object();
        }
        w.end_array()
            .member("totalEntries", static_cast<uint64_t>(children.size()))
            .member("truncated", children.size() > shown)
            .end_object();
        return std::move(w).take();
    }

    // The listed file an "f:" handle names.
    Checked<std::string> find_file(const Listing& listing) const {
        for (std::string_view path : listing.paths)
            if (path_handle('f', path) == op.filePathHandle) {
                if (is_private_path(path)) return base::fail(Refusal::ExcludedPrivatePath);
                return std::string(path);
            }
        return base::fail(Refusal::Unavailable);
    }

    // The bytes at PATH: a regular file's content or an inner link's target.
    Checked<std::string> worktree_bytes(const std::string& path) const {
        Entry entry = TRY(look_beneath(repo, path));
        switch (entry.kind) {
            case Entry::Kind::File: return TRY(read_beneath(repo, path, kViewedFileLimit)).bytes;
            case Entry::Kind::InnerLink: return entry.linkTarget;
            case Entry::Kind::Missing: return std::string();
            case Entry::Kind::Directory: return base::fail(Refusal::Unavailable);
            default: return base::fail(Refusal::UnsafeFileType);
        }
    }

    static std::vector<std::string_view> split_lines(std::string_view text) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The projection of a window of lines: handle, path, binary (when given), totalLines,
    // cursor, lines (at most limit from cursor), nextCursor. A window whose reply would
    // outgrow what the program reads holds as many of its lines as fit, and its next
    // cursor is the first one left out; when not even the first fits, the file is too
    // large to show.
    Checked<std::string> window(std::string_view path, std::optional<bool> binary,
                                const std::vector<std::string_view>& lines) const {
        const uint64_t total = lines.size();
        const uint64_t from = std::min<uint64_t>(op.cursor, total);
        auto build = [&](uint64_t to) {
            json::Writer w;
            begin(w);
            w.member("handle", op.filePathHandle).member("path", path);
            if (binary) w.member("binary", *binary);
            w.member("totalLines", total).member("cursor", op.cursor).key("lines").begin_array();
            for (uint64_t i = from; i < to; ++i) w.value(lines[i]);
            w.end_array().member("nextCursor", to < total ? std::optional<uint64_t>(to) : std::nullopt);
            w.end_object();
            return std::move(w).take();
        };
        const uint64_t to = std::min<uint64_t>(from + op.limit, total);
        std::string whole = build(to);
        if (reply_size(whole) <= kReplyCap) return whole;
        // Each line costs its escaped text escaped again and a comma; the next cursor, up to
        // twenty digits in place of null.
        std::size_t used = reply_size(build(from)) + 20;
        uint64_t fit = from;
        for (; fit < to; ++fit) {
            json::Writer quoted;
            quoted.value(lines[fit]);
            const std::size_t cost = escaped_size(quoted.text()) + 1;
            if (used + cost > kReplyCap) break;
            used += cost;
        }
        if (fit == from) return base::fail(Refusal::FileSizeExceeded);
        std::string part = build(fit);
        if (reply_size(part) > kReplyCap) return base::fail(Refusal::FileSizeExceeded);
        return part;
    }

    Checked<std::string> file_content() const {
        Listing listing = TRY(list_paths(repo));
        std::string path = TRY(find_file(listing));
        std::string bytes = TRY(worktree_bytes(path));
        bool binary = bytes.find('\0') != std::string::npos || !base::is_valid_utf8(bytes);
        std::string text = binary ? std::string() : redact(std::move(bytes), repo.rootText);
        return window(path, binary, split_lines(text));
    }

    Checked<std::string> diff() const {
        Listing listing = TRY(list_paths(repo));
        std::string path = TRY(find_file(listing));
        bool tracked = std::binary_search(listing.tracked.begin(), listing.tracked.end(), std::string_view(path));
        std::string text;
        auto head = git_run(repo, {"rev-parse", "--verify", "-q", "HEAD^{commit}"}, 4096);
        bool has_head = head && head->exit_code == 0;
        std::string bytes = TRY(worktree_bytes(path));  // checks what stands there before git reads it
        if (tracked && has_head) {
            auto ran = git_run(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames", "HEAD",
                                      "--", path},
                               kViewedFileLimit);
            // No run at all (filters that cannot be switched off) is no answer; a cut one, too much.
            if (!ran) return base::fail(repo.filtersRefused ? Refusal::CaptureFailed : Refusal::FileSizeExceeded);
            if (ran->exit_code != 0) return base::fail(Refusal::CaptureFailed);
            text = std::move(ran->out);
        } else if (bytes.find('\0') != std::string::npos || !base::is_valid_utf8(bytes)) {
            text = "--- /dev/null\n+++ b/" + path + "\nBinary file added\n";
        } else {
            text = "--- /dev/null\n+++ b/" + path + "\n";
            for (std::string_view line : split_lines(bytes)) text.append("+").append(line).push_back('\n');
        }
        text = redact(base::utf8_lossy(text), repo.rootText);
        return window(path, std::nullopt, split_lines(text));
    }

    Checked<std::string> system_map() const {
        json::Writer w;
        w.begin_object().key("selection").begin_object();
        w.member("accountId", request.accountId)
            .key("companyId").null()
            .member("repositoryId", request.repositoryHandleId)
            .member("workspaceBindingId", request.repositoryHandleId)
            .key("execution").null()
            .member("view", "live")
            .end_object();
        // Room for the members once the selection, the closing brace and the line feed are counted.
        const std::size_t used = envelope + escaped_size(w.text()) + 2;
        TRY(write_repository_map(w, repo, kReplyCap > used ? kReplyCap - used : 0));
        w.end_object();
        return std::move(w).take();
    }

    Checked<std::string> projection() const {
        if (op.kind == "overview") return overview();
        if (op.kind == "file_tree") return file_tree();
        if (op.kind == "file_content") return file_content();
        if (op.kind == "diff") return diff();
        return system_map();
    }
};

}  // namespace

std::string answer_repository_view(const json::Value& v) {
    const json::Value* id = v.find("requestId");
    std::string request_id = id && id->is_string() ? id->as_string() : std::string();
    auto unavailable = [&](Refusal refusal) {
        return unavailable_reply(Mode::RepositoryView, request_id, view_reason(refusal));
    };
    auto request = json::decode<ViewRequest>(v);
    if (!request) return unavailable(Refusal::Unavailable);
    auto op = read_operation(request->operation);
    if (!op) return unavailable(Refusal::Unavailable);
    auto repo = open_repository(request->repositoryPath,
                                op->kind != "file_tree" ? Prefetch::None
                                : op->rootHandle   ? Prefetch::TrackedListing
                                                   : Prefetch::TrackedTopAndTopNames);
    if (!repo) return unavailable(repo.error());
    const std::size_t envelope =
        json::to_json(ProjectionReply{request->contractVersion, request->requestId, "ready", "{}", std::nullopt}).size() -
        2;
    const View view{*repo, *request, *op, envelope};
    auto projection = view.projection();
    if (!projection) return unavailable(projection.error());
    // Whatever slipped past the redaction: a projection that still names where the
    // repository lies is not handed on.
    if (projection->find(repo->rootText) != std::string::npos) return unavailable(Refusal::Unavailable);
    // Nor one the program would not read whole (a map of very many areas, say).
    if (view.reply_size(*projection) > kReplyCap)
        return unavailable(op->kind == "file_content" || op->kind == "diff" ? Refusal::FileSizeExceeded
                                                                            : Refusal::EntryCountExceeded);
    return json::to_json(ProjectionReply{request->contractVersion, request->requestId, "ready", std::move(*projection),
                                         std::nullopt});
}

}  // namespace sidecar
