#pragma once
// For documents that carried secrets (tokens, passwords, keys): every string of the
// document, keys included, is overwritten with zeros and emptied before its memory goes back
// to the heap.
#include "zorva/base/json.hpp"

namespace base::json {

void wipe_document(Value& value) noexcept;

}  // namespace base::json
