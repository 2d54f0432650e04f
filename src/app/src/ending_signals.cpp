// The ending signals: handlers that pass the signal on through a pipe (all they may safely
// do on an arbitrary thread), and one thread that ends the program when one arrives.
#include "zorva/app/ending_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "zorva/base/process.hpp"
#include "zorva/git/scratch.hpp"

namespace app {
namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

int passed_read = -1;
int passed_write = -1;
pid_t owner = 0;

// Async-signal-safe: one write to a non-blocking pipe, errno kept for the interrupted code.
// A full pipe already holds a signal to end on, so a lost byte loses nothing. In a copy made
// by fork that has not run its exec yet (a library's child, the managed browser's), the
// signal is that copy's own: it takes the default action there, never ends us.
void pass_on(int sig) {
    int saved = errno;
    if (::getpid() != owner) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(sig, &fallback, nullptr);
        ::raise(sig);
        errno = saved;
        return;
    }
    unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(passed_write, &number, 1);
    errno = saved;
}

void restore_defaults() {
    for (int sig : kEndingSignals) ::signal(sig, SIG_DFL);
}

}  // namespace

void take_ending_signals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;  // the default action ends us: nothing better to do
    passed_read = ends[0];
    passed_write = ends[1];
    owner = ::getpid();
    (void)::fcntl(passed_write, F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = pass_on;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int sig : kEndingSignals) ::sigaction(sig, &action, nullptr);
    // A mask inherited from whoever started us must not keep them from any thread.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals) sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

void start_ending_thread() {
    if (passed_read < 0) return;
    try {
        std::thread([] {
            ::pthread_setname_np(::pthread_self(), "zorva-signals");
            unsigned char number = 0;
            for (;;) {
                ssize_t got = ::read(passed_read, &number, 1);
                if (got == 1) break;
                if (got < 0 && errno == EINTR) continue;
                return;  // cannot happen while we hold the writing end
            }
            base::end_all_children();
            zorva::git::remove_kept_scratch_folders();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(128 + number);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to end us in order: the signals keep their default action instead of
        // waiting unread in the pipe.
        restore_defaults();
    }
}

}  // namespace app
