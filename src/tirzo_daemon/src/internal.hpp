#pragma once
// Helpers shared by this module's sources.
#include <string>

namespace tirzo_daemon {

// A verbatim drive path ("\\?\C:...") without its four prefix characters; anything else as
// it is.
std::string strip_verbatim_drive(std::string text);

}  // namespace tirzo_daemon
