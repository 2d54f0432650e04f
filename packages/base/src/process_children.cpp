// Every child we start, from its start to its reap: the thread that starts them, the record
// of which are alive and how they stand towards our end, the reaper of children that must
// not stay zombies, the adopted orphans of a child subreaper, and the end of all of them.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "process_spawn.hpp"

namespace base {
namespace process_detail {
namespace {

// ---- the child between clone and exec ---------------------------------------------------------

// The kernel's form of sigaction, for a raw system call: the child must not enter a
// sanitizer's or the C library's wrapper while it shares our memory.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

ZORVA_CHILD_CODE int open_null_onto(int target, int flags) {
    long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0);
    if (fd < 0) return -1;
    if (fd != target && ::syscall(SYS_dup2, fd, target) < 0) return -1;
    return 0;
}

ZORVA_CHILD_CODE int child_main(void* data) {
    auto* plan = static_cast<ChildPlan*>(data);
    // Our handlers must never run here (they would run on our memory): every signal is
    // blocked by the parent until the dispositions are back to default.
    KernelSigaction dfl{};
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    }
    if (plan->new_session) {
        if (::syscall(SYS_setsid) < 0) goto failed;
    } else if (::syscall(SYS_setpgid, 0, 0) < 0) {
        goto failed;
    }
    // What its descendants orphan is adopted by it, not by us, while it lives: whatever
    // leaves its session still hangs below it, where ending it finds them (the attribute
    // survives the exec).
    if (plan->child_subreaper && ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) goto failed;
    if (plan->parent_death_signal) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->death_signal, 0, 0, 0) < 0) goto failed;
        // We may have died before the signal was armed.
        if (::syscall(SYS_getppid) != plan->parent) {
            errno = ESRCH;
            goto failed;
        }
    }
    if (plan->stdin_fd < 0 ? open_null_onto(0, O_RDONLY) < 0 : ::syscall(SYS_dup2, plan->stdin_fd, 0) < 0) goto failed;
    if (plan->stdout_fd < 0 ? open_null_onto(1, O_WRONLY) < 0 : ::syscall(SYS_dup2, plan->stdout_fd, 1) < 0)
        goto failed;
    if (plan->stderr_fd < 0 ? open_null_onto(2, O_WRONLY) < 0 : ::syscall(SYS_dup2, plan->stderr_fd, 2) < 0)
        goto failed;
    if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) < 0) goto failed;
    // Nothing of ours beyond the three streams (and the executable itself, for a script
    // whose interpreter opens it as /dev/fd/N after the exec).
    if (plan->exec_fd > 2) {
        if (plan->exec_fd > 3 && ::syscall(SYS_close_range, 3, plan->exec_fd - 1, 0) < 0) goto failed;
        if (::syscall(SYS_close_range, plan->exec_fd + 1, ~0U, 0) < 0) goto failed;
        if (::syscall(SYS_fcntl, plan->exec_fd, F_SETFD, 0) < 0) goto failed;
    } else if (::syscall(SYS_close_range, 3, ~0U, 0) < 0) {
        goto failed;
    }
    {
        unsigned long none = 0;
        if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) < 0) goto failed;
    }
    if (plan->exec_fd >= 0)
        ::syscall(SYS_execveat, plan->exec_fd, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    else
        ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
failed:
    plan->error = errno != 0 ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

ZORVA_CHILD_CODE int exec_child_plan(void* plan) { return child_main(plan); }

namespace {

// Starts the child from the calling thread; the calling thread waits (CLONE_VFORK) until the
// child has run its exec or failed.
Result<pid_t, ProcessError> clone_child(ChildPlan& plan) {
    constexpr size_t kStackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return fail(ProcessError{errno, "mmap: " + errno_text(errno)});
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    plan.parent = ::getpid();
    plan.error = 0;
    // A copy that runs an entry of its own shares nothing with us and never execs, so it is
    // not waited for.
    pid_t pid = plan.entry ? ::clone(plan.entry, static_cast<char*>(stack) + kStackBytes, SIGCHLD, plan.entry_arg)
                           : ::clone(child_main, static_cast<char*>(stack) + kStackBytes,
                                     CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStackBytes);
    if (pid < 0) return fail(ProcessError{clone_errno, "clone: " + errno_text(clone_errno)});
    if (int error = plan.error; error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(ProcessError{error, errno_text(error)});
    }
    return pid;
}

// ---- the record -------------------------------------------------------------------------------

struct Entry {
    ChildKind kind = ChildKind::Ours;
    // It leads a session of its own and adopts what its descendants orphan: while it lives,
    // everything in its session hangs below it by parent links.
    bool subreaper = false;
    bool watched = false;
    std::optional<int> status;  // reaped by the reaper; the owner collects it
};

// Facts about one process, from /proc/PID/stat.
struct ProcFacts {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0, pgid = 0, sid = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcFacts> read_facts(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The name may hold anything, ")" included: the fields start after the last ")".
    char* close = std::strrchr(buf, ')');
    if (!close) return std::nullopt;
    ProcFacts facts;
    facts.pid = pid;
    char* p = close + 1;
    std::vector<std::string_view> fields;
    while (*p && fields.size() < 21) {
        while (*p == ' ') ++p;
        char* begin = p;
        while (*p && *p != ' ') ++p;
        fields.emplace_back(begin, static_cast<size_t>(p - begin));
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    auto number = [](std::string_view text, auto& out) {
        return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
    };
    facts.state = fields[0][0];
    // fields[1] ppid, [2] pgrp, [3] session, [19] starttime
    if (!number(fields[1], facts.ppid) || !number(fields[2], facts.pgid) || !number(fields[3], facts.sid) ||
        !number(fields[19], facts.start))
        return std::nullopt;
    return facts;
}

unsigned long long boot_ticks_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(now.tv_nsec) * static_cast<unsigned long long>(hz) / 1'000'000'000ull;
}

// One process known by its pid and its start, so that a reused pid is not taken for it.
struct ProcessKey {
    pid_t pid;
    unsigned long long start;
    bool operator==(const ProcessKey&) const = default;
};
struct ProcessKeyHash {
    size_t operator()(const ProcessKey& key) const noexcept {
        return std::hash<unsigned long long>()(key.start * 1'000'003ull + static_cast<unsigned long long>(key.pid));
    }
};

// Calls visit(facts) for every process /proc shows.
template <class Visit>
void each_process(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* item = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view name(item->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
        if (auto facts = read_facts(pid)) visit(*facts);
    }
    ::closedir(proc);
}

// Appends to OUT the children of every thread of PID, from /proc/PID/task/*/children (a child
// belongs to the thread that forked it, or to the one that adopted it). A process or thread
// that is gone has none; false when a list could not be read for another reason.
bool each_child_of(pid_t pid, std::vector<pid_t>& out) {
    auto gone = [] { return errno == ENOENT || errno == ESRCH; };
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    int dir_fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return gone();
    DIR* tasks = ::fdopendir(dir_fd);
    if (!tasks) {
        ::close(dir_fd);
        return false;
    }
    bool complete = true;
    while (dirent* item = ::readdir(tasks)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        char name[sizeof item->d_name + 16];
        std::snprintf(name, sizeof name, "%s/children", item->d_name);
        int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            complete = complete && gone();
            continue;
        }
        // Read to the end: a long list comes in more than one piece.
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) complete = complete && gone();
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            while (p < end && (*p < '0' || *p > '9')) ++p;
            pid_t child = 0;
            auto [next, ec] = std::from_chars(p, end, child);
            if (next == p) break;
            if (ec == std::errc() && child > 0) out.push_back(child);
            p = next;
        }
    }
    ::closedir(tasks);
    return complete;
}

