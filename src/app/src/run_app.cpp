// Process entry: git environment, invocation check, the context thread, the single-instance
// claim, the shell with its setup hook and dispatcher, and the event loop.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>
#include <thread>

#include <fmt/format.h>

#include "zorva/app/dispatcher.hpp"
#include "zorva/app/ending_signals.hpp"
#include "zorva/app/setup.hpp"
#include "zorva/app/shell_commands.hpp"
#include "zorva/app/sign_in_setup.hpp"
#include "zorva/app/startup.hpp"
#include "zorva/app_context/app_context.hpp"
#include "zorva/app_context/front_end.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/platform/folders.hpp"
#include "zorva/platform/opener.hpp"
#include "zorva/platform/shell.hpp"
#include "zorva/platform/single_instance.hpp"
#include "quenox/git/runner.hpp"
#include "zorva/git/scratch.hpp"

namespace app {
namespace {

constexpr size_t kContextStackBytes = 8u << 20;
// Longer than any delivery can take: the relay client and every HTTPS request have deadlines.
constexpr std::chrono::seconds kCallbackLaunchLimit{120};
constexpr const char* kFailedToStart = "Vorlan Zorva failed to start.\n";

[[noreturn]] void fail_start() {
    base::end_all_children();  // a start that failed half-way leaves nothing of ours running
    std::fputs(kFailedToStart, stderr);
    std::exit(1);
}

struct ContextJob {
    std::optional<app_context::AppContext> context;
    std::string failure;
};

// The context is built on a thread of its own with a large stack: the builder parses the
// whole configuration and may recurse deeply.
app_context::AppContext build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto& job = *static_cast<ContextJob*>(data);
            ::pthread_setname_np(::pthread_self(), "zorva-context");
            try {
                job.context = app_context::build_app_context(app_context::front_end_assets);
            } catch (const std::exception& error) {
                job.failure = error.what();
            } catch (...) {
                job.failure = "unknown failure";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Vorlan Zorva: creating the generated application context failed: %s\n",
                     job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.context);
}

platform::ShellConfig shell_config(const app_context::AppContext& context, std::shared_ptr<platform::Opener> opener) {
    platform::ShellConfig config;
    config.product_name = context.config.product_name;
    config.version = context.config.version;
    config.identifier = context.config.identifier;
    for (const auto& window : context.config.app.windows) {
        if (!window.create_at_start || window.url.kind != app_context::WindowUrl::Kind::app) continue;
        config.windows.push_back(platform::WindowSpec{window.label, window.title, window.url.value,
                                                      static_cast<int>(window.width), static_cast<int>(window.height),
                                                      window.resizable, window.center});
    }
    if (context.default_window_icon) config.window_icon_png = context.default_window_icon->png;
    config.fetch_asset = [assets = context.assets](std::string_view path) -> std::optional<platform::Asset> {
        auto served = assets->serve(path);
        if (!served) return std::nullopt;
        platform::Asset asset;
        asset.mime_type = std::string(served->mime_type);
        asset.body.assign(served->bytes.begin(), served->bytes.end());
        if (served->content_security_policy)
            asset.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        return asset;
    };
    config.check_access = [access = context.access](std::string_view window, bool origin_is_app,
                                                    std::string_view command) -> base::Result<void> {
        return access->check(command, window, origin_is_app);
    };
    config.open_external = [opener = std::move(opener)](std::string_view url) { (void)opener->open(url); };
    return config;
}

std::filesystem::path data_folder(const std::string& identifier) {
    auto data = platform::local_data_dir(identifier);
    if (!data) {
        std::fprintf(stderr, "Vorlan Zorva: %s\n", data.error().c_str());
        fail_start();
    }
    return *data;
}

std::filesystem::path instance_folder(const std::string& identifier, const std::filesystem::path& data_dir) {
    if (auto runtime = platform::runtime_dir()) return *runtime / identifier;
    return data_dir / "instance";
}

// Start-up stopped in the setup hook. The hook names the troubles of the secret stores
// itself; what keeps the data folder from being used (a folder we may not enter, a file we
// may not read or write, a disk that takes no more) is found here and named before the
// fixed line, as the store's own failure code would not say it.
[[noreturn]] void fail_setup(const std::filesystem::path& data_dir) {
    if (auto trouble = platform::folder_trouble(data_dir, data_dir / "state"))
        std::fprintf(stderr, "Vorlan Zorva: the data folder cannot be used: %s\n", trouble->c_str());
    fail_start();
}

std::string holder_name(const platform::DataFolderHolder& holder) {
    return holder.pid ? fmt::format("Vorlan Zorva (pid {})", *holder.pid) : std::string("Vorlan Zorva");
}

// Said by a start that handed its links over and ends: where they went, and, for a start
// whose own input would have been its commands, that this input is not read.
void say_handed_over(const platform::HandedOver& peer, bool headless_here, std::string_view who) {
    if (peer.headless)
        std::fprintf(stderr, "Vorlan Zorva: already running headless%.*s; handed this start's links over to it.\n",
                     static_cast<int>(who.size()), who.data());
    else
        std::fprintf(stderr, "Vorlan Zorva: already running%.*s; handed this start over to the running window.\n",
                     static_cast<int>(who.size()), who.data());
    if (headless_here)
        std::fputs("Vorlan Zorva: this start's input is not read; send its commands to the running instance.\n", stderr);
}

// One program per data folder: a start, or a sign-in redirect's launch, from another session
// (another runtime folder, or none) finds the folder held and hands its links to the
// holder, or ends with one line naming it. Either way it has opened, made and set aside
// nothing of the state. The lock is kept until the process ends.
void settle_data_folder(const std::filesystem::path& data_dir, const std::vector<std::string>& links,
                        bool callback_launch, bool headless_here, std::optional<platform::DataFolderLock>& kept) {
    // The lock, kept for good, or who holds the folder.
    auto held_by = [&](auto claim) -> std::optional<platform::DataFolderHolder> {
        if (!claim) {
            std::fprintf(stderr, "Vorlan Zorva: cannot use the data folder %s: %s\n", data_dir.c_str(), claim.error().c_str());
            fail_start();
        }
        if (auto* lock = std::get_if<platform::DataFolderLock>(&*claim)) {
            kept.emplace(std::move(*lock));
            return std::nullopt;
        }
        return std::get<platform::DataFolderHolder>(*claim);
    };
    auto first = held_by(platform::claim_data_folder(data_dir / "state"));
    if (!first) return;
    platform::DataFolderHolder holder = std::move(*first);
    base::Result<platform::HandedOver> handed = base::fail(std::string("it takes no hand-over"));
    if (holder.endpoint) handed = platform::hand_over_to_endpoint(*holder.endpoint, links);
    // A holder that is ending took nothing: this start runs once it is gone.
    if (handed && handed->ending) {
        auto still = held_by(platform::claim_data_folder_once_ended(data_dir / "state"));
        if (!still) return;
        holder = std::move(*still);
        handed = base::fail(std::string("it is ending and did not end in time"));
    }
    if (handed) {
        const std::string where = holder.pid ? fmt::format(" on this data folder (pid {})", *holder.pid)
                                             : std::string(" on this data folder");
        if (!callback_launch) say_handed_over(*handed, headless_here, where);
        std::exit(0);
    }
    if (callback_launch)
        std::fprintf(stderr, "Vorlan Zorva: the sign-in redirect was not handed to the running instance: %s runs on "
                             "the data folder %s, and %s\n",
                     holder_name(holder).c_str(), data_dir.c_str(), handed.error().c_str());
    else
        std::fprintf(stderr, "Vorlan Zorva: %s already runs on the data folder %s and this start could not be handed "
                             "to it (%s); use that one, or end it first, or give this start a data folder of its own "
                             "(XDG_DATA_HOME=...).\n",
                     holder_name(holder).c_str(), data_dir.c_str(), handed.error().c_str());
    std::exit(1);
}

// Links that later launches hand over, kept until the shell's deep links exist: the
// instance is claimed before the shell is made.
class HandedLinks {
public:
    // Links are taken until the shell's deep links close (the application is ending).
    bool taking() {
        std::lock_guard lock(mutex_);
        return !target_ || !target_->closed();
    }
    void deliver(std::vector<std::string> urls) {
        std::unique_lock lock(mutex_);
        if (!target_) {
            early_.push_back(std::move(urls));
            return;
        }
        platform::DeepLinks* target = target_;
        lock.unlock();
        target->notify(urls);
        for (std::string& url : urls) base::wipe(url);
    }
    void attach(platform::DeepLinks& links) {
        std::vector<std::vector<std::string>> early;
        {
            std::lock_guard lock(mutex_);
            target_ = &links;
            early.swap(early_);
        }
        for (auto& urls : early) {
            links.notify(urls);
            for (std::string& url : urls) base::wipe(url);
        }
    }

private:
    std::mutex mutex_;
    platform::DeepLinks* target_ = nullptr;
    std::vector<std::vector<std::string>> early_;
};

}  // namespace

