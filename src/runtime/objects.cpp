// Reference helpers, calls and the import statements of module bodies.
#include <string>
#include <unordered_map>

#include "runtime/internal.hpp"

namespace kv {

PyObject* name(const char* s) {
  // Only touched with the GIL held.
  static std::unordered_map<std::string, PyObject*> interned;
  auto found = interned.find(s);
  if (found != interned.end()) return found->second;
  PyObject* n = PyUnicode_InternFromString(s);
  if (!n) throw PyError{};
  interned.emplace(s, n);
  return n;
}

Ref Ref::attr(const char* attr_name) const { return steal(PyObject_GetAttr(p_, name(attr_name))); }

void Ref::set_attr(const char* attr_name, PyObject* value) const {
  if (PyObject_SetAttr(p_, name(attr_name), value) < 0) throw PyError{};
}

bool Ref::has_attr(const char* attr_name) const {
  PyObject* v = PyObject_GetAttr(p_, name(attr_name));
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
  PyErr_Clear();
  return false;
}

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref text(const std::string& s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref new_dict() { return Ref::steal(PyDict_New()); }
Ref new_list() { return Ref::steal(PyList_New(0)); }

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyTuple_SET_ITEM(t.get(), i++, item);
  }
  return t;
}

void list_append(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) < 0) throw PyError{};
}

void set_item(PyObject* mapping, PyObject* key, PyObject* value) {
  int rc = PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value)
                                      : PyObject_SetItem(mapping, key, value);
  if (rc < 0) throw PyError{};
}

void set_item(PyObject* mapping, const char* key, PyObject* value) {
  set_item(mapping, name(key), value);
}

bool truth(PyObject* o) {
  int r = PyObject_IsTrue(o);
  if (r < 0) throw PyError{};
  return r != 0;
}

std::string as_string(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!data) throw PyError{};
  return std::string(data, static_cast<size_t>(n));
}

// Arguments go on the stack when few, with one spare slot in front so the callee can
// prepend `self` without copying.
constexpr size_t kInlineArgs = 8;

static Ref vectorcall(PyObject* callable, PyObject* const* args, size_t count, PyObject* kwnames) {
  PyObject* inline_slots[kInlineArgs + 1];
  std::vector<PyObject*> heap_slots;
  PyObject** slots = inline_slots;
  if (count > kInlineArgs) {
    heap_slots.resize(count + 1);
    slots = heap_slots.data();
  }
  std::copy(args, args + count, slots + 1);
  size_t npos = count - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return Ref::steal(PyObject_Vectorcall(callable, slots + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  if (!kwargs.size()) return vectorcall(callable, args.begin(), args.size(), nullptr);
  std::vector<PyObject*> all(args);
  Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
  Py_ssize_t i = 0;
  for (const Kw& kw : kwargs) {
    PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(name(kw.first)));
    all.push_back(kw.second);
  }
  return vectorcall(callable, all.data(), all.size(), kwnames.get());
}

Ref call_star(PyObject* callable, PyObject* args, PyObject* kwargs) {
  Ref empty;
  if (!args) {
    empty = Ref::steal(PyTuple_New(0));
    args = empty.get();
  }
  return Ref::steal(PyObject_Call(callable, args, kwargs));
}

Ref keywords(std::initializer_list<Kw> named, PyObject* extra) {
  Ref kw = new_dict();
  for (const Kw& k : named) set_item(kw.get(), k.first, k.second);
  if (extra) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra, &pos, &key, &value)) {
      int present = PyDict_Contains(kw.get(), key);
      if (present < 0) throw PyError{};
      if (present) {
        PyErr_Format(PyExc_TypeError, "got multiple values for keyword argument '%S'", key);
        throw PyError{};
      }
      set_item(kw.get(), key, value);
    }
  }
  return kw;
}

Ref call_method(PyObject* self, const char* method_name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  if (!kwargs.size() && args.size() < kInlineArgs) {
    // The method is looked up as getattr would, without making a bound method.
    PyObject* slots[kInlineArgs];
    slots[0] = self;
    std::copy(args.begin(), args.end(), slots + 1);
    return Ref::steal(PyObject_VectorcallMethod(name(method_name), slots, args.size() + 1, nullptr));
  }
  Ref method = Ref::steal(PyObject_GetAttr(self, name(method_name)));
  return call(method.get(), args, kwargs);
}

