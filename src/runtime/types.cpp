/*
 * Sets up the function, coroutine and importer types once; if setup fails, `ready` stays false and
 * a later call runs it again.
 */
#include "runtime/internal.hpp"

namespace kv {

int init_types() {
  static bool ready = false;
  if (ready) return 0;
  if (init_function_type() < 0 || init_coroutine_types() < 0 || init_importer_type() < 0) return -1;
  ready = true;
  return 0;
}

}  // namespace kv
