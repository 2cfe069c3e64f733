// kestrava.cli: the command-line launcher. Loads a service object by its fully qualified name
// and serves it through run_serve.
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

const char* const parse_fully_qualified_name_doc =
    "\n"
    "    Parse a fully qualified name (module.ClassName) and return module and class names.\n"
    "    \n"
    "    Args:\n"
    "        fqn: A string in the format \"module.submodule.ClassName\" or \"module.ClassName\"\n"
    "        \n"
    "    Returns:\n"
    "        tuple: (module_path, class_name)\n"
    "    ";

const char* const load_api_module_doc =
    "\n"
    "    Load an API class from a fully qualified name.\n"
    "    \n"
    "    Args:\n"
    "        fully_qualified_name: A string in the format \"module.submodule.ClassName\"\n"
    "        \n"
    "    Returns:\n"
    "        The class object\n"
    "    ";

// Builds one str by applying str() to each piece in turn and appending the result to an
// accumulator that starts empty. For example, "Module ", "pkg.sub" and " does not have..." become
// a single message.
Ref concat(std::initializer_list<PyObject*> pieces) {
  Ref out = kv::text("");
  for (PyObject* p : pieces) out = Ref::steal(PyUnicode_Concat(out.get(), Ref::steal(PyObject_Str(p)).get()));
  return out;
}

// def parse_fully_qualified_name(fqn: str)
Ref parse_fully_qualified_name(Call& c) {
  // fqn is the first positional argument. It is read through the sequence and split protocols, so
  // any object that answers them is accepted.
  PyObject* fqn = c[0];
  Ref dot = Ref::borrow(kv::name("."));
  // For a str this is a substring test. A result of -1 means the Python error is already set, and
  // it is raised as PyError.
  int has_dot = PySequence_Contains(fqn, dot.get());
  if (has_dot < 0) throw kv::PyError{};
  // With no dot at all, for example "Model", this raises ValueError("Invalid fully qualified name:
  // Model. Expected format: module.ClassName").
  if (!has_dot) {
    Ref message = concat({kv::text("Invalid fully qualified name: ").get(), fqn,
                          kv::text(". Expected format: module.ClassName").get()});
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw kv::PyError{};
  }
  // parts = fqn.split("."); return ".".join(parts[:-1]), parts[-1] -- `split` may be a
  // subclass's and answer anything, so parts is read only by subscription. A str's own split
  // gives a list: sliced and indexed directly, without a slice object.
  const bool own_list = PyUnicode_CheckExact(fqn);
  // A maxsplit of -1 splits at every dot.
  Ref parts = own_list ? Ref::steal(PyUnicode_Split(fqn, dot.get(), -1))
                       : kv::call_method(fqn, "split", {dot.get()});
  // "." is a str of our own: its join is the interpreter's.
  Ref module_path, object_name;
  // The dot check above guarantees at least two parts. For example, "pkg.sub.Api" gives
  // ["pkg","sub","Api"] and count 3. The slice [0,2) is joined to "pkg.sub", and "Api" is the
  // object name. ".Api" gives an empty module path.
  if (own_list) {  // a list of ours, never empty
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    Ref module_parts = Ref::steal(PyList_GetSlice(parts.get(), 0, count - 1));
    module_path = Ref::steal(PyUnicode_Join(dot.get(), module_parts.get()));
    object_name = Ref::borrow(PyList_GET_ITEM(parts.get(), count - 1));
  } else {
    Ref last = kv::integer(-1);
    // slice(None, -1, None) is parts[:-1]. The object itself resolves the negative bound.
    Ref all_but_last = Ref::steal(PySlice_New(nullptr, last.get(), nullptr));
    Ref module_parts = Ref::steal(PyObject_GetItem(parts.get(), all_but_last.get()));
    module_path = Ref::steal(PyUnicode_Join(dot.get(), module_parts.get()));
    object_name = Ref::steal(PyObject_GetItem(parts.get(), last.get()));
  }
  // Always a 2-tuple (module_path, object_name), which load_api_module unpacks.
  return kv::tuple({module_path.get(), object_name.get()});
}

// Imports through the namespace's importlib global, then takes getattr(module, object_name).
// Errors from either step propagate, and load_api_module sorts them by type.
Ref import_and_get(const Call& c, PyObject* module_path, PyObject* object_name) {
  Ref module = kv::call(c.global("importlib").attr("import_module").get(), {module_path});
  return Ref::steal(PyObject_GetAttr(module.get(), object_name));
}

