// Serves the package's modules from this one library: a finder that answers only for the names
// of the module table, and runs each module's native body on first import.
//
// The import system reaches the finder two ways. It stands first on sys.meta_path; and the
// package and its subpackages have the library's path as their one __path__ entry, under which
// sys.path_importer_cache holds the same finder, so the path finder reaches it for submodules
// even when sys.meta_path was restored from a snapshot taken before the first import. Either
// way, a finder that answers puts itself back on sys.meta_path if it is missing there, and the
// package's exec step (run again once the package was dropped from sys.modules) does the same.
#include <string_view>

#include "runtime/internal.hpp"

namespace kv {

PyTypeObject* importer_type = nullptr;

namespace {

struct ImporterObject {
  PyObject_HEAD
  PyObject* origin;     // the shared library's path (a str), or None; never NULL
  PyObject* main_code;  // the one-line code object `python -m` runs; made on first use
  const ModuleEntry* table;
  size_t count;
};

ImporterObject* as_importer(PyObject* o) { return reinterpret_cast<ImporterObject*>(o); }

// The one finder of this process, made by the package's first exec step. Sub-interpreters are
// out of reach for the package's dependencies, so one per process is enough.
PyObject* the_importer = nullptr;

// Modules other than the package itself, which the interpreter loads as the extension. Any str
// (a subclass too) is read by its characters; other objects name no module of ours.
const ModuleEntry* find_entry(ImporterObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) return nullptr;
  Py_ssize_t size = 0;
  const char* n = PyUnicode_AsUTF8AndSize(name, &size);
  if (!n) {
    PyErr_Clear();  // a lone surrogate names nothing of ours
    return nullptr;
  }
  for (size_t i = 1; i < self->count; ++i) {
    const std::string_view entry(self->table[i].name);
    if (entry == std::string_view(n, static_cast<size_t>(size))) return &self->table[i];
  }
  return nullptr;
}

const ModuleEntry& require_entry(ImporterObject* self, PyObject* name) {
  const ModuleEntry* e = find_entry(self, name);
  if (!e) {
    PyErr_Format(PyExc_ImportError, "%R is not served by this loader", name);
    throw PyError{};
  }
  return *e;
}

bool contains_identical(PyObject* list, PyObject* item) {
  // Identity only: the entries are the program's objects, and comparing them could run its code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (PyList_GET_ITEM(list, i) == item) return true;
  return false;
}

// Puts the finder where the import system looks: first on sys.meta_path when it is not there,
// and under its path entry in sys.path_importer_cache. Either missing attribute of sys, or one
// of another type, is left alone: the import system itself would fail on it.
void ensure_installed(PyObject* importer) {
  Ref meta_path = Ref::steal_or_null(Py_XNewRef(PySys_GetObject("meta_path")));
  if (meta_path && PyList_Check(meta_path.get()) && !contains_identical(meta_path.get(), importer))
    if (PyList_Insert(meta_path.get(), 0, importer) < 0) throw PyError{};
  PyObject* entry = as_importer(importer)->origin;
  Ref cache = Ref::steal_or_null(Py_XNewRef(PySys_GetObject("path_importer_cache")));
  if (!cache || !PyDict_Check(cache.get()) || !PyUnicode_Check(entry)) return;
  PyObject* cached = PyDict_GetItemWithError(cache.get(), entry);
  if (cached == importer) return;
  if (PyErr_Occurred() || PyDict_SetItem(cache.get(), entry, importer) < 0) throw PyError{};
}

// The package's and subpackages' search path: the library's path, which only this finder answers
// for in sys.path_importer_cache.
Ref search_locations(ImporterObject* self) {
  Ref locations = new_list();
  if (PyUnicode_Check(self->origin)) list_append(locations.get(), self->origin);
  return locations;
}

void run_body(const ModuleEntry& entry, PyObject* namespace_dict) {
  Namespace ns(Ref::borrow(namespace_dict));
  // As exec() does for a module's code: the body's builtins are those of the code importing it
  // (the import system's), kept in the namespace for every later lookup from its functions.
  int has_builtins = PyDict_Contains(namespace_dict, name("__builtins__"));
  if (has_builtins < 0) throw PyError{};
  if (!has_builtins) ns.set("__builtins__", PyEval_GetBuiltins());
  if (entry.body) entry.body(ns);
}

PyObject* importer_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fullname", "path", "target", nullptr};
  PyObject *name, *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(keywords), &name,
                                   &path, &target))
    return nullptr;
  return guarded([&]() -> PyObject* {
    ImporterObject* imp = as_importer(self);
    const ModuleEntry* e = find_entry(imp, name);
    if (!e) return Py_NewRef(Py_None);
    ensure_installed(self);
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    Ref spec_type = machinery.attr("ModuleSpec");
    // The spec is named by the table's own string, whatever kind of str the caller passed.
    Ref spec = call(spec_type.get(), {text(e->name).get(), self}, {{"origin", imp->origin}});
    if (e->is_package) spec.set_attr("submodule_search_locations", search_locations(imp).get());
    return spec.release();
  });
}

