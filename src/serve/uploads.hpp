#pragma once

#include "runtime/runtime.hpp"

namespace kestrava {

// The bytes an upload's file yields from its current position to its end, exactly what
// concatenating the items of `for chunk in file` onto b"" gives (same result, same errors).
kv::Ref read_whole(PyObject* file);

}  // namespace kestrava
