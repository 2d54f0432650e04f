#include "repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/queries.hpp"

namespace sidecar {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// ASCII letters without case (the C locale's tolower, without its call per byte).
constexpr unsigned char lower_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(static_cast<unsigned char>(x)) == lower_ascii(static_cast<unsigned char>(y));
           });
}

// Every git run of the host: the hardened driver's, with no system attributes, no
// attributes file and no external diff program.
git::GitCommand host_command(const fs::path& root, bool literal_pathspecs) {
    git::GitCommand command = git::hardened_git_command(root);
    command.set_env("GIT_ATTR_NOSYSTEM", "1");
    if (literal_pathspecs) command.set_env("GIT_LITERAL_PATHSPECS", "1");
    command.append({"-c", "core.attributesFile=/dev/null", "-c", "diff.external=", "-c", "core.quotePath=false"});
    return command;
}

// The names of the content filters the configuration git reads here defines (the
// repository's own, the user's, and whatever the environment adds), so each can be
// switched off on our command lines: a clean filter would otherwise run while git compares
// the worktree with the index. nullopt when the names cannot all be known or written back:
// a listing that fails or outgrows its cap may hide the very filter that would run.
// The listing runs in the very environment of the runs it protects (host_command), so that
// it reads the configuration they read.
std::optional<std::vector<std::string>> filter_overrides(const fs::path& root) {
    git::GitCommand command = host_command(root, true);
    command.append({"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
    auto ran = git::run_git_command(command, {.stdout_cap = 1024 * 1024});
    // Exit status 1 alone means that no such key exists.
    if (!ran || ran->out_truncated || (ran->exit_code != 0 && ran->exit_code != 1)) return std::nullopt;
    if (ran->exit_code == 1 && !ran->out.empty()) return std::nullopt;
    std::set<std::string> names;
    for (std::string_view key : git::split_nul_pieces(ran->out)) {
        // filter.<name>.<key>: the name may itself hold dots, and may be empty ("filter..clean"
        // is what an attribute "filter=" with no value reaches). "filter.<key>" names no filter.
        constexpr std::string_view kSection = "filter.";
        std::size_t last = key.rfind('.');
        if (!key.starts_with(kSection) || last == std::string_view::npos || last < kSection.size()) continue;
        std::string_view name = key.substr(kSection.size(), last - kSection.size());
        // A name that cannot be written back on a command line cannot be switched off: git
        // splits "-c" at its first "=".
        if (name.find('=') != std::string_view::npos || (!name.empty() && !is_safe_path(name))) return std::nullopt;
        names.emplace(name);
    }
    std::vector<std::string> overrides;
    for (const std::string& name : names)
        for (const char* key : {"clean", "smudge", "process"}) {
            overrides.push_back("-c");
            overrides.push_back("filter." + name + "." + key + "=");
        }
    return overrides;
}

// The commands that run content through the repository's filters (comparing the worktree
// with the index or a tree). The others we use read only names, trees and blobs as stored.
bool converts_content(const git::GitArgs& args) {
    return !args.empty() && (args.front() == "status" || args.front() == "diff");
}

std::optional<git::GitCommand> repository_command(const Repository& repo, const git::GitArgs& args) {
    // Paths we name are only paths (check-ignore refuses the setting: its paths are written
    // "./…" instead, which no pathspec magic begins with).
    git::GitCommand command = host_command(repo.root, args.empty() || args.front() != "check-ignore");
    if (converts_content(args)) {
        if (!repo.filterOverrides && !repo.filtersRefused) {
            repo.filterOverrides = filter_overrides(repo.root);
            repo.filtersRefused = !repo.filterOverrides;
        }
        if (repo.filtersRefused) return std::nullopt;
        command.append(*repo.filterOverrides);
    }
    command.append(args);
    return command;
}

// The hash index of a folder's names. The names git knows come in git's order and the
// folder's in one of the file system's own, so every lookup lands on a slot and a name far
// from the last: the slots and names of the lookups a few steps ahead are fetched into the
// cache while the current one is compared.
constexpr std::size_t kSlotsAhead = 16, kBytesAhead = 8;

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>()(name); }
uint16_t name_tag(std::size_t hash) { return static_cast<uint16_t>(hash >> 48); }

// The slot holding NAME, or the empty one where it would go.
std::size_t slot_of(const FolderNames& folder, std::size_t hash, std::string_view name) {
    const std::size_t mask = folder.slots.size() - 1;
    const uint16_t tag = name_tag(hash);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const FolderNames::Slot& slot = folder.slots[at];
        if (slot.size == 0) return at;
        if (slot.tag == tag && slot.size == name.size() &&
            std::memcmp(folder.bytes_at(slot.at), name.data(), name.size()) == 0)
            return at;
    }
}

