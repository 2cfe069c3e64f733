#include "modules.hpp"
namespace kestrava {
void debug_utils_body(const kv::Namespace&) {}
}  // namespace kestrava
