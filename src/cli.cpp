#include "modules.hpp"
namespace kestrava {
void cli_body(const kv::Namespace&) {}
}  // namespace kestrava