void index_names(FolderNames& folder) {
    std::size_t count = 0;
    for (const FolderNames::Part& part : folder.parts) count += part.names.size();
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    folder.slots.assign(size, FolderNames::Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t p = 0; p < folder.parts.size(); ++p) {
        const FolderNames::Part& part = folder.parts[p];
        const auto place = static_cast<uint32_t>(p) << FolderNames::kPartShift;
        for (std::size_t i = 0; i < part.names.size(); ++i) {
            if (i + kSlotsAhead < part.names.size()) __builtin_prefetch(&folder.slots[part.hashes[i + kSlotsAhead] & mask]);
            const FolderNames::Name& entry = part.names[i];
            FolderNames::Slot& slot = folder.slots[slot_of(folder, part.hashes[i], folder.name(part, entry))];
            slot = {place | entry.at, static_cast<uint16_t>(entry.size), name_tag(part.hashes[i])};
        }
    }
}

// Marks in SEEN (for each part, by where each name's bytes begin) the folder's names that
// KNOWN[FROM, TO) holds, each with its hash in HASHES.
void mark_known(const FolderNames& folder, const Child* known, const std::size_t* hashes, std::size_t from,
                std::size_t to, std::vector<std::vector<bool>>& seen) {
    const std::size_t mask = folder.slots.size() - 1;
    for (std::size_t i = from; i < to; ++i) {
        if (i + kSlotsAhead < to) __builtin_prefetch(&folder.slots[hashes[i + kSlotsAhead] & mask]);
        if (i + kBytesAhead < to)
            if (const FolderNames::Slot& ahead = folder.slots[hashes[i + kBytesAhead] & mask]; ahead.size != 0)
                __builtin_prefetch(folder.bytes_at(ahead.at));
        const std::string_view name = known[i].first;
        if (name.empty() || name.size() > UINT16_MAX) continue;
        const FolderNames::Slot& slot = folder.slots[slot_of(folder, hashes[i], name)];
        if (slot.size != 0) seen[slot.at >> FolderNames::kPartShift][slot.at & FolderNames::kOffsetMask] = true;
    }
}

std::vector<std::vector<bool>> no_marks(const FolderNames& folder) {
    std::vector<std::vector<bool>> seen;
    seen.reserve(folder.parts.size());
    for (const FolderNames::Part& part : folder.parts) seen.emplace_back(part.bytes.size());
    return seen;
}

// The tracked children of the top folder as the listing's digest gathers them, handed to
// the reader of the folder: it usually has its names long before git has listed its own,
// and looks each of git's up as it comes, instead of the answer waiting for all of them
// after the listing. The children are read where the digest keeps them, only between a
// publish and the end of close.
class KnownFeed {
public:
    // The digest: CHILDREN[0, COUNT) have their final names, HASHES theirs.
    void publish(const Child* children, const std::size_t* hashes, std::size_t count) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        children_ = children;
        hashes_ = hashes;
        published_ = count;
        changed_.notify_all();
    }
    // The digest, once it stops: COMPLETE when what it published is all of the children
    // the tree will use. Returns when the reader no longer reads them. Only the first
    // close counts. Nothing beyond what was published is ever read: a digest that stops
    // on a name it refuses may have published nothing at all.
    void close(bool complete) {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        complete_ = complete;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !marking_; });
    }
    // The reader: marks every child published into SEEN until the digest closes. True
    // when all of a complete set were marked; false too when the digest closed first.
    bool mark(const FolderNames& folder, std::vector<std::vector<bool>>& seen) {
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        marking_ = true;
        std::size_t done = 0;
        for (bool last = false; !last;) {
            changed_.wait(lock, [&] { return closed_ || published_ > done; });
            const std::size_t until = published_;
            const Child* children = children_;
            const std::size_t* hashes = hashes_;
            last = closed_;
            lock.unlock();
            mark_known(folder, children, hashes, done, until, seen);
            done = until;
            lock.lock();
        }
        marking_ = false;
        changed_.notify_all();
        return complete_ && done == published_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const Child* children_ = nullptr;
    const std::size_t* hashes_ = nullptr;
    std::size_t published_ = 0;
    bool closed_ = false, complete_ = false, marking_ = false;
};

// Children are handed on in batches, so that the reader wakes a few times, not per chunk.
constexpr std::size_t kFeedBatch = 4096;

}  // namespace

