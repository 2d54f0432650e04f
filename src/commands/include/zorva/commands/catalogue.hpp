#pragma once
// The command console's catalogue: every command of a table with its argument keys in the
// order they are read and, where the module gives one, an example argument object.

#include <string>

#include "zorva/base/result.hpp"
#include "zorva/commands/command_table.hpp"

namespace commands {

// A JSON array, ascending by name, one element a line:
//   {"name":"zorva_…","keys":["request"],"example":"{\"request\":{…}}","summary":"…"}
// with "carriesSecret":true added for a command whose arguments may carry a secret.
// The example is compact JSON text, so the page keeps its member order exactly (a script
// object would put integer-like keys first). Fails, naming the command, for an entry
// registered without its description (no example, or no summary), a summary that is not
// one line, and an example that is not an object whose keys are exactly the entry's keys
// in the same order: such a template would be refused by the command it stands for. The
// build writes the console's catalogue with it, so such a table does not build.
[[nodiscard]] base::Result<std::string> catalogue_json(const CommandTable& table);

// The ES module the front end imports: `export const catalogue = <catalogue_json>;`.
[[nodiscard]] base::Result<std::string> catalogue_module(const CommandTable& table);

}  // namespace commands
