#pragma once

#include "runtime/runtime.hpp"

namespace kestrava {

// What concatenating the items of `for chunk in file` onto b"" gives (same result, same errors):
// the bytes the file yields from its current position to its end.
kv::Ref read_whole(PyObject* file);

}  // namespace kestrava