std::vector<Ref> unpack(PyObject* value, size_t count) {
  PyObject* raw = PyObject_GetIter(value);
  if (!raw) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(value)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    throw PyError{};
  }
  Ref it = Ref::steal(raw);
  std::vector<Ref> items;
  while (items.size() < count) {
    PyObject* item = PyIter_Next(it.get());
    if (!item) {
      if (PyErr_Occurred()) throw PyError{};
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, items.size());
      throw PyError{};
    }
    items.push_back(Ref::steal(item));
  }
  PyObject* extra = PyIter_Next(it.get());
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    throw PyError{};
  }
  if (PyErr_Occurred()) throw PyError{};
  return items;
}

Caught::Caught() {
#if PY_VERSION_HEX >= 0x030C0000
  value_ = Ref::steal_or_null(PyErr_GetRaisedException());
  if (value_) {
    type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value_.get())));
    traceback_ = Ref::steal_or_null(PyException_GetTraceback(value_.get()));
  }
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  type_ = Ref::steal_or_null(type);
  value_ = Ref::steal_or_null(value);
  traceback_ = Ref::steal_or_null(tb);
#endif
}

bool Caught::matches(PyObject* exc_type) const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), exc_type);
}

void Caught::reraise() {
  restore();
  throw PyError{};
}

void Caught::restore() {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value_.release());
#else
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
}

Caught::Handling::Handling(const Caught& caught) {
#if PY_VERSION_HEX >= 0x030B0000
  previous_ = PyErr_GetHandledException();
  PyErr_SetHandledException(caught.value_.get());
#else
  PyErr_GetExcInfo(&previous_type_, &previous_, &previous_tb_);
  PyErr_SetExcInfo(Py_XNewRef(caught.type_.get()), Py_XNewRef(caught.value_.get()),
                   Py_XNewRef(caught.traceback_.get()));
#endif
}

Caught::Handling::~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(previous_);
  Py_XDECREF(previous_);
#else
  PyErr_SetExcInfo(previous_type_, previous_, previous_tb_);
#endif
}

void Caught::raise_in_handler(PyObject* exc_type, PyObject* message) const {
  Ref exc = message ? call(exc_type, {message}) : call(exc_type);
  if (value_) PyException_SetContext(exc.get(), Ref(value_).release());
  // Restored as it is, not raised afresh: its context is already the exception handled.
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.release(), nullptr);
#endif
  throw PyError{};
}

// ---------------------------------------------------------------------------------------

// The builtins of code running in `globals`, as the interpreter finds them: the globals'
// "__builtins__" (a module stands for its namespace), else the builtins module. Never the
// caller's: a function of ours called from code with other builtins still sees its module's.
static Ref builtins_of(PyObject* globals) {
  static PyObject* key = nullptr;  // interned once, kept for the process
  if (!key && !(key = PyUnicode_InternFromString("__builtins__"))) throw PyError{};
  PyObject* found = PyDict_GetItemWithError(globals, key);
  if (!found) {
    if (PyErr_Occurred()) throw PyError{};
    Ref module = Ref::steal(PyImport_ImportModule("builtins"));
    return Ref::borrow(PyModule_GetDict(module.get()));
  }
  if (PyModule_Check(found)) return Ref::borrow(PyModule_GetDict(found));
  return Ref::borrow(found);
}

Ref lookup_global(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (v) return Ref::borrow(v);
  if (PyErr_Occurred()) throw PyError{};
  // Held: looking a name up in a mapping of the program's can run its code.
  Ref builtins = builtins_of(globals);
  if (PyDict_Check(builtins.get())) {
    v = PyDict_GetItemWithError(builtins.get(), name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyError{};
  } else {
    v = PyObject_GetItem(builtins.get(), name);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError{};
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PyError{};
}

Ref Namespace::get(const char* global_name) const { return lookup_global(dict_.get(), name(global_name)); }

void Namespace::set(const char* global_name, PyObject* value) const {
  if (PyDict_SetItem(dict_.get(), name(global_name), value) < 0) throw PyError{};
}

static Ref import_module(PyObject* globals, const char* name, PyObject* fromlist, int level) {
  Ref n = text(name);
  return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), globals, nullptr, fromlist, level));
}