namespace {

std::optional<git::GitOutput> run_command(std::optional<git::GitCommand> command, std::size_t cap, std::string input) {
    if (!command) return std::nullopt;
    command->stdin_data = std::move(input);
    auto ran = git::run_git_command(*command, {.stdout_cap = cap});
    if (!ran || ran->out_truncated) return std::nullopt;
    return std::move(*ran);
}

Checked<std::string> output_of(std::optional<git::GitOutput> ran) {
    if (!ran || ran->exit_code != 0) return base::fail(Refusal::CaptureFailed);
    return std::move(ran->out);
}

// What one reader of a folder found: the names it keeps (not "." or ".."), each with its
// hash, and the first entry it was given, kept or not.
struct FolderPart : FolderNames::Part {
    std::string first;
    bool failed = false;    // the folder would not be read, or gave positions out of order
    bool too_many = false;  // more names' bytes than a part can place
};

// Room made up front for the names of one folder (address space until they arrive); a
// folder of more grows as it is read.
constexpr std::size_t kFolderReserveLimit = 200'000;

// An entry's name. The kernel sizes each record as the name, its NUL and the header,
// rounded up to eight bytes, so the NUL lies in the record's last eight bytes.
std::string_view entry_name(const dirent64& entry) {
    constexpr std::size_t kHeader = offsetof(dirent64, d_name);
    const std::size_t room = entry.d_reclen > kHeader ? entry.d_reclen - kHeader : 0;
    const std::size_t from = room > 8 ? room - 8 : 0;
    if (const void* nul = std::memchr(entry.d_name + from, '\0', room - from))
        return std::string_view(entry.d_name, static_cast<std::size_t>(static_cast<const char*>(nul) - entry.d_name));
    return std::string_view(entry.d_name);
}

// Reads the entries of FD from position FROM on; with BOUNDED, only those whose own
// position lies below UNTIL. An entry's own position is the one the entry before it
// gives as the next; the first one's is taken to be FROM (which the caller settles). A
// RANGED read that fails is marked so, to be done again in one go.
void read_folder_part(int fd, uint64_t from, bool bounded, uint64_t until, bool ranged, FolderPart& part) {
    if (from != 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) {
        part.failed = true;
        return;
    }
    alignas(dirent64) char buffer[65536];
    uint64_t position = from;
    bool first = true;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) part.failed = ranged;  // read in one go, a folder that fails ends as it stands
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (bounded && position >= until) return;
            const std::string_view name = entry_name(*entry);
            if (first) {
                part.first = name;
                first = false;
            }
            const auto next = static_cast<uint64_t>(entry->d_off);
            if (bounded && next < position) {
                part.failed = true;
                return;
            }
            position = next;
            if (name == "." || name == "..") continue;
            if (part.bytes.size() + name.size() > FolderNames::kOffsetMask) {
                part.too_many = true;
                return;
            }
            part.names.push_back({static_cast<uint32_t>(part.bytes.size()), static_cast<uint32_t>(name.size()),
                                  entry->d_type});
            part.bytes.append(name);
            part.hashes.push_back(name_hash(name));
        }
    }
}

// A large ext4 folder with a hashed index gives its entries in the order of their name
// hashes and takes a hash as a position to read on from. Such a folder is read in this
// many hash ranges at once: reading is the kernel's work, on one core per range. Two are
// enough to end the read well before git's listing; each more costs CPU the listing
// wants when the machine is busy.
constexpr unsigned kFolderRanges = 2;
constexpr off_t kRangedFolderSize = 256 * 1024;  // smaller ones are read at once
constexpr uint64_t kHashPositions = uint64_t{1} << 63;
constexpr unsigned long kExt4Magic = 0xEF53;

bool reads_in_hash_ranges(int fd, const struct stat& st) {
    if (st.st_size < kRangedFolderSize) return false;
    struct statfs fs_info{};
    if (::fstatfs(fd, &fs_info) != 0 || static_cast<unsigned long>(fs_info.f_type) != kExt4Magic) return false;
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_INDEX_FL) != 0;
}

// The parts of FD read in hash ranges at once; nullopt when that did not work out (the
// folder is then read in one go).
std::optional<std::vector<FolderPart>> read_in_hash_ranges(int fd, std::size_t expected) {
    std::vector<FolderPart> parts(kFolderRanges);
    std::vector<base::UniqueFd> fds;
    for (unsigned i = 1; i < kFolderRanges; ++i) {
        // The folder itself again, with a reading position of its own.
        base::UniqueFd again(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!again) return std::nullopt;
        fds.push_back(std::move(again));
    }
    for (FolderPart& part : parts) {
        part.bytes.reserve(expected * 16 / kFolderRanges);
        part.names.reserve(expected / kFolderRanges);
        part.hashes.reserve(expected / kFolderRanges);
    }
    const uint64_t span = kHashPositions / kFolderRanges;
    std::vector<std::thread> readers;
    try {
        for (unsigned i = 1; i < kFolderRanges; ++i)
            readers.emplace_back([&, i] {
                read_folder_part(fds[i - 1].get(), span * i, i + 1 < kFolderRanges, span * (i + 1), true, parts[i]);
            });
    } catch (const std::system_error&) {
        for (std::thread& reader : readers) reader.join();
        return std::nullopt;  // read in one go instead
    }
    read_folder_part(fd, 0, true, span, true, parts[0]);
    for (std::thread& reader : readers) reader.join();
    for (const FolderPart& part : parts)
        if (part.failed) return std::nullopt;
    // Where a range holds no entry, its reader is given the first entry of a range above
    // (whose own position is not below the range's end): that one is the next range's.
    for (unsigned i = 0; i + 1 < kFolderRanges; ++i) {
        FolderPart& part = parts[i];
        if (part.first.empty() || part.first != parts[i + 1].first) continue;
        if (part.names.size() > 1) return std::nullopt;
        part.names.clear();
        part.hashes.clear();
        part.bytes.clear();
    }
    return parts;
}

