#pragma once
// Within the git driver: the environment a run over an untrusted checkout never hands on.
#include "zorva/git/command.hpp"

namespace zorva::git {

// Removes from COMMAND's environment every variable of the shared list of removed git
// variables (base/git_environment.hpp) that it would otherwise inherit.
void remove_inherited_git_variables(GitCommand& command);

}  // namespace zorva::git