// def load_api_module(fully_qualified_name: str)
Ref load_api_module(Call& c) {
  // The parser is looked up as a module global at call time. Its result must unpack to exactly two
  // items.
  Ref split = kv::call(c.global("parse_fully_qualified_name").get(), {c[0]});
  std::vector<Ref> names = kv::unpack(split.get(), 2);
  PyObject *module_path = names[0].get(), *class_name = names[1].get();
  PyObject* import_error = PyExc_ImportError;
  // Any Exception from the first attempt reaches the handler. Only ImportError and AttributeError
  // are reworded, and every other exception is re-raised as it was.
  return kv::try_except(
      PyExc_Exception, [&] { return import_and_get(c, module_path, class_name); },
      [&](kv::Caught& first) -> Ref {
        if (first.matches(import_error)) {
          // Retry with the working directory first on the module search path.
          Ref os = Ref::steal(PyImport_ImportModule("os"));
          Ref sys = Ref::steal(PyImport_ImportModule("sys"));
          Ref cwd = kv::call_method(os.get(), "getcwd");
          // This is sys.path.insert(0, os.getcwd()). The entry stays at the front of sys.path
          // after this call, and each retry inserts it again.
          kv::call_method(sys.attr("path").get(), "insert", {kv::integer(0).get(), cwd.get()});
          // The second attempt catches only ImportError. Anything else it raises, such as
          // AttributeError, propagates as it is.
          return kv::try_except(
              import_error, [&] { return import_and_get(c, module_path, class_name); },
              [&](kv::Caught& second) -> Ref {
                // The message joins both failures, for example "\nCould not import module pkg.sub:
                // \n<first error> OR <second error>".
                Ref message = concat({kv::text("\nCould not import module ").get(), module_path,
                                      kv::text(": \n").get(), first.value(), kv::text(" OR ").get(),
                                      second.value()});
                second.raise_in_handler(import_error, message.get());
              });
        }
        // The module was imported, but the name is missing from it.
        if (first.matches(PyExc_AttributeError)) {
          Ref message = concat({kv::text("Module ").get(), module_path,
                                kv::text(" does not have an object named ").get(), class_name});
          first.raise_in_handler(PyExc_AttributeError, message.get());
        }
        first.reraise();
      });
}

// Reads the --devices text as a Python literal; anything unreadable means "auto".
Ref devices_value(PyObject* text) {
  // Exactly "auto" is returned as the str "auto" without parsing.
  Ref auto_text = kv::text("auto");
  int is_auto = PyObject_RichCompareBool(text, auto_text.get(), Py_EQ);
  if (is_auto < 0) throw kv::PyError{};
  if (is_auto) return auto_text;
  // Spaces and tabs are stripped first, so " [0,1] " becomes the list [0, 1] and "2" becomes the
  // int 2. Any Exception, for example from "cuda:0", falls back to "auto".
  return kv::try_except(
      PyExc_Exception,
      [&] {
        Ref ast = Ref::steal(PyImport_ImportModule("ast"));
        Ref stripped = kv::call_method(text, "strip", {kv::text(" \t").get()});
        return kv::call_method(ast.get(), "literal_eval", {stripped.get()});
      },
      [&](kv::Caught&) { return auto_text; });
}

// The program name for the usage line. Under `python -m kestrava.cli`, sys.argv[0] is the path of
// the shared library, which argparse would show; name the command that was run instead. Otherwise
// (the kestrava command, a script) argparse's own default holds: an empty Ref.
Ref program_name(const Call& c) {
  // The check runs against sys.modules["__main__"]. If that module has no spec or the spec has no
  // name, the result is the empty Ref.
  Ref modules = c.global("sys").attr("modules");
  Ref main_module = kv::call_method(modules.get(), "get", {kv::text("__main__").get()});
  Ref spec = kv::optional_attr(main_module.get(), "__spec__");
  Ref spec_name = spec ? kv::optional_attr(spec.get(), "name") : Ref();
  if (!spec_name) return Ref();
  int run_as_module = PyObject_RichCompareBool(spec_name.get(), kv::text("kestrava.cli").get(), Py_EQ);
  if (run_as_module < 0) throw kv::PyError{};
  return run_as_module ? kv::text("python -m kestrava.cli") : Ref();
}