// Every name in the folder FD (owned here), however many: memory grows with the names.
Checked<FolderNames> read_folder_names(base::UniqueFd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return base::fail(Refusal::CaptureFailed);
    // A folder's size is at least twelve bytes an entry (an ext4 one: a hashed index
    // beside them); names average well under sixteen.
    const auto expected = static_cast<std::size_t>(std::clamp<off_t>(st.st_size / 24, 16, kFolderReserveLimit));
    std::optional<std::vector<FolderPart>> parts;
    if (reads_in_hash_ranges(fd.get(), st)) parts = read_in_hash_ranges(fd.get(), expected);
    if (!parts) {
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(Refusal::CaptureFailed);
        parts.emplace(1);
        FolderPart& whole = parts->front();
        whole.bytes.reserve(expected * 16);
        whole.names.reserve(expected);
        whole.hashes.reserve(expected);
        read_folder_part(fd.get(), 0, false, 0, false, whole);
    }
    for (const FolderPart& part : *parts)
        if (part.too_many) return base::fail(Refusal::EntryCountExceeded);
    // The parts are kept as read: the index tells which part each name lies in.
    FolderNames folder;
    folder.parts.reserve(parts->size());
    for (FolderPart& part : *parts) folder.parts.push_back(std::move(static_cast<FolderNames::Part&>(part)));
    index_names(folder);
    return folder;
}

git::GitArgs listing_args(Walk walk) {
    git::GitArgs args = {"ls-files", "-z", "-t", "--cached"};
    if (walk == Walk::WithUntracked) args.insert(args.end(), {"--others", "--exclude-standard"});
    return args;
}

}  // namespace

namespace {

// The paths of a listing, read in place with room made once: a listing may name a
// hundred thousand of them. One walk: untracked paths tagged "? " first, then tracked ones
// "H " (or "S ", "M "), each group in git's (byte) order.
Checked<Listing> parse_listing(std::string bytes_read, Walk walk) {
    Listing listing;
    listing.bytes = std::make_unique<const std::string>(std::move(bytes_read));
    const std::string_view bytes = *listing.bytes;
    const auto count = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    std::vector<std::string_view> others;
    (walk == Walk::WithUntracked ? others : listing.tracked).reserve(count);
    for (std::size_t start = 0, end = 0; start < bytes.size(); start = end + 1) {
        end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view piece = bytes.substr(start, end - start);
        if (piece.size() < 3 || piece[1] != ' ') continue;
        bool tracked = piece[0] != '?';
        piece.remove_prefix(2);
        if (piece.back() == '/') piece.remove_suffix(1);  // a nested repository, listed as a folder
        // An unsafe name refuses the whole listing: it cannot be shown, and leaving it out
        // would hide that it is there.
        if (!is_safe_path(piece)) return base::fail(Refusal::UnsafePath);
        (tracked ? listing.tracked : others).push_back(piece);
    }
    for (std::vector<std::string_view>* group : {&others, &listing.tracked}) {
        if (!std::is_sorted(group->begin(), group->end())) std::sort(group->begin(), group->end());
        group->erase(std::unique(group->begin(), group->end()), group->end());  // unmerged stages
    }
    if (others.empty()) {
        listing.paths = listing.tracked;
        return listing;
    }
    listing.paths.reserve(others.size() + listing.tracked.size());
    std::merge(others.begin(), others.end(), listing.tracked.begin(), listing.tracked.end(),
               std::back_inserter(listing.paths));
    return listing;
}

TrackedTop top_of(Listing listing) {
    TrackedTop top;
    top.children = listed_children(listing, "", top.hashes);
    top.bytes = std::move(listing.bytes);
    return top;
}

// The tracked listing of the top folder's tree, digested into the folder's children as git
// writes it (git's output arrives in small pieces over a while): the same checks and the
// same gathering as parse_listing and listed_children, path by path. A listing out of
// git's order (or with an untracked path in it) is left to those two after the run.
//
// The digest keeps git's output itself, in one block of the cap's size: address space
// only until the bytes arrive, so nothing is copied as it grows, each path is read where
// it lies and the children point into it from the start.
class TrackedTopDigest {
    // Children made room for at once (address space until they arrive).
    static constexpr std::size_t kTopRoom = 100'000;

public:
    TrackedTopDigest(std::size_t cap, std::shared_ptr<KnownFeed> feed)
        : cap_(cap), bytes_(new char[cap]), gatherer_(kTopRoom), feed_(std::move(feed)) {}
    ~TrackedTopDigest() { feed_->close(false); }
    TrackedTopDigest(const TrackedTopDigest&) = delete;
    TrackedTopDigest& operator=(const TrackedTopDigest&) = delete;

    void feed(std::string_view chunk) {
        if (over_cap_) return;
        if (chunk.size() > cap_ - size_) {
            over_cap_ = true;
            return;
        }
        char* const data = bytes_.get();
        std::memcpy(data + size_, chunk.data(), chunk.size());
        size_ += chunk.size();
        while (parsed_ < size_) {
            const void* nul = std::memchr(data + parsed_, '\0', size_ - parsed_);
            if (!nul) break;
            const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
            piece(std::string_view(data + parsed_, end - parsed_));
            parsed_ = end + 1;
        }
        if (in_order_ && !refusal_ && feeding_ && gatherer_.size() >= published_ + kFeedBatch) {
            published_ = gatherer_.size();
            feed_->publish(gatherer_.children(), gatherer_.hashes(), published_);
        }
    }

