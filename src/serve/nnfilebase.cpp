#include "modules.hpp"
namespace kestrava {
void nnfilebase_body(const kv::Namespace&) {}
}  // namespace kestrava