void run_app(int argc, char** argv) {
    // Still single-threaded: the environment may be changed safely only now.
    quenox::scrub_inherited_git_environment();
    ensure_git_long_paths();  // 1
    base::limit_allocator_arenas();
    ::signal(SIGPIPE, SIG_IGN);
    // A write past the user's file-size limit (ulimit -f) fails with EFBIG, and its caller
    // names the cause; the default action would end us with no word and our children left.
    ::signal(SIGXFSZ, SIG_IGN);
    start_ending_thread();  // the handlers are in place since main began
    // A grandchild that leaves its group (setsid) is still ours to end.
    base::become_child_subreaper();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    InvocationClass invocation = classify_invocation(args);  // 2
    if (invocation.refused) {
        std::fputs(kRefusedInvocationLine, stderr);
        std::exit(2);
    }

    app_context::AppContext context = build_context_on_thread();  // 3
    if (invocation.callback_launch) context.config.app.windows.clear();  // 4
    std::vector<std::string> startup_links = platform::deep_links_in_args(args);

    // One instance per user, settled before anything else: a launch that only carries links
    // to the running instance hands them over before it opens, makes or sets aside any
    // local state (it may have been started with another secret store, and the state is
    // not its own). A callback launch never becomes the instance; with none running it
    // delivers the sign-in redirect through the callback relay.
    // The data folder is held as well, whatever the session: a second program on it would
    // keep its own copy of the state and overwrite what the first acknowledged.
    HandedLinks handed;
    std::unique_ptr<platform::InstanceListener> instance;
    static std::optional<platform::DataFolderLock> data_lock;
    auto kind = platform::choose_shell_kind();
    const bool headless_here = kind && *kind == platform::ShellKind::headless;
    const std::filesystem::path data_dir = data_folder(context.config.identifier);
    const std::filesystem::path folder = instance_folder(context.config.identifier, data_dir);
    if (invocation.callback_launch) {
        auto handed_over = platform::hand_over_to_running_instance(folder, startup_links);
        if (!handed_over) {
            std::fprintf(stderr, "Vorlan Zorva: the sign-in redirect was not handed to the running instance: %s\n",
                         handed_over.error().c_str());
            std::exit(1);
        }
        if (*handed_over) std::exit(0);
        settle_data_folder(data_dir, startup_links, true, headless_here, data_lock);
    } else {
        settle_data_folder(data_dir, startup_links, false, headless_here, data_lock);
        auto claim = platform::claim_single_instance(
            folder, startup_links, [&handed](std::vector<std::string> urls) { handed.deliver(std::move(urls)); },
            [&handed] { return handed.taking(); }, headless_here);
        if (!claim) {
            std::fprintf(stderr, "Vorlan Zorva: %s\n", claim.error().c_str());
            fail_start();
        }
        if (claim->role == platform::InstanceRole::handed_over) {
            say_handed_over(claim->peer, headless_here, "");
            std::exit(0);
        }
        instance = std::move(claim->listener);
        if (auto named = data_lock->name_endpoint(claim->endpoint); !named) {
            std::fprintf(stderr, "Vorlan Zorva: %s\n", named.error().c_str());
            fail_start();
        }
        // Scratch repositories are kept per checkout from here on; what an earlier run
        // that was killed left of its own goes first.
        zorva::git::keep_scratch_folders();
    }

    if (!kind) {
        std::fprintf(stderr, "Vorlan Zorva: %s\n", kind.error().c_str());
        fail_start();
    }
    if (*kind == platform::ShellKind::headless && !std::getenv("VORLAN_ZORVA_SHELL"))
        std::fputs("Vorlan Zorva: no display; running the headless shell (JSON lines on stdin and stdout).\n", stderr);

    base::RuntimeOptions threads;
    auto forced = forced_blocking_threads(std::getenv("VORLAN_ZORVA_BLOCKING_THREADS"));
    if (!forced) {
        std::fprintf(stderr, "Vorlan Zorva: %s\n", forced.error().c_str());
        fail_start();
    }
    threads.blocking_threads = *forced;

    std::shared_ptr<platform::Opener> opener = platform::make_xdg_opener();
    auto shell_or = platform::create_shell(*kind, shell_config(context, opener));  // 5
    if (!shell_or) {
        std::fprintf(stderr, "Vorlan Zorva: %s\n", shell_or.error().c_str());
        fail_start();
    }
    std::unique_ptr<platform::Shell> shell = std::move(*shell_or);
    shell->deep_links().set_startup_links(startup_links);
    handed.attach(shell->deep_links());

    auto* runtime = new base::Runtime(threads);  // lives until the process ends; tasks may outlive main
    auto* application = new Application{*shell, *runtime, {}};
    static CommandTable table;
    register_all_commands(table);

    SetupOptions options;
    options.callback_launch = invocation.callback_launch;
    options.identifier = context.config.identifier;
    options.keep_awake = platform::make_logind_keep_awake();
    if (!setup_app(*application, options)) fail_setup(data_dir);  // 6
    shell->set_invoke_handler(
        [application](platform::Invocation& call) { return dispatch_command(*application, table, call); });
    if (!shell->open_windows()) fail_start();

    int status = shell->run();  // 7
    shell->deep_links().close();  // ending: a later start waits for us to be gone
    // A callback launch has no input of its own to wait for: the loop may have ended before
    // the redirect was handed over, so the process ends only once the delivery has.
    if (auto launch = application->states.find<CallbackLaunchWait>()) {
        if (auto delivered = launch->wait(kCallbackLaunchLimit)) status = *delivered;
    }
    base::end_all_children();  // end of input or the last window closed: nothing we started lives on
    zorva::git::remove_kept_scratch_folders();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);  // worker threads may be mid-task; nothing of theirs needs tearing down
}

}  // namespace app