    // Once git has exited 0 with all its output fed.
    Checked<TrackedTop> finish() {
        if (over_cap_) return base::fail(Refusal::CaptureFailed);
        if (parsed_ < size_) piece(std::string_view(bytes_.get() + parsed_, size_ - parsed_));
        parsed_ = size_;
        const bool usable = in_order_ && !refusal_ && feeding_;
        if (usable) feed_->publish(gatherer_.children(), gatherer_.hashes(), gatherer_.size());
        feed_->close(usable);
        if (!in_order_)
            return top_of(TRY(parse_listing(std::string(bytes_.get(), size_), Walk::TrackedOnly)));
        if (refusal_) return base::fail(*refusal_);
        TrackedTop top;
        top.ordered = gatherer_.ordered();
        top.children = gatherer_.take(top.hashes);
        top.bytes = std::shared_ptr<const char[]>(std::move(bytes_));
        return top;
    }

private:
    void piece(std::string_view piece) {
        if (refusal_ || piece.size() < 3 || piece[1] != ' ') return;
        if (piece[0] == '?') in_order_ = false;
        piece.remove_prefix(2);
        if (piece.back() == '/') piece.remove_suffix(1);
        if (!is_safe_path(piece)) {
            refusal_ = Refusal::UnsafePath;
            return;
        }
        ++count_;
        if (!in_order_) return;
        if (count_ > 1 && piece < last_) {
            in_order_ = false;
            return;
        }
        last_ = piece;
        // The reader holds pointers into the children only while they stay where they lie:
        // past the room made, it is told to stop (and waited for) before they may move.
        if (feeding_ && gatherer_.size() == kTopRoom) {
            feed_->close(false);
            feeding_ = false;
        }
        gatherer_.add(piece);
    }

    const std::size_t cap_;
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0, parsed_ = 0, count_ = 0, published_ = 0;
    bool over_cap_ = false, in_order_ = true, feeding_ = true;
    std::string_view last_;
    std::optional<Refusal> refusal_;
    ChildGatherer gatherer_;
    std::shared_ptr<KnownFeed> feed_;
};

}  // namespace

Checked<Repository> open_repository(std::string_view path, Prefetch prefetch) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return base::fail(Refusal::Unavailable);
    Repository repo;
    repo.root = fs::path(std::string(path));
    repo.rootText = std::string(path);
    repo.fd = base::UniqueFd(::open(repo.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!repo.fd) return base::fail(errno == ENOENT ? Refusal::Unavailable : Refusal::NotBootstrapped);
    // The tracked listing reads names only, so it may run while the root is checked; its
    // output is used only once the root is confirmed, and waited for (within the same git
    // deadline) either way.
    std::future<Checked<std::string>> listing;
    std::future<Checked<TrackedTop>> tracked;
    git::SharedGitDeadline deadline = git::current_git_deadline();
    if (prefetch == Prefetch::TrackedListing) listing = git_output_beside(repo, listing_args(Walk::TrackedOnly));
    // Reading a large folder costs the kernel about as much as git's whole listing: it is
    // read from the descriptor already opened, beside both runs.
    if (prefetch == Prefetch::TrackedTopAndTopNames) {
        base::UniqueFd top(::fcntl(repo.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!top) return base::fail(Refusal::CaptureFailed);
        auto feed = std::make_shared<KnownFeed>();
        tracked = std::async(std::launch::async,
                             [command = repository_command(repo, listing_args(Walk::TrackedOnly)), deadline,
                              feed]() mutable -> Checked<TrackedTop> {
                                 git::GitDeadlineScope scope(std::move(deadline));
                                 if (!command) {
                                     feed->close(false);
                                     return base::fail(Refusal::CaptureFailed);
                                 }
                                 // The digest keeps the output (up to the cap), so the run keeps none.
                                 TrackedTopDigest digest(64 * 1024 * 1024, feed);
                                 git::RunLimits limits{.stdout_cap = 0, .kill_at_cap = false};
                                 limits.visit = [&digest](std::string_view chunk) { digest.feed(chunk); };
                                 auto ran = git::run_git_command(*command, limits);
                                 if (!ran || ran->exit_code != 0) return base::fail(Refusal::CaptureFailed);
                                 return digest.finish();
                             });
        repo.topNames = std::async(std::launch::async, [top = std::move(top), feed]() mutable {
            Checked<FolderNames> names = read_folder_names(std::move(top));
            if (names) {
                std::vector<std::vector<bool>> seen = no_marks(*names);
                if (feed->mark(*names, seen)) names->known = std::move(seen);
            }
            return names;
        });
    }
    auto top = git_run(repo, {"rev-parse", "--show-toplevel"}, 64 * 1024);
    if (!top || top->exit_code != 0) return base::fail(Refusal::NotBootstrapped);
    std::string shown = top->out;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (!git::paths_equal(fs::path(shown), repo.root)) return base::fail(Refusal::RootMismatch);
    if (listing.valid()) repo.trackedListing = listing.get();
    if (tracked.valid()) repo.trackedTop = tracked.get();
    return repo;
}

std::optional<git::GitOutput> git_run(const Repository& repo, const git::GitArgs& args, std::size_t cap,
                                      std::string input) {
    return run_command(repository_command(repo, args), cap, std::move(input));
}

Checked<std::string> git_output(const Repository& repo, const git::GitArgs& args, std::size_t cap,
                                std::string input) {
    return output_of(git_run(repo, args, cap, std::move(input)));
}

std::future<Checked<std::string>> git_output_beside(const Repository& repo, const git::GitArgs& args, std::size_t cap) {
    // The command is made here, on the caller's thread (it may ask for the filter names).
    return std::async(std::launch::async, [command = repository_command(repo, args), cap,
                                           deadline = git::current_git_deadline()]() mutable {
        git::GitDeadlineScope scope(std::move(deadline));
        return output_of(run_command(std::move(command), cap, {}));
    });
}

std::future<Checked<Listing>> list_paths_beside(const Repository& repo) {
    return std::async(std::launch::async, [run = git_output_beside(repo, listing_args(Walk::WithUntracked))]() mutable -> Checked<Listing> {
        return parse_listing(TRY(run.get()), Walk::WithUntracked);
    });
}

bool is_safe_path(std::string_view path) {
    if (path.empty()) return false;
    // One pass over the bytes (every listed path passes here): control bytes, and each
    // component once its "/" or the end is reached. A component can only be "", ".", ".."
    // or ".git" when it is at most four bytes long and begins with a dot.
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t size = path.size();
    bool ascii = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const unsigned c = i < size ? bytes[i] : '/';
        if (c > '/') {
            if (c >= 0x7f) {
                if (c == 0x7f) return false;
                ascii = false;
            }
            continue;
        }
        if (c < 0x20) return false;
        if (c != '/') continue;
        const std::size_t length = i - start;
        const unsigned char* part = bytes + start;
        if (length == 0) return false;
        if (length <= 4 && part[0] == '.') {
            if (length == 1 || (length == 2 && part[1] == '.')) return false;
            if (length == 4 && lower_ascii(part[1]) == 'g' && lower_ascii(part[2]) == 'i' && lower_ascii(part[3]) == 't')
                return false;
        }
        start = i + 1;
    }
    if (!ascii) {
        if (!base::is_valid_utf8(path)) return false;
        for (char32_t c : base::Scalars(path))
            if (base::is_control(c)) return false;
    }
    return true;
}

