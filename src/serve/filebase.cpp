#include "modules.hpp"
namespace kestrava {
void filebase_body(const kv::Namespace&) {}
}  // namespace kestrava