// def main() -> None
Ref main(Call& c) {
  Ref description = kv::text("Kestrava - Model Serving Framework");
  Ref prog = program_name(c);
  // prog is passed only when program_name gave one. Otherwise argparse picks its own program name.
  Ref parser = prog ? kv::call(c.global("argparse").attr("ArgumentParser").get(), {},
                               {{"prog", prog.get()}, {"description", description.get()}})
                    : kv::call(c.global("argparse").attr("ArgumentParser").get(), {},
                               {{"description", description.get()}});
  Ref add_argument = parser.attr("add_argument");
  Ref str = c.global("str");
  Ref integer = c.global("int");
  // This registers one optional flag with its type, default and help text.
  auto option = [&](const char* flag, PyObject* type, PyObject* fallback, const char* help) {
    kv::call(add_argument.get(), {kv::text(flag).get()},
             {{"type", type}, {"default", fallback}, {"help", kv::text(help).get()}});
  };
  // --api-list is the only required flag, so argparse exits with a usage error when it is absent.
  kv::call(add_argument.get(), {kv::text("--api-list").get()},
           {{"type", str.get()},
            {"required", Py_True},
            {"help", kv::text("Fully qualified name of the API list object to serve").get()}});
  option("--port", integer.get(), kv::integer(8000).get(), "Port to run the server on (default: 8000)");
  option("--host", str.get(), kv::text("127.0.0.1").get(), "Host to run the server on (default: 127.0.0.1)");
  option("--accelerator", str.get(), kv::text("auto").get(),
         "Accelerator to use (e.g., 'cuda', 'cpu', 'auto') (default: auto)");
  option("--devices", str.get(), kv::text("auto").get(),
         "Devices to use (e.g., 'auto', '[0]', '[0,1]') (default: auto)");
  option("--api-path", str.get(), Py_None, "API endpoint path (default: None)");

  // parse_known_args returns (namespace, extras). Only the namespace is kept, so unrecognised
  // arguments are ignored rather than rejected.
  Ref parsed = kv::unpack(kv::call_method(parser.get(), "parse_known_args").get(), 2)[0];
  // The devices text is converted before the API is loaded, and the converted value is what
  // run_serve receives.
  Ref devices = devices_value(parsed.attr("devices").get());

  Ref api = kv::try_except(
      PyExc_Exception,
      [&] {
        Ref loaded = kv::call(c.global("load_api_module").get(), {parsed.attr("api_list").get()});
        // If the loaded object is a type (including subclasses of type), it is called with no
        // arguments to make an instance. Any other object, such as a ready-made list, is served as
        // it is.
        if (PyObject_TypeCheck(loaded.get(), &PyType_Type)) loaded = kv::call(loaded.get());
        return loaded;
      },
      [&](kv::Caught& error) -> Ref {
        Ref line = concat({kv::text("Error loading API class: ").get(), error.value()});
        kv::call(c.global("print").get(), {line.get()});
        // The error is printed, then SystemExit(1) is raised, so the process exits with status 1.
        error.raise_in_handler(PyExc_SystemExit, kv::integer(1).get());
      });

  // spec and before_serve are not passed, so run_serve's own defaults of None apply.
  kv::call(c.global("run_serve").get(), {},
           {{"api_list", api.get()},
            {"port", parsed.attr("port").get()},
            {"host", parsed.attr("host").get()},
            {"accelerator", parsed.attr("accelerator").get()},
            {"devices", devices.get()},
            {"api_path", parsed.attr("api_path").get()}});
  return Ref::borrow(Py_None);
}

}  // namespace

// Runs the cli module body. It imports into the namespace, defines the three functions, and only
// then calls main, and only when __name__ is "__main__".
void cli_body(const kv::Namespace& ns) {
  ns.import("argparse");
  ns.import("importlib");
  ns.import("sys");
  ns.import_from("typing", {"List"});
  ns.import_from("kestrava.run", {"run_serve"});

  Ref str = ns.get("str");
  kv::def(ns, Fn("parse_fully_qualified_name", {"fqn"}, parse_fully_qualified_name)
                  .annotate("fqn", str.get())
                  .doc(parse_fully_qualified_name_doc));
  kv::def(ns, Fn("load_api_module", {"fully_qualified_name"}, load_api_module)
                  .annotate("fully_qualified_name", str.get())
                  .doc(load_api_module_doc));
  kv::def(ns, Fn("main", {}, main).annotate("return", Py_None));

  Ref is_main = kv::text("__main__");
  // -1 signals an error already set.
  int run_main = PyObject_RichCompareBool(ns.get("__name__").get(), is_main.get(), Py_EQ);
  if (run_main < 0) throw kv::PyError{};
  if (run_main) kv::call(ns.get("main").get());
}

}  // namespace kestrava