namespace {

// The bytes at TEXT[AT, AT + 4) lowered, as one number.
uint32_t lowered_word(std::string_view text, std::size_t at) {
    uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= uint32_t{lower_ascii(static_cast<unsigned char>(text[at + i]))} << (8 * i);
    return word;
}

constexpr uint32_t word_of(const char (&text)[5]) {
    uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= uint32_t{static_cast<unsigned char>(text[i])} << (8 * i);
    return word;
}

}  // namespace

bool is_private_path(std::string_view path) {
    const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
    const std::string_view name =
        slash ? path.substr(static_cast<const char*>(slash) - path.data() + 1) : path;
    const std::size_t size = name.size();
    if (size == 0) return false;
    // Every listed path passes here, so no lowered copy is made: the few places a private
    // name can be told by are compared without case, four bytes at a time, the whole
    // names only where the size fits.
    if (size >= 4 && lowered_word(name, 0) == word_of(".env")) return true;
    if (const void* dot = ::memrchr(name.data(), '.', size)) {
        const std::size_t at = static_cast<const char*>(dot) - name.data();
        if (size - at == 4) {
            const uint32_t ending = lowered_word(name, at);
            for (uint32_t known : {word_of(".pem"), word_of(".key"), word_of(".p12"), word_of(".pfx"), word_of(".jks")})
                if (ending == known) return true;
        } else if (size - at == 9 && ieq(name.substr(at), ".keystore")) {
            return true;
        }
    }
    auto is = [&](std::initializer_list<std::string_view> known) {
        for (std::string_view k : known)
            if (ieq(name, k)) return true;
        return false;
    };
    switch (size) {
        case 6: return is({"id_rsa", "id_dsa", ".netrc", ".npmrc"});
        case 7: return is({".pypirc"});
        case 8: return is({"id_ecdsa"});
        case 10: return is({"id_ed25519"});
        case 11: return is({"credentials", "known_hosts"});
        case 16: return is({".git-credentials"});
        default: return false;
    }
}

ChildGatherer::ChildGatherer(std::size_t expected) {
    children_.reserve(expected);
    hashes_.reserve(expected);
}

void ChildGatherer::add(std::string_view rest) {
    const void* found = std::memchr(rest.data(), '/', rest.size());
    if (!found && is_private_path(rest)) return;
    const std::string_view name =
        found ? rest.substr(0, static_cast<std::size_t>(static_cast<const char*>(found) - rest.data())) : rest;
    if (!children_.empty()) {
        Child& last = children_.back();
        const int order = name.compare(last.first);
        if (order == 0) {
            last.second |= found != nullptr;
            return;
        }
        if (order < 0) ordered_ = false;
    }
    children_.emplace_back(name, found != nullptr);
    hashes_.push_back(name_hash(name));
}

