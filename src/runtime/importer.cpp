// Serves the package's modules from this one library: a finder on sys.meta_path that answers
// only for the names of the module table, and runs each module's native body on first import.
#include <cstring>

#include "runtime/internal.hpp"

namespace kv {

PyTypeObject* importer_type = nullptr;

namespace {

struct ImporterObject {
  PyObject_HEAD
  PyObject* origin;     // the shared library's path
  PyObject* main_code;  // the one-line code object `python -m` runs; made on first use
  const ModuleEntry* table;
  size_t count;
};

ImporterObject* as_importer(PyObject* o) { return reinterpret_cast<ImporterObject*>(o); }

// Modules other than the package itself, which the interpreter loads as the extension.
const ModuleEntry* find_entry(ImporterObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) return nullptr;
  const char* n = PyUnicode_AsUTF8(name);
  if (!n) {
    PyErr_Clear();
    return nullptr;
  }
  for (size_t i = 1; i < self->count; ++i)
    if (std::strcmp(self->table[i].name, n) == 0) return &self->table[i];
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

void run_body(const ModuleEntry& entry, PyObject* namespace_dict) {
  if (entry.body) entry.body(Namespace(Ref::borrow(namespace_dict)));
}

PyObject* importer_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fullname", "path", "target", nullptr};
  PyObject *name, *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(keywords), &name,
                                   &path, &target))
    return nullptr;
  return guarded([&]() -> PyObject* {
    const ModuleEntry* e = find_entry(as_importer(self), name);
    if (!e) return Py_NewRef(Py_None);
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    Ref spec_type = machinery.attr("ModuleSpec");
    return call(spec_type.get(), {name, self},
                {{"origin", as_importer(self)->origin}, {"is_package", e->is_package ? Py_True : Py_False}})
        .release();
  });
}

PyObject* importer_create_module(PyObject*, PyObject*) { return Py_NewRef(Py_None); }

PyObject* importer_exec_module(PyObject* self, PyObject* module) {
  return guarded([&]() -> PyObject* {
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    const ModuleEntry& e = require_entry(as_importer(self), name.get());
    Ref dict = Ref::steal(PyObject_GetAttrString(module, "__dict__"));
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

int importer_clear(PyObject* self) {
  Py_CLEAR(as_importer(self)->origin);
  Py_CLEAR(as_importer(self)->main_code);
  return 0;
}

void importer_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  importer_clear(self);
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

PyType_Spec importer_spec = {"kestrava.ModuleTableImporter", sizeof(ImporterObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                             importer_slots};

bool table_installed = false;

}  // namespace

int init_importer_type() {
  importer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&importer_spec));
  return importer_type ? 0 : -1;
}

void install_module_table(PyObject* package, const ModuleEntry* table, size_t count) {
  Ref pkg = Ref::borrow(package);
  Ref name = pkg.attr("__name__");
  // Submodule imports need a package: an empty __path__, so nothing else is searched.
  pkg.set_attr("__path__", new_list().get());
  Ref spec = Ref::steal_or_null(PyObject_GetAttrString(package, "__spec__"));
  if (!spec) throw PyError{};
  if (spec.get() != Py_None) spec.set_attr("submodule_search_locations", new_list().get());
  pkg.set_attr("__package__", name.get());

  if (table_installed) return;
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
  Ref importer = Ref::steal(reinterpret_cast<PyObject*>(imp));
  PyObject* meta_path = PySys_GetObject("meta_path");
  if (!meta_path || !PyList_Check(meta_path)) {
    PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
    throw PyError{};
  }
  if (PyList_Insert(meta_path, 0, importer.get()) < 0) throw PyError{};
  table_installed = true;
}

}  // namespace kv