// Whether this kernel lists each thread's children in /proc (it may be built without).
bool children_files_listed() {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", ::getpid(), static_cast<int>(::gettid()));
    return ::access(path, R_OK) == 0;
}

// Set in the copy a fork makes: it has none of our threads and none of our children.
std::atomic<bool> forked_copy{false};

class Registry {
public:
    Registry()
        : owner_(::getpid()), own_group_(::getpgrp()), own_session_(::getsid(0)),
          children_listed_(children_files_listed()) {
        ::pthread_atfork(nullptr, nullptr, [] { forked_copy.store(true, std::memory_order_relaxed); });
    }

    bool active() const { return !forked_copy.load(std::memory_order_relaxed) && ::getpid() == owner_; }

    // Runs on the spawner thread.
    Result<pid_t, ProcessError> start(ChildPlan& plan, ChildKind kind) {
        std::lock_guard lock(mutex_);
        if (ending_) return fail(ProcessError{ECANCELED, "the program is ending"});
        auto pid = clone_child(plan);
        if (!pid) return pid;
        // Registered before anyone can look: an orphan scan holds the same lock.
        children_[*pid] = Entry{kind, plan.new_session && plan.child_subreaper, false, std::nullopt};
        kept_groups_.erase(*pid);
        if (kind == ChildKind::OutlivesUs) kept_groups_.insert(*pid);  // its own session
        return pid;
    }

