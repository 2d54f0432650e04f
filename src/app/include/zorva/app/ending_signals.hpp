#pragma once
// SIGTERM, SIGINT and SIGHUP end the program as its other ways out do: every child we started
// ends with it, and the exit status is 128 plus the signal's number.

namespace app {

// Installs the handlers, first thing in main: whichever thread the kernel delivers one of
// the signals to (a library may have started threads before main, with any signal mask),
// the handler only writes the signal's number to a pipe. Until the ending thread runs, a
// signal waits in the pipe.
void take_ending_signals();

// Starts the thread that reads that pipe and ends the program: our children first, then the
// process. Once the environment is settled (it starts a thread).
void start_ending_thread();

}  // namespace app
