// kestrava.run: starts a LitServe server around a list of service objects.
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

const char* const run_serve_doc =
    "\n"
    "    Run a LitServe server with the provided API.\n"
    "\n"
    "    Args:\n"
    "        api_list: A list of LitAPI subclass instances\n"
    "        port: Port to run the server on\n"
    "        accelerator: Accelerator to use ('cpu', 'cuda', 'auto', etc.)\n"
    "        devices: Devices to use ('auto', [0], [0,1], etc.)\n"
    "        api_path: The path for the API endpoint (default: /predict)\n"
    "        spec: Optional LitServe spec (e.g., ls.OpenAISpec() or OpenAISpec())\n"
    "        host: Host to bind to (default: 0.0.0.0)\n"
    "        before_serve: Optional callback(server) called before server.run(),\n"
    "                      allowing custom endpoints to be added via server.app\n"
    "    ";

// def run_serve(api_list, port=8000, accelerator="auto", devices="auto", api_path=None,
//               spec=None, host="0.0.0.0", before_serve=None)
Ref run_serve(Call& c) {
  // Arguments arrive in parameter order, with defaults already filled by the Fn definition in
  // run_body.
  PyObject *api_list = c[0], *port = c[1], *accelerator = c[2], *devices = c[3], *api_path = c[4];
  PyObject *spec = c[5], *host = c[6], *before_serve = c[7];
  // When a spec is given, each object yielded by iterating api_list gets spec set to it and stream
  // copied from spec.stream.
  if (spec != Py_None) {
    Ref apis = Ref::steal(PyObject_GetIter(api_list));
    // PyIter_Next returns NULL both at the end and on error. The PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* raw = PyIter_Next(apis.get())) {
      Ref api = Ref::steal(raw);
      api.set_attr("spec", spec);
      api.set_attr("stream", Ref::borrow(spec).attr("stream").get());
    }
    if (PyErr_Occurred()) throw kv::PyError{};
  }
  // ls is litserve, bound in run_body. api_list is passed positionally and unchanged.
  Ref server = kv::call(c.global("ls").attr("LitServer").get(), {api_list},
                        {{"accelerator", accelerator}, {"devices", devices}, {"api_path", api_path}});
  // The callback runs only when before_serve is truthy. It receives the server before run(), so
  // endpoints can still be added.
  if (kv::truth(before_serve)) kv::call(before_serve, {server.get()});
  kv::call_method(server.get(), "run", {}, {{"port", port}, {"host", host}});
  return Ref::borrow(Py_None);
}

}  // namespace

void run_body(const kv::Namespace& ns) {
  ns.import_from("typing", {"TYPE_CHECKING"});
  ns.import_from("typing", {"Callable"});
  ns.import_from("typing", {"Literal"});
  ns.import_from("typing", {"Optional"});
  ns.import_from("typing", {"Union"});
  ns.import("litserve", "ls");

  Ref str = ns.get("str");
  Ref optional = ns.get("Optional");
  Ref optional_str = Ref::steal(PyObject_GetItem(optional.get(), str.get()));
  Ref optional_callable = Ref::steal(PyObject_GetItem(optional.get(), ns.get("Callable").get()));
  kv::def(ns, Fn("run_serve",
                 {"api_list", "port", "accelerator", "devices", "api_path", "spec", "host", "before_serve"},
                 run_serve)
                  .defaults({kv::integer(8000).get(), kv::name("auto"), kv::name("auto"), Py_None,
                             Py_None, kv::text("0.0.0.0").get(), Py_None})
                  .annotate("api_list", ns.get("list").get())
                  .annotate("port", ns.get("int").get())
                  .annotate("accelerator", str.get())
                  .annotate("devices", str.get())
                  .annotate("api_path", optional_str.get())
                  .annotate("host", str.get())
                  .annotate("before_serve", optional_callable.get())
                  .doc(run_serve_doc));
}

}  // namespace kestrava