std::vector<Child> ChildGatherer::take(std::vector<std::size_t>& hashes) {
    hashes = std::move(hashes_);
    hashes_.clear();
    std::vector<Child> children = std::move(children_);
    children_.clear();
    ordered_ = true;
    return children;
}

Checked<Listing> list_paths(const Repository& repo, Walk walk) {
    if (walk == Walk::TrackedOnly && repo.trackedListing) {
        std::string bytes = TRY(std::move(*repo.trackedListing));
        repo.trackedListing.reset();
        return parse_listing(std::move(bytes), walk);
    }
    return parse_listing(TRY(git_output(repo, listing_args(walk))), walk);
}

std::vector<Child> listed_children(const Listing& listing, std::string_view prefix, std::vector<std::size_t>& hashes) {
    ChildGatherer gatherer;
    for (auto it = std::lower_bound(listing.paths.begin(), listing.paths.end(), prefix);
         it != listing.paths.end() && it->starts_with(prefix); ++it)
        gatherer.add(it->substr(prefix.size()));
    return gatherer.take(hashes);
}

Checked<TrackedTop> tracked_top(const Repository& repo) {
    if (repo.trackedTop) {
        Checked<TrackedTop> top = std::move(*repo.trackedTop);
        repo.trackedTop.reset();
        return top;
    }
    return top_of(TRY(list_paths(repo, Walk::TrackedOnly)));
}

Checked<std::vector<std::pair<std::string, bool>>> untracked_names(const Repository& repo, std::string_view folder,
                                                                   const std::vector<Child>& known,
                                                                   const std::vector<std::size_t>& hashes) {
    auto fd = open_folder_beneath(repo.fd.get(), folder, false);
    // A tracked folder that is not on disk (outside a sparse cone, or deleted) holds nothing
    // untracked: its tracked children are missing files. One that is a link is refused.
    if (!fd && folder_is_absent(repo.fd.get(), folder)) return std::vector<std::pair<std::string, bool>>();
    if (!fd) return base::fail(Refusal::UnsafeFileType);
    FolderNames read;
    if (folder.empty() && repo.topNames.valid()) {
        read = TRY(repo.topNames.get());
    } else {
        base::UniqueFd copy(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return base::fail(Refusal::CaptureFailed);
        read = TRY(read_folder_names(std::move(copy)));
    }
    std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    // A folder may hold many thousands of known names: each is looked up by hash.
    // (For the top folder the reader has usually done so while git was listing.)
    std::vector<std::vector<bool>> seen;
    if (read.known) {
        seen = std::move(*read.known);
    } else if (seen = no_marks(read); hashes.size() == known.size()) {
        mark_known(read, known.data(), hashes.data(), 0, known.size(), seen);
    } else {
        std::vector<std::size_t> own(known.size());
        for (std::size_t i = 0; i < known.size(); ++i) own[i] = name_hash(known[i].first);
        mark_known(read, known.data(), own.data(), 0, known.size(), seen);
    }
    std::vector<std::pair<std::string, bool>> names;
    std::string candidates;  // for check-ignore: NUL-separated, folders with a final "/"
    for (std::size_t p = 0; p < read.parts.size(); ++p) {
        const FolderNames::Part& part = read.parts[p];
        for (const FolderNames::Name& entry : part.names) {
            if (seen[p][entry.at]) continue;
            std::string_view name = read.name(part, entry);
            if (folder.empty() && name == ".git") continue;
            if (!is_safe_path(prefix + std::string(name))) return base::fail(Refusal::UnsafePath);
            std::string terminated(name);
            bool is_folder = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {  // a file system that leaves the type to a look of its own
                struct stat st{};
                is_folder = ::fstatat(fd->get(), terminated.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            names.emplace_back(std::move(terminated), is_folder);
            candidates.append("./").append(prefix).append(name).append(is_folder ? "/" : "").push_back('\0');
        }
    }
    if (names.empty()) return names;
    // Exit status 1: nothing of it is ignored.
    auto ran = git_run(repo, {"check-ignore", "-z", "--stdin"}, 64 * 1024 * 1024, std::move(candidates));
    if (!ran || (ran->exit_code != 0 && ran->exit_code != 1)) return base::fail(Refusal::CaptureFailed);
    std::set<std::string_view> ignored;
    for (std::string_view path : git::split_nul_pieces(ran->out)) {
        if (path.starts_with("./")) path.remove_prefix(2);
        if (path.ends_with('/')) path.remove_suffix(1);
        ignored.insert(path.substr(std::min(prefix.size(), path.size())));
    }
    std::erase_if(names, [&](const auto& n) { return ignored.contains(n.first); });
    return names;
}

std::string path_handle(char kind, std::string_view path) {
    // A file tree hashes a hundred paths or so and nothing else: libsodium's digest needs no
    // set-up, where the crypto library's first one loads its configuration and providers.
    base::Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(path.data()), path.size());
    std::string handle = {kind, ':'};
    return handle + base::hex_encode(digest).substr(0, 40);
}

namespace {

// The folder that holds PATH's last component, reached following no link; the name
// itself in NAME.
Checked<base::UniqueFd> parent_beneath(const Repository& repo, std::string_view path, std::string& name) {
    if (!is_safe_path(path)) return base::fail(Refusal::UnsafePath);
    std::size_t slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    auto folder = open_folder_beneath(repo.fd.get(), slash == std::string_view::npos ? "" : path.substr(0, slash), false);
    if (!folder) return base::fail(Refusal::UnsafeFileType);
    return std::move(*folder);
}

}  // namespace

std::optional<base::UniqueFd> open_folder_beneath(int root_fd, std::string_view folder, bool create) {
    base::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::nullopt;
    if (folder.empty()) return current;
    for (std::string_view part : components(folder)) {
        std::string name(part);
        if (name.empty() || name == "." || name == ".." || ieq(name, ".git")) return std::nullopt;
        if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        base::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        current = std::move(next);
    }
    return current;
}

bool folder_is_absent(int root_fd, std::string_view folder) {
    base::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current || folder.empty()) return false;
    for (std::string_view part : components(folder)) {
        std::string name(part);
        if (name.empty() || name == "." || name == ".." || ieq(name, ".git")) return false;
        base::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            struct stat st{};
            return ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        }
        current = std::move(next);
    }
    return false;
}

