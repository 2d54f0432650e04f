#pragma once
// Within the git driver: the environment a run over an untrusted checkout never hands on.
#include "zorva/git/command.hpp"

namespace zorva::git {

// Removes from COMMAND's environment the variables that choose the programs git runs and
// the trace files it writes.
void remove_program_and_trace_variables(GitCommand& command);

}  // namespace zorva::git
