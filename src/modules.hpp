// The bodies of the package's modules, one file each.
#pragma once

#include "runtime/runtime.hpp"

namespace kestrava {

void package_body(const kv::Namespace& ns);
void base_body(const kv::Namespace& ns);
void filebase_body(const kv::Namespace& ns);
void nnfilebase_body(const kv::Namespace& ns);
void debug_utils_body(const kv::Namespace& ns);
void run_body(const kv::Namespace& ns);
void cli_body(const kv::Namespace& ns);

}  // namespace kestrava
