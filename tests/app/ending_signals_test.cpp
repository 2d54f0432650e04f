// The ending signals in a copy of the program that fork made and that has not run its exec
// yet (a library's child, the managed browser's): the signal is the copy's own. It takes its
// default action there and never reaches the pipe that would end the program itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "zorva/app/ending_signals.hpp"

namespace {

// In a child of the test (the death test's): the handlers and the ending thread, then a copy
// made by fork is sent each signal in turn. 0 when each copy died by its signal and the
// program still runs half a second later; 2 when a copy did not die by it; 128 plus the
// signal when the program was ended.
[[noreturn]] void signal_each_forked_copy() {
    app::take_ending_signals();
    app::start_ending_thread();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t copy = ::fork();
        if (copy == 0) {
            ::kill(::getpid(), sig);
            std::_Exit(7);  // the handler passed it on instead
        }
        int status = 0;
        while (::waitpid(copy, &status, 0) < 0) {
        }
        if (!WIFSIGNALED(status) || WTERMSIG(status) != sig) std::_Exit(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::_Exit(0);
}

TEST(EndingSignals, ASignalToAForkedCopyEndsTheCopyAloneByItsDefaultAction) {
    EXPECT_EXIT(signal_each_forked_copy(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
