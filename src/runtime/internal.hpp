// Object layouts shared between the runtime's own files.
#pragma once

#include <cstddef>

#include "runtime/runtime.hpp"

// Member definitions: the names moved into Python.h in 3.12.
#if PY_VERSION_HEX >= 0x030C0000
#define KV_T_OBJECT Py_T_OBJECT_EX
#define KV_T_PYSSIZET Py_T_PYSSIZET
#define KV_READONLY Py_READONLY
#else
#include <structmember.h>
#define KV_T_OBJECT T_OBJECT_EX
#define KV_T_PYSSIZET T_PYSSIZET
#define KV_READONLY READONLY
#endif

namespace kv {

// name, qualname, code, varnames, globals and builtins stay set for the object's whole life (tp_clear
// keeps them), so every slot may read them; the other fields may be NULL.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* code;
  PyObject* defaults;     // tuple or NULL
  PyObject* kwdefaults;   // dict or NULL
  PyObject* annotations;  // dict
  PyObject* globals;      // the defining module's namespace
  PyObject* builtins;     // the builtins its names fall back to, fixed when it is made (func_builtins)
  PyObject* defining_class;  // set once the class exists; the start of super()
  PyObject* varnames;     // tuple of parameter names, in binding order
  PyObject* weakreflist;
  Body body;
  StepFn steps;
  int argcount;           // positional-or-keyword parameters
  int kwonlycount;
  int nlocals;            // every parameter: argcount + kwonlycount + varargs + varkw
  bool varargs;
  bool varkw;
  bool coroutine;
};

extern PyTypeObject* function_type;
extern PyTypeObject* coroutine_type;
extern PyTypeObject* coroutine_wrapper_type;
extern PyTypeObject* importer_type;

int init_function_type();
int init_coroutine_types();
int init_importer_type();

// Makes a coroutine for `fn` that keeps its own references to the `count` bound arguments.
PyObject* new_coroutine(FunctionObject* fn, PyObject* const* locals, Py_ssize_t count);

void set_defining_class(PyObject* function, PyObject* cls);

// The builtins of code running in `globals`, as the interpreter finds them for a function it
// makes there.
Ref builtins_of(PyObject* globals);
// Looks `name` up in a globals dict, then in `builtins` (a dict or another mapping); NameError
// when absent.
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

// The setter of a str-valued attribute such as __name__: `field = value`; deleting it or
// setting anything but a str is refused with `message`.
inline int set_str_attribute(PyObject*& field, PyObject* value, const char* message) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_SETREF(field, Py_NewRef(value));
  return 0;
}

}  // namespace kv