// The second half of a from-import: the attribute, or the submodule already imported under
// that name, else the interpreter's "cannot import name" error. Whatever sys.modules handed
// out is read as the interpreter reads it: a __name__ that is not a str names no module.
static Ref import_name_from(PyObject* module, const char* name) {
  PyObject* v = PyObject_GetAttrString(module, name);
  if (v) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
  PyErr_Clear();
  Ref pkgname = Ref::steal_or_null(PyObject_GetAttrString(module, "__name__"));
  if (pkgname && PyUnicode_Check(pkgname.get())) {
    Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%s", pkgname.get(), name));
    PyObject* sub = PyImport_GetModule(fullname.get());
    if (sub) return Ref::steal(sub);
    if (PyErr_Occurred()) throw PyError{};
  } else {
    if (!pkgname && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    pkgname = Ref();
  }
  Ref shown = pkgname ? pkgname : text("<unknown module name>");
  Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
  if (!path) PyErr_Clear();
  Ref msg = path ? Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name,
                                                   shown.get(), path.get()))
                 : Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                                   name, shown.get()));
  PyErr_SetImportError(msg.get(), pkgname ? pkgname.get() : Py_None, path ? path.get() : Py_None);
  throw PyError{};
}

void Namespace::import(const char* name, const char* alias) const {
  Ref top = import_module(dict_.get(), name, nullptr, 0);
  if (!alias) {
    std::string first(name);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top.get());
    return;
  }
  // `import a.b as c` binds the leaf module.
  Ref leaf = top;
  std::string rest(name);
  for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
    rest = rest.substr(dot + 1);
    leaf = import_name_from(leaf.get(), rest.substr(0, rest.find('.')).c_str());
  }
  set(alias, leaf.get());
}

std::vector<Ref> Namespace::from_import(const char* module, std::initializer_list<const char*> names,
                                        int level) const {
  Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, text(n).release());
  Ref mod = import_module(dict_.get(), module, fromlist.get(), level);
  std::vector<Ref> values;
  for (const char* n : names) values.push_back(import_name_from(mod.get(), n));
  return values;
}

void Namespace::import_from(const char* module, std::initializer_list<const char*> names, int level) const {
  Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, text(n).release());
  Ref mod = import_module(dict_.get(), module, fromlist.get(), level);
  // Each name is bound as soon as it is read, as the statement does.
  for (const char* n : names) set(n, import_name_from(mod.get(), n).get());
}

void Namespace::import_star(const char* module) const {
  Ref star = tuple({text("*").get()});
  Ref mod = import_module(dict_.get(), module, star.get(), 0);
  Ref names = Ref::steal_or_null(PyObject_GetAttrString(mod.get(), "__all__"));
  bool from_all = bool(names);
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    Ref mdict = Ref::steal_or_null(PyObject_GetAttrString(mod.get(), "__dict__"));
    if (!mdict) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
      throw PyError{};
    }
    names = Ref::steal(PyMapping_Keys(mdict.get()));
  }
  Ref it = Ref::steal(PyObject_GetIter(names.get()));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref name = Ref::steal(raw);
    if (!PyUnicode_Check(name.get())) {
      Ref modname = Ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
      if (!PyUnicode_Check(modname.get()))
        PyErr_Format(PyExc_TypeError, "module __name__ must be a string, not %.100s",
                     Py_TYPE(modname.get())->tp_name);
      else
        PyErr_Format(PyExc_TypeError, "%s in %U.%s must be str, not %.100s", from_all ? "Item" : "Key",
                     modname.get(), from_all ? "__all__" : "__dict__", Py_TYPE(name.get())->tp_name);
      throw PyError{};
    }
    if (!from_all && PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_')
      continue;
    Ref value = Ref::steal(PyObject_GetAttr(mod.get(), name.get()));
    if (PyDict_SetItem(dict_.get(), name.get(), value.get()) < 0) throw PyError{};
  }
  if (PyErr_Occurred()) throw PyError{};
}

}  // namespace kv
