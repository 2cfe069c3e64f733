// The extension's entry: the module definition, the module table and the package body.
#include "modules.hpp"

namespace kestrava {

namespace {

// Each entry gives a module name, a boolean and the function that fills its namespace. The boolean
// is true only for kestrava and kestrava.serve, the entries with others named beneath them.
// kestrava.serve has no body.
const kv::ModuleEntry module_table[] = {
    {"kestrava", true, package_body},
    {"kestrava.cli", false, cli_body},
    {"kestrava.run", false, run_body},
    {"kestrava.serve", true, nullptr},
    {"kestrava.serve.base", false, base_body},
    {"kestrava.serve.debug_utils", false, debug_utils_body},
    {"kestrava.serve.filebase", false, filebase_body},
    {"kestrava.serve.nnfilebase", false, nnfilebase_body},
};

// Py_mod_exec slot. The runtime types are created first, and the table is installed before
// package_body runs its relative imports. An exception inside guarded yields NULL, which becomes
// -1.
int exec_package(PyObject* module) noexcept {
  if (kv::init_types() < 0) return -1;
  PyObject* ok = kv::guarded([&]() -> PyObject* {
    kv::install_module_table(module, module_table, sizeof module_table / sizeof module_table[0]);
    kv::Namespace ns(kv::Ref::steal(PyObject_GetAttrString(module, "__dict__")));
    package_body(ns);
    return Py_None;
  });
  return ok ? 0 : -1;
}

PyModuleDef_Slot package_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_package)}, {0, nullptr}};

PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "kestrava", nullptr, 0, nullptr, package_slots,
                           nullptr, nullptr, nullptr};

}  // namespace

void package_body(const kv::Namespace& ns) {
  // Level 1 resolves these names relative to the kestrava package, for example serve.base as
  // kestrava.serve.base.
  ns.import_from("serve.base", {"BaseLitAPI"}, 1);
  ns.import_from("serve.filebase", {"RequestLitAPI"}, 1);
  ns.import_from("serve.nnfilebase", {"NNRequestLitAPI"}, 1);
  ns.import_from("run", {"run_serve"}, 1);
  ns.import_star("fastapi");
  ns.import_from("litserve.specs.openai", {"OpenAISpec", "ChatMessage"});
}

}  // namespace kestrava

PyMODINIT_FUNC PyInit_kestrava(void) { return PyModuleDef_Init(&kestrava::package_def); }