PyObject* importer_create_module(PyObject*, PyObject*) { return Py_NewRef(Py_None); }

PyObject* importer_exec_module(PyObject* self, PyObject* module) {
  return guarded([&]() -> PyObject* {
    Ref held_module = Ref::borrow(module);  // its attribute lookups may run Python code
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    const ModuleEntry& e = require_entry(as_importer(self), name.get());
    Ref dict = Ref::steal(PyObject_GetAttrString(module, "__dict__"));
    if (!PyDict_Check(dict.get())) {
      PyErr_Format(PyExc_TypeError, "exec_module() needs a module whose __dict__ is a dict, not %.100s",
                   Py_TYPE(dict.get())->tp_name);
      throw PyError{};
    }
    run_body(e, dict.get());
    return Py_NewRef(Py_None);
  });
}

PyObject* importer_is_package(PyObject* self, PyObject* name) {
  return guarded([&]() -> PyObject* {
    return PyBool_FromLong(require_entry(as_importer(self), name).is_package);
  });
}

PyObject* importer_get_source(PyObject* self, PyObject* name) {
  return guarded([&]() -> PyObject* {
    require_entry(as_importer(self), name);
    return Py_NewRef(Py_None);
  });
}

// runpy executes this code in __main__'s namespace; it hands that namespace straight back to
// the module's native body.
PyObject* importer_get_code(PyObject* self, PyObject* name) {
  return guarded([&]() -> PyObject* {
    require_entry(as_importer(self), name);
    ImporterObject* imp = as_importer(self);
    if (!imp->main_code) {
      imp->main_code = Py_CompileString("__loader__.run_module_body(__spec__.name, globals())\n",
                                        "<kestrava>", Py_file_input);
      if (!imp->main_code) throw PyError{};
    }
    return Py_NewRef(imp->main_code);
  });
}

PyObject* importer_run_module_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyDict_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "run_module_body(name, namespace) takes a name and a dict");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    run_body(require_entry(as_importer(self), args[0]), args[1]);
    return Py_NewRef(Py_None);
  });
}

int importer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_importer(self)->origin);
  Py_VISIT(as_importer(self)->main_code);
  return 0;
}

// The origin stays (a str, in no cycle): every method may read it.
int importer_clear(PyObject* self) {
  Py_CLEAR(as_importer(self)->main_code);
  return 0;
}

void importer_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  importer_clear(self);
  Py_CLEAR(as_importer(self)->origin);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", importer_create_module, METH_O, nullptr},
    {"exec_module", importer_exec_module, METH_O, nullptr},
    {"is_package", importer_is_package, METH_O, nullptr},
    {"get_source", importer_get_source, METH_O, nullptr},
    {"get_code", importer_get_code, METH_O, nullptr},
    {"run_module_body", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_run_module_body)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot importer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(importer_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(importer_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(importer_clear)},
                                {Py_tp_methods, importer_methods},
                                {0, nullptr}};

PyType_Spec importer_spec = {
    "kestrava.ModuleTableImporter", sizeof(ImporterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    importer_slots};

}  // namespace

int init_importer_type() {
  importer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&importer_spec));
  return importer_type ? 0 : -1;
}

void install_module_table(PyObject* package, const ModuleEntry* table, size_t count) {
  if (!the_importer) {
    Ref origin = Ref::steal_or_null(PyModule_GetFilenameObject(package));
    if (!origin) {
      PyErr_Clear();
      origin = Ref::borrow(Py_None);
    }
    ImporterObject* imp = PyObject_GC_New(ImporterObject, importer_type);
    if (!imp) throw PyError{};
    imp->origin = origin.release();
    imp->main_code = nullptr;
    imp->table = table;
    imp->count = count;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(imp));
    the_importer = reinterpret_cast<PyObject*>(imp);
  }

  // Submodule imports need a package: its __path__ leads the path finder to this finder only.
  Ref pkg = Ref::borrow(package);
  Ref name = pkg.attr("__name__");
  Ref locations = search_locations(as_importer(the_importer));
  pkg.set_attr("__path__", locations.get());
  Ref spec = Ref::steal_or_null(PyObject_GetAttrString(package, "__spec__"));
  if (!spec) throw PyError{};
  if (spec.get() != Py_None) spec.set_attr("submodule_search_locations", locations.get());
  pkg.set_attr("__package__", name.get());
  ensure_installed(the_importer);
}

}  // namespace kv