    void record(pid_t pid) {
        std::lock_guard lock(mutex_);
        children_.try_emplace(pid, Entry{ChildKind::Ours, false, false, std::nullopt});
        kept_groups_.erase(pid);
    }

    void keep_what_it_left(pid_t pid, unsigned long long since) {
        std::lock_guard lock(mutex_);
        auto found = children_.find(pid);
        if (found == children_.end() || found->second.kind == ChildKind::Ours) return;
        kept_groups_.insert(pid);
        // The record holds only what still runs: every kept run adds to it.
        std::erase_if(kept_processes_, [](const ProcessKey& key) {
            auto facts = read_facts(key.pid);
            return !facts || facts->start != key.start;
        });
        // All it left was adopted by us as it exited: the orphans that began during its run,
        // taken now, each by itself as well as with its session and group, and all that
        // descends from them. Each is recorded by itself, those still in its session too: a
        // daemon that calls setsid just after the tool exits leaves the kept session, and is
        // still kept. What other runs leave later is not kept for having begun meanwhile.
        std::vector<pid_t> left;
        each_orphan_locked([&](const ProcFacts& facts) {
            if (!left_during_run_locked(facts, since) || left_by_others_.count({facts.pid, facts.start})) return;
            keep_locked(facts);
            left.push_back(facts.pid);
        });
        keep_descendants_locked(left, pid);
    }

    // An ordinary child that exited by itself: the orphans we adopted from it as it exited
    // are marked as its leftovers, so that a service run ending later does not take them for
    // its own. They stay ours, and end with us.
    void note_what_it_left(pid_t pid, unsigned long long since) {
        std::lock_guard lock(mutex_);
        if (!children_.count(pid)) return;
        // Only a service run still running can mistake them; with none, no look at /proc.
        bool service_running = false;
        for (const auto& [other, entry] : children_)
            service_running = service_running || (entry.kind == ChildKind::LeavesService && !entry.status);
        if (!service_running) return;
        each_orphan_locked([&](const ProcFacts& facts) {
            if (adopted_since_locked(facts, since)) left_by_others_.insert({facts.pid, facts.start});
        });
    }

    // Ends the children ROOTS (ours, not reaped yet) with everything below them: their
    // groups, their sessions, and every process that descends from them by parent links,
    // each one stopped as it is found so that nothing forks away while we look, then all
    // killed by pid. Our own group is never signalled as a whole. With ADOPTED, a root that
    // has exited also takes the orphans we adopted from it as it exited (those that began
    // during its run and are not kept): its escaped leftovers.
    void end_trees(const std::vector<pid_t>& roots, bool adopted) {
        std::lock_guard lock(mutex_);
        end_trees_locked(roots, adopted);
    }