Checked<Entry> look_beneath(const Repository& repo, std::string_view path) {
    std::string name;
    auto folder = parent_beneath(repo, path, name);
    Entry entry;
    if (!folder) {
        // A folder on the way that is gone is a missing entry; one that is a link is not.
        std::size_t slash = path.rfind('/');
        if (folder.error() == Refusal::UnsafeFileType && slash != std::string_view::npos &&
            folder_is_absent(repo.fd.get(), path.substr(0, slash)))
            return entry;
        return base::fail(folder.error());
    }
    if (::fstatat(folder->get(), name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return entry;
        return base::fail(Refusal::CaptureFailed);
    }
    if (S_ISREG(entry.st.st_mode)) {
        entry.kind = Entry::Kind::File;
    } else if (S_ISDIR(entry.st.st_mode)) {
        entry.kind = Entry::Kind::Directory;
    } else if (S_ISLNK(entry.st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlinkat(folder->get(), name.c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return base::fail(Refusal::UnsafeFileType);
        entry.linkTarget.assign(target, static_cast<std::size_t>(n));
        bool escapes = !base::is_valid_utf8(entry.linkTarget) || git::link_target_escapes(path, entry.linkTarget);
        entry.kind = escapes ? Entry::Kind::OuterLink : Entry::Kind::InnerLink;
    } else {
        entry.kind = Entry::Kind::Special;
    }
    return entry;
}

namespace {

// A regular file beneath the root, opened following no link, and what it is.
Checked<std::pair<base::UniqueFd, struct stat>> open_file_beneath(const Repository& repo, std::string_view path) {
    std::string name;
    base::UniqueFd folder = TRY(parent_beneath(repo, path, name));
    // Non-blocking, so a FIFO put where a file was cannot hold the open.
    base::UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return base::fail(errno == ENOENT ? Refusal::Unavailable : Refusal::UnsafeFileType);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return base::fail(Refusal::CaptureFailed);
    if (!S_ISREG(st.st_mode)) return base::fail(Refusal::UnsafeFileType);
    return std::pair<base::UniqueFd, struct stat>(std::move(fd), st);
}

}  // namespace

Checked<OpenedFile> read_beneath(const Repository& repo, std::string_view path, std::size_t limit) {
    auto [fd, st] = TRY(open_file_beneath(repo, path));
    if (static_cast<uint64_t>(st.st_size) > limit) return base::fail(Refusal::FileSizeExceeded);
    OpenedFile file;
    file.executable = (st.st_mode & S_IXUSR) != 0;
    file.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    for (;;) {
        if (at == file.bytes.size()) file.bytes.resize(std::min(limit + 1, at + 65536));
        if (at == file.bytes.size()) break;
        ssize_t n = ::read(fd.get(), file.bytes.data() + at, file.bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(Refusal::CaptureFailed);
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    if (at > limit) return base::fail(Refusal::FileSizeExceeded);  // it grew while we read
    file.bytes.resize(at);
    return file;
}

Checked<StreamedFile> stream_beneath(const Repository& repo, std::string_view path,
                                     const std::function<void(std::string_view)>& chunk,
                                     const std::function<void(uint64_t)>& opened) {
    auto [fd, st] = TRY(open_file_beneath(repo, path));
    StreamedFile file;
    file.executable = (st.st_mode & S_IXUSR) != 0;
    if (opened) opened(static_cast<uint64_t>(st.st_size));
    // However large the file, reading it stops with the request's budget.
    const git::SharedGitDeadline deadline = git::current_git_deadline();
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(Refusal::CaptureFailed);
        if (n == 0) break;
        if (deadline && deadline->expired()) return base::fail(Refusal::CaptureFailed);
        file.size += static_cast<uint64_t>(n);
        chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return file;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string redact(std::string text, std::string_view root_text) {
    if (root_text.empty()) return text;
    for (std::size_t at = 0; (at = text.find(root_text, at)) != std::string::npos; at += kRootPlaceholder.size())
        text.replace(at, root_text.size(), kRootPlaceholder);
    return text;
}

}  // namespace sidecar
