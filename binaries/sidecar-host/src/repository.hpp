#pragma once
// The repository as the host sees it: hostile. Everything of it is read through the
// hardened git runner (with the repository's own content filters switched off) or through
// files opened beneath its root one component at a time, following no link.
//
//   auto repo = TRY(open_repository(request.repositoryPath));
//   auto listing = TRY(list_paths(repo));                  // tracked and untracked, checked
//   auto file = TRY(open_beneath(repo.fd.get(), "src/main.cpp"));
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/git/command.hpp"

namespace sidecar {
namespace git = zorva::git;

// Why a look into the repository stopped. Each mode turns it into a reason of its own.
enum class Refusal : uint8_t {
    Unavailable,
    NotBootstrapped,
    RootMismatch,
    UnsafeFileType,
    UnsafePath,
    EntryCountExceeded,
    FileSizeExceeded,
    ExcludedPrivatePath,
    CaptureFailed,
};

template <class T>
using Checked = base::Result<T, Refusal>;

// The names directly in a folder as the folder itself gives them (no "." or ".."), kept in
// the parts its readers found them in, with a hash index over them built where they are
// read: a folder may hold a hundred thousand of them, and each name git knows is looked
// up there.
struct FolderNames {
    struct Name {
        uint32_t at = 0, size = 0;  // within its part's bytes
        unsigned char type = 0;     // the directory's own type tag (DT_UNKNOWN when it gives none)
    };
    // An open-addressed slot: where the name's bytes are (see bytes_at), its size (0: empty)
    // and a tag of its hash, so that most slots are told apart without reading the name.
    struct Slot {
        uint32_t at = 0;
        uint16_t size = 0;
        uint16_t tag = 0;
    };
    // The names one reader found, in the folder's order, in one buffer.
    struct Part {
        std::string bytes;
        std::vector<Name> names;
        std::vector<std::size_t> hashes;  // of each name, in the order of names
    };
    // A slot's place: the part in the bits from here up, the offset in its bytes below.
    static constexpr unsigned kPartShift = 28;
    static constexpr uint32_t kOffsetMask = (uint32_t{1} << kPartShift) - 1;

    std::vector<Part> parts;
    std::vector<Slot> slots;  // a power of two of them, at least twice as many as the names
    // For each part, by where each name's bytes begin: the names the tracked listing holds,
    // when the reader looked them up as git listed them.
    std::optional<std::vector<std::vector<bool>>> known;