    // Reaps PID if it exited; the reaper may have taken its status already.
    pid_t try_reap(pid_t pid, int& status) {
        std::lock_guard lock(mutex_);
        auto found = children_.find(pid);
        if (found != children_.end() && found->second.status) {
            status = *found->second.status;
            children_.erase(found);
            return pid;
        }
        pid_t got;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got != 0) children_.erase(pid);
        return got;
    }

    bool has_exited(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            auto found = children_.find(pid);
            if (found != children_.end() && found->second.status) return true;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR;  // ECHILD: nothing left to wait for
        return info.si_pid == pid;
    }

    void watch(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            auto found = children_.find(pid);
            if (found == children_.end()) return;
            found->second.watched = true;
        }
        start_reaper();
    }

    std::optional<int> status_of(pid_t pid) {
        std::lock_guard lock(mutex_);
        auto found = children_.find(pid);
        if (found == children_.end()) return std::nullopt;
        return found->second.status;
    }

    void become_subreaper() {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
        subreaper_.store(true);
        start_reaper();
    }

    void end_all() {
        if (!active()) return;
        std::vector<pid_t> ended;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            for (auto& [pid, entry] : children_) {
                // Not reaped yet, so the group and session ids still name the child's own.
                if (entry.kind != ChildKind::OutlivesUs && !entry.status) ended.push_back(pid);
            }
            end_trees_locked(ended, false);
        }
        // What they leave behind is adopted by us (as a subreaper) once they are gone: end
        // those orphans too, round after round, until nothing of ours is left running.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            bool left = false;
            {
                std::lock_guard lock(mutex_);
                for (pid_t pid : ended) {
                    auto found = children_.find(pid);
                    if (found == children_.end() || found->second.status) continue;
                    int status = 0;
                    pid_t got = ::waitpid(pid, &status, WNOHANG);
                    if (got == pid) found->second.status = status;
                    else if (got == 0) left = true;
                }
                if (subreaper_.load()) left = end_orphans_locked() || left;
            }
            if (!left || std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool kept_locked(const ProcFacts& facts) const {
        return kept_groups_.count(facts.pgid) || kept_groups_.count(facts.sid) ||
               kept_processes_.count({facts.pid, facts.start});
    }

    // An orphan adopted from one of our children that began at SINCE or later, kept or not.
    // Never one in our own session: a library's children stay there.
    bool left_during_run_locked(const ProcFacts& facts, unsigned long long since) const {
        return facts.ppid == owner_ && !children_.count(facts.pid) && facts.sid != own_session_ &&
               facts.pgid != own_group_ && facts.start >= since;
    }

    // As left_during_run_locked, and not kept.
    bool adopted_since_locked(const ProcFacts& facts, unsigned long long since) const {
        return left_during_run_locked(facts, since) && !kept_locked(facts);
    }

    void keep_locked(const ProcFacts& facts) {
        kept_processes_.insert({facts.pid, facts.start});
        kept_groups_.insert(facts.sid);
        kept_groups_.insert(facts.pgid);
    }

    // Keeps every process below ROOTS, the orphans a kept run left: a child of one that is
    // orphaned later, after it left the session, is kept too. Where the kernel lists no
    // children, the members of the run's session SESSION are what can be found.
    void keep_descendants_locked(const std::vector<pid_t>& roots, pid_t session) {
        std::vector<pid_t> queue = roots, children;
        std::unordered_set<pid_t> seen(roots.begin(), roots.end());
        bool listed = children_listed_;
        for (size_t i = 0; listed && i < queue.size(); ++i) {
            children.clear();
            listed = each_child_of(queue[i], children);
            for (pid_t child : children) {
                if (!seen.insert(child).second) continue;
                auto facts = read_facts(child);
                if (!facts) continue;
                kept_processes_.insert({facts->pid, facts->start});
                queue.push_back(child);
            }
        }
        if (listed) return;
        each_process([&](const ProcFacts& facts) {
            if (facts.sid == session) kept_processes_.insert({facts.pid, facts.start});
        });
    }

    void end_trees_locked(const std::vector<pid_t>& roots, bool adopted) {
        std::unordered_set<pid_t> below;
        std::unordered_set<pid_t> sessions;
        std::optional<unsigned long long> since;  // the earliest start of a root
        std::vector<pid_t> live_roots;
        // Whether following parent links finds all that a scan of /proc would (see
        // walk_reached_all_locked).
        bool walk = children_listed_;
        for (pid_t root : roots) {
            if (root <= 0 || root == owner_) continue;
            auto facts = read_facts(root);
            // Only our own child (running or a zombie) is walked: another process's pid is
            // not ours to take a tree from.
            if (!facts || facts->ppid != owner_) continue;
            auto entry = children_.find(root);
            if (entry == children_.end() || !entry->second.subreaper || facts->sid != root) walk = false;
            live_roots.push_back(root);
            below.insert(root);
            if (facts->sid == root) sessions.insert(root);
            since = std::min(since.value_or(facts->start), facts->start);
            ::kill(root, SIGSTOP);
            if (root != own_group_) ::kill(-root, SIGSTOP);
        }
        std::vector<pid_t> found;
        auto in_tree = [&](const ProcFacts& facts) { return below.count(facts.ppid) || sessions.count(facts.sid); };
        const std::vector<pid_t> us{owner_};
        if (walk) walk = stop_below_locked(true, us, below, found, in_tree);
        // A root that exited while we are no subreaper handed its children to a reaper above
        // us: our nearest subreaper ancestor, or the init of our pid namespace.
        if (walk && !walk_reached_all_locked(live_roots))
            walk = stop_below_locked(true, reapers_above(), below, found, in_tree);
        if (!walk) stop_below_locked(false, us, below, found, in_tree);
        for (pid_t root : live_roots) {
            if (root != own_group_) ::kill(-root, SIGKILL);
            ::kill(root, SIGKILL);
        }
        for (pid_t pid : found) ::kill(pid, SIGKILL);
        if (!adopted || live_roots.empty()) return;
        // Once a root is dead, all it orphaned is ours: what began during its run, left its
        // session and was adopted by us (as it exited by itself, or just now) goes too. Each
        // such orphan is a child of ours, so our own children are all there is to look at.
        for (pid_t root : live_roots) await_death(root);
        std::vector<pid_t> adopted_found;
        auto adopted_from_it = [&](const ProcFacts& facts) {
            return below.count(facts.ppid) ||
                   (adopted_since_locked(facts, *since) && !left_by_others_.count({facts.pid, facts.start}));
        };
        if (!children_listed_ || !stop_below_locked(true, us, below, adopted_found, adopted_from_it))
            stop_below_locked(false, us, below, adopted_found, adopted_from_it);
        for (pid_t pid : adopted_found) ::kill(pid, SIGKILL);
    }

    // Whether the walk from the ROOTS (each leading its own session, each a subreaper, all
    // sent SIGSTOP and walked) has met everything in their sessions. While a root lives,
    // what a process of its session orphans is adopted by the nearest living subreaper above
    // it: the root or one below it, never anyone outside, so every process of the session
    // (and of any group in it) hangs below the root. What a root forks with CLONE_PARENT is
    // a child of ours, and the walk looks at our children too. Only a root that exited has
    // handed its children on: to us when we are a subreaper (our children again), otherwise
    // to a reaper above us, which the walk must then look at too. A root turns zombie under the
    // same lock that hands its children on, so one that is no zombie after the walk still
    // had them when it was walked.
    bool walk_reached_all_locked(const std::vector<pid_t>& roots) const {
        if (subreaper_.load()) return true;
        for (pid_t root : roots) {
            auto facts = read_facts(root);
            if (!facts || facts->state == 'Z' || facts->state == 'X') return false;
        }
        return true;
    }

    // Every process that may have adopted what one of our children orphaned: we, our
    // ancestors (any of them may be a subreaper) and the init of our pid namespace.
    std::vector<pid_t> reapers_above() const {
        std::vector<pid_t> reapers{owner_};
        pid_t pid = owner_;
        for (int depth = 0; depth < 4096; ++depth) {
            auto facts = read_facts(pid);
            if (!facts || facts->ppid <= 0) break;
            pid = facts->ppid;
            reapers.push_back(pid);
        }
        if (std::find(reapers.begin(), reapers.end(), 1) == reapers.end()) reapers.push_back(1);
        return reapers;
    }

    // Adds to BELOW (and FOUND) every process TAKE accepts, stopping each as it is found;
    // each round looks again for what those forked meanwhile. A tree that keeps growing
    // faster than we stop it is cut off after the rounds. With WALK, the candidates are the
    // children of what is in BELOW and of the ADOPTERS (where what is orphaned below ends
    // up), read from /proc/PID/task/*/children, and false is returned if a list could not
    // be read; otherwise every process /proc shows.
    template <class Take>
    bool stop_below_locked(bool walk, const std::vector<pid_t>& adopters, std::unordered_set<pid_t>& below,
                           std::vector<pid_t>& found, Take take) {
        bool complete = true;
        auto consider = [&](const ProcFacts& facts) {
            if (facts.pid == owner_ || below.count(facts.pid) || !take(facts)) return false;
            below.insert(facts.pid);
            found.push_back(facts.pid);
            if (facts.state != 'Z') ::kill(facts.pid, SIGSTOP);
            return true;
        };
        std::vector<pid_t> queue, children;
        // Considers the children of PARENT; those taken join the queue when ENQUEUE.
        auto consider_children_of = [&](pid_t parent, bool enqueue) {
            children.clear();
            complete = each_child_of(parent, children) && complete;
            for (pid_t child : children) {
                if (child == owner_ || below.count(child)) continue;
                auto facts = read_facts(child);
                if (facts && consider(*facts) && enqueue) queue.push_back(child);
            }
        };
        for (int round = 0; round < 64; ++round) {
            size_t before = found.size();
            if (!walk) {
                each_process(consider);
            } else {
                // Breadth first, what is found in a round walked in the same round; the
                // adopters last, so that what a member handed on as it died meanwhile is seen
                // either below it or with them.
                queue.assign(below.begin(), below.end());
                for (size_t i = 0; i < queue.size(); ++i) consider_children_of(queue[i], true);
                for (pid_t adopter : adopters) consider_children_of(adopter, false);
            }
            if (found.size() == before) break;
        }
        return complete;
    }

    // Waits (briefly: it was sent SIGKILL) until our child PID has died, left unreaped.
    static void await_death(pid_t pid) {
        // One stuck in the kernel is not waited for long.
        if (process_detail::await_exit_on_pidfd(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
            return;
        for (int i = 0; i < 1000; ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (info.si_pid == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Our children that we did not start: orphans adopted from below (a process of a group
    // of ours lives in another group, never in ours). A child a library started itself
    // (in our own group) is left to it. They are read from our threads' lists of children
    // where the kernel keeps those, rather than from a scan of every process.
    template <class Visit>
    void each_orphan_locked(Visit visit) {
        auto offer = [&](const ProcFacts& facts) {
            if (facts.ppid != owner_ || facts.pgid == own_group_ || children_.count(facts.pid)) return;
            visit(facts);
        };
        std::vector<pid_t> children;
        if (!children_listed_ || !each_child_of(owner_, children)) {
            each_process(offer);
            return;
        }
        for (pid_t child : children) {
            if (children_.count(child)) continue;
            if (auto facts = read_facts(child)) offer(*facts);
        }
    }

    // Reaps exited orphans (by pid, never waitpid(-1): the statuses other waits expect stay
    // theirs).
    void reap_orphans_locked() {
        each_orphan_locked([](const ProcFacts& facts) {
            if (facts.state != 'Z') return;
            int status = 0;
            (void)::waitpid(facts.pid, &status, WNOHANG);
        });
    }

    // True while an orphan that is not kept still runs.
    bool end_orphans_locked() {
        bool left = false;
        each_orphan_locked([&](const ProcFacts& facts) {
            int status = 0;
            if (facts.state == 'Z') {
                (void)::waitpid(facts.pid, &status, WNOHANG);
                return;
            }
            if (kept_locked(facts)) return;
            if (facts.pgid != own_group_) ::kill(-facts.pgid, SIGKILL);
            ::kill(facts.pid, SIGKILL);
            left = true;
        });
        return left;
    }

    void start_reaper() {
        std::call_once(reaper_started_, [this] { std::thread([this] { reaper_loop(); }).detach(); });
    }

    void reaper_loop() {
        ::pthread_setname_np(::pthread_self(), "zorva-reaper");
        for (unsigned tick = 0;; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(mutex_);
            for (auto& [pid, entry] : children_) {
                if (!entry.watched || entry.status) continue;
                int status = 0;
                pid_t got = ::waitpid(pid, &status, WNOHANG);
                if (got == pid) entry.status = status;
            }
            if (subreaper_.load() && tick % 5 == 0) reap_orphans_locked();
        }
    }

    const pid_t owner_;
    const pid_t own_group_;
    const pid_t own_session_;
    std::mutex mutex_;
    std::unordered_map<pid_t, Entry> children_;
    std::unordered_set<pid_t> kept_groups_;
    std::unordered_set<ProcessKey, ProcessKeyHash> kept_processes_;
    std::unordered_set<ProcessKey, ProcessKeyHash> left_by_others_;
    const bool children_listed_;
    std::atomic<bool> subreaper_{false};
    bool ending_ = false;
    std::once_flag reaper_started_;
};

// Lives as long as the process: threads use it until the very end.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Registered at start-up, so a fork made before any child is started is marked as well.
[[maybe_unused]] const bool registry_made = (registry(), true);

// ---- the spawner thread -------------------------------------------------------------------------

// Children are started from this thread alone, which lives as long as the process: a child's
// parent-death signal fires when the thread that made it ends, so a child started from a
// short-lived thread would be killed with that thread.
class Spawner {
public:
    Result<pid_t, ProcessError> start(ChildPlan& plan, ChildKind kind) {
        Job job{&plan, kind};
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            }
            queue_.push_back(&job);
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job.result.has_value(); });
        return std::move(*job.result);
    }

private:
    struct Job {
        ChildPlan* plan;
        ChildKind kind;
        std::optional<Result<pid_t, ProcessError>> result;
    };

    void loop() {
        ::pthread_setname_np(::pthread_self(), "zorva-spawner");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            auto result = registry().start(*job->plan, job->kind);
            lock.lock();
            job->result.emplace(std::move(result));
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> queue_;
    bool started_ = false;
};

Spawner& spawner() {
    static Spawner* instance = new Spawner();
    return *instance;
}

}  // namespace

static thread_local bool t_outlives_children = false;

// Whether the calling thread lives as long as the children it starts need it to.
static bool on_lasting_thread() {
    // The main thread: its end is the program's (nothing of ours leaves it with pthread_exit).
    return t_outlives_children || ::gettid() == ::getpid();
}

Result<pid_t, ProcessError> start_child(ChildPlan& plan, ChildKind kind) {
    if (!registry().active()) {
        // A copy made by fork (a crash rig) leaves its children as posix_spawn did: they
        // run to their end after the copy is killed.
        plan.parent_death_signal = false;
        return clone_child(plan);
    }
    if (on_lasting_thread()) return registry().start(plan, kind);
    return spawner().start(plan, kind);
}

int reap(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        int status = 0;
        pid_t got = registry().active() ? registry().try_reap(pid, status) : ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        if (rc < 0) return -1;
    }
}

pid_t try_reap(pid_t pid, int& status) {
    if (registry().active()) return registry().try_reap(pid, status);
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool has_exited(pid_t pid) {
    if (registry().active()) return registry().has_exited(pid);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

void reap_when_exits(pid_t pid) {
    if (registry().active()) registry().watch(pid);
}

std::optional<int> exit_status(pid_t pid) {
    if (!registry().active()) return std::nullopt;
    return registry().status_of(pid);
}

void keep_what_it_left(pid_t pid, unsigned long long since) {
    if (registry().active()) registry().keep_what_it_left(pid, since);
}

void note_what_it_left(pid_t pid, unsigned long long since) {
    if (registry().active()) registry().note_what_it_left(pid, since);
}

void end_child_tree(pid_t pid, bool adopted) {
    if (pid <= 0) return;
    if (registry().active()) {
        registry().end_trees({pid}, adopted);
        return;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

unsigned long long boot_ticks() { return boot_ticks_now(); }

}  // namespace process_detail

void become_child_subreaper() {
    if (process_detail::registry().active()) process_detail::registry().become_subreaper();
}

void this_thread_outlives_its_children() noexcept { process_detail::t_outlives_children = true; }

void end_all_children() { process_detail::registry().end_all(); }

void record_started_child(int pid) {
    if (pid > 0 && process_detail::registry().active()) process_detail::registry().record(pid);
}

}  // namespace base
