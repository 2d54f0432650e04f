#pragma once
// The variables of a parent's environment that no git run of ours hands on: the one list
// the application's git driver, the worktree engine and the sidecar host all remove.
#include <string>
#include <vector>

namespace base {

// The names to remove from a git child's environment: every fixed name of the list, and
// every variable this process's environment holds under one of the list's prefixes (git
// grows new trace variables, and each names a file it would write).
[[nodiscard]] std::vector<std::string> removed_git_variables();

// Takes out of this process's own environment the variables that move git onto another
// repository (its folders, index, objects or namespace), so that nothing we start inherits
// them. Only while the process is single-threaded.
void remove_repository_git_variables();

}  // namespace base
