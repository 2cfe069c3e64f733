#include "modules.hpp"
namespace kestrava {
void run_body(const kv::Namespace&) {}
}  // namespace kestrava
