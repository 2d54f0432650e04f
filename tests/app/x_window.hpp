// The X display as a person at it acts: windows asked to close as a window manager asks
// (WM_DELETE_WINDOW), a path typed into the toolkit's file chooser. Kept out of the tests'
// own files: Xlib's macros (None, Bool, Status ...) would shadow names in their headers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace x_window {

// Asks every mapped top-level window of process PID on $DISPLAY to close; how many were asked.
int ask_windows_to_close(pid_t pid);

// Waits up to LIMIT for a dialog window of process PID, then types the absolute PATH into
// it by key presses and presses Return. False when no dialog came.
bool answer_file_chooser(pid_t pid, const std::string& path, std::chrono::milliseconds limit);

}  // namespace x_window