    std::string_view name(const Part& part, const Name& n) const {
        return std::string_view(part.bytes).substr(n.at, n.size);
    }
    const char* bytes_at(uint32_t at) const { return parts[at >> kPartShift].bytes.data() + (at & kOffsetMask); }
};

// A folder's children as a file tree lists them: each name once, with whether it is a folder.
using Child = std::pair<std::string_view, bool>;

// Gathers a folder's children from the listed paths beneath it, in the listing's order:
// a path (relative to the folder) gives its first component, a folder when more follows;
// a private file is left out; a name that comes again right after itself is kept once.
// The paths must stay where they are until the children are taken: the children point
// into them.
class ChildGatherer {
public:
    // Room for EXPECTED children made at once (address space until they arrive).
    explicit ChildGatherer(std::size_t expected = 0);
    // REST: a listed path relative to the folder.
    void add(std::string_view rest);
    // The children, and the hash of each child's name into HASHES.
    std::vector<Child> take(std::vector<std::size_t>& hashes);
    // Whether each name gathered sorts after the one before it (so the children are sorted
    // and each name is there once).
    bool ordered() const { return ordered_; }
    // The children gathered so far; where they lie stays put while their count is within
    // the room made.
    std::size_t size() const { return children_.size(); }
    const Child* children() const { return children_.data(); }
    const std::size_t* hashes() const { return hashes_.data(); }

private:
    std::vector<Child> children_;
    std::vector<std::size_t> hashes_;
    bool ordered_ = true;
};

// The children of the top folder that the tracked listing gives, in the listing's order,
// each name's hash beside it, and the bytes they point into.
struct TrackedTop {
    std::shared_ptr<const void> bytes;
    std::vector<Child> children;
    std::vector<std::size_t> hashes;
    bool ordered = false;  // known to be sorted, each name once
};

inline constexpr std::size_t kViewedFileLimit = 8 * 1024 * 1024;

struct Repository {
    std::filesystem::path root;
    std::string rootText;  // as the request gave it (the text a projection must never hold)
    base::UniqueFd fd;     // the root folder, opened following no link
    // "-c" pairs that switch its content filters off, asked for before the first run that
    // converts content (nullopt until then; a repository whose filters cannot be switched
    // off gets no such run at all).
    mutable std::optional<std::vector<std::string>> filterOverrides;
    mutable bool filtersRefused = false;
    // The tracked listing open_repository was asked to fetch alongside its root check, until
    // the first tracked-only list_paths takes it.
    mutable std::optional<Checked<std::string>> trackedListing;
    // For the tree of the top folder, the same listing digested into that folder's
    // children while git writes it, until tracked_top takes it.
    mutable std::optional<Checked<TrackedTop>> trackedTop;
    // The names of the top folder, read alongside as well, until untracked_names takes them.
    mutable std::future<Checked<FolderNames>> topNames;
};

// What open_repository may do beside its root check: fetch the tracked listing a file tree
// starts from (names only, nothing converted), so the two git runs overlap, and for the
// tree of the top folder digest that listing into the folder's children as it arrives and
// read the folder's names as well.
enum class Prefetch : uint8_t { None, TrackedListing, TrackedTopAndTopNames };

// The worktree root at PATH: absolute, a folder reached without a final link, the top of a
// git worktree (not bare).
[[nodiscard]] Checked<Repository> open_repository(std::string_view path, Prefetch prefetch = Prefetch::None);

// A hardened git run in the repository, with its filters switched off; exit 0 required.
// More than CAP bytes of output: capture failed.
[[nodiscard]] Checked<std::string> git_output(const Repository& repo, const git::GitArgs& args,
                                              std::size_t cap = 64 * 1024 * 1024, std::string input = {});
// The same run started beside the caller's own work (within the request's deadline).
[[nodiscard]] std::future<Checked<std::string>> git_output_beside(const Repository& repo, const git::GitArgs& args,
                                                                  std::size_t cap = 64 * 1024 * 1024);
// The same, with the exit status left to the caller (nullopt: the run failed or was cut).
[[nodiscard]] std::optional<git::GitOutput> git_run(const Repository& repo, const git::GitArgs& args,
                                                    std::size_t cap = 64 * 1024 * 1024, std::string input = {});

// A relative path as git lists it is safe to show: valid UTF-8, no control character,
// no empty, "." or ".." component, no ".git" component.
[[nodiscard]] bool is_safe_path(std::string_view path);
// Files the host never shows nor copies: ".env*", key and credential files.
[[nodiscard]] bool is_private_path(std::string_view path);

// Every path git knows in the worktree (tracked and untracked but not ignored), sorted,
// each checked with is_safe_path, however many (a reply carries a bounded part of them).
// TRACKED, when given, gets the tracked ones alone.
struct Listing {
    std::unique_ptr<const std::string> bytes;  // git's output, which the views below point into
    std::vector<std::string_view> paths;       // sorted, unique
    std::vector<std::string_view> tracked;     // sorted, unique
};
enum class Walk : uint8_t { WithUntracked, TrackedOnly };
[[nodiscard]] Checked<Listing> list_paths(const Repository& repo, Walk walk = Walk::WithUntracked);
// The whole listing (tracked and untracked) made beside the caller's own work.
[[nodiscard]] std::future<Checked<Listing>> list_paths_beside(const Repository& repo);

// The children of the folder at PREFIX ("" for the top, else ending in "/") that LISTING
// holds, gathered in its order.
[[nodiscard]] std::vector<Child> listed_children(const Listing& listing, std::string_view prefix,
                                                 std::vector<std::size_t>& hashes);
// The children of the top folder that the tracked listing gives, as listed_children gathers
// them from list_paths(repo, Walk::TrackedOnly).
[[nodiscard]] Checked<TrackedTop> tracked_top(const Repository& repo);

// The untracked, not ignored names directly in FOLDER (relative, "" for the top) that KNOWN
// does not already hold, each with whether it is a folder; read from the folder itself
// (opened beneath the root following no link), ignore rules asked of git. HASHES, when it
// holds one for each known name, spares hashing them again.
[[nodiscard]] Checked<std::vector<std::pair<std::string, bool>>> untracked_names(
    const Repository& repo, std::string_view folder, const std::vector<Child>& known,
    const std::vector<std::size_t>& hashes = {});

// "f:" or "d:" and the first 40 hex digits of the SHA-256 of the path.
[[nodiscard]] std::string path_handle(char kind, std::string_view path);

// What stands at a relative path beneath the root, reached one component at a time with
// no link followed on the way.
struct Entry {
    enum class Kind : uint8_t { Missing, File, Directory, InnerLink, OuterLink, Special } kind = Kind::Missing;
    struct stat st{};
    std::string linkTarget;  // links only
};
[[nodiscard]] Checked<Entry> look_beneath(const Repository& repo, std::string_view path);
// A regular file beneath the root, opened following no link; anything else (a link, a
// FIFO, a device) is an unsafe file type; more than LIMIT bytes, file size exceeded.
struct OpenedFile {
    std::string bytes;
    bool executable = false;
};
[[nodiscard]] Checked<OpenedFile> read_beneath(const Repository& repo, std::string_view path, std::size_t limit);
// The same file's bytes handed to CHUNK as they are read, however many there are (within
// the request's deadline), none of them kept here; OPENED, when given, first gets the size
// the file has when it is opened.
struct StreamedFile {
    uint64_t size = 0;
    bool executable = false;
};
[[nodiscard]] Checked<StreamedFile> stream_beneath(const Repository& repo, std::string_view path,
                                                   const std::function<void(std::string_view)>& chunk,
                                                   const std::function<void(uint64_t)>& opened = {});

// The folder of a relative path beneath ROOT_FD, created where missing, each component
// opened following no link. nullopt when a component is not a plain folder.
[[nodiscard]] std::optional<base::UniqueFd> open_folder_beneath(int root_fd, std::string_view folder, bool create);
// Whether FOLDER (relative, not empty) is not there beneath ROOT_FD: walking it following
// no link, the first component that cannot be entered does not exist. False for one that
// is a link, a file or anything else.
[[nodiscard]] bool folder_is_absent(int root_fd, std::string_view folder);

// Writes all of BYTES to FD; false on an error.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// TEXT with every occurrence of the repository's root text replaced by a placeholder.
[[nodiscard]] std::string redact(std::string text, std::string_view root_text);
inline constexpr std::string_view kRootPlaceholder = "<repository>";

}  // namespace sidecar
