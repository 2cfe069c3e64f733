// Reference helpers, calls and the import statements of module bodies.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/internal.hpp"

namespace kv {

namespace {

// Small open-addressing tables, only touched with the GIL held. Everything they hand out is
// kept for the life of the process (callers may keep what they borrowed), so a slot that is
// taken over by another key leaves its old value alive.
constexpr size_t kFirstTableSize = 256;  // a power of two; tables grow at half full

size_t pointer_hash(const void* p) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 20);
}

// Interned names by the address of their text. Call sites pass literals, whose addresses
// never change, so finding a name costs a pointer hash and nothing else. A text in a buffer
// that may change or go away (a std::string) must not come here: interned() is its way.
struct NameSlot {
  const char* text;
  PyObject* name;
  const char* utf8;  // the name's own UTF-8 text
};
NameSlot* name_slots = nullptr;
size_t name_mask = 0;
size_t name_count = 0;

NameSlot& name_slot(const char* text) {
  for (size_t i = pointer_hash(text) & name_mask;; i = (i + 1) & name_mask) {
    NameSlot& slot = name_slots[i];
    if (slot.text == text || !slot.text) return slot;
  }
}

void grow_names() {
  NameSlot* old = name_slots;
  size_t old_size = old ? name_mask + 1 : 0;
  size_t size = old ? old_size * 2 : kFirstTableSize;
  name_slots = new NameSlot[size]();
  name_mask = size - 1;
  for (size_t i = 0; i < old_size; ++i)
    if (old[i].text) name_slot(old[i].text) = old[i];
  delete[] old;
}

// Tuples of interned names (the keyword names of a call site, the names of a from-import):
// one per distinct list of names, made once.
struct NamesSlot {
  size_t hash = 0;
  PyObject* tuple = nullptr;
};
std::vector<NamesSlot> names_slots(kFirstTableSize);
size_t names_count = 0;

bool same_names(PyObject* tuple, PyObject* const* names, size_t count) {
  if (static_cast<size_t>(PyTuple_GET_SIZE(tuple)) != count) return false;
  for (size_t i = 0; i < count; ++i)
    if (PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i)) != names[i]) return false;
  return true;
}

NamesSlot& names_slot(size_t hash, PyObject* const* names, size_t count) {
  size_t mask = names_slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    NamesSlot& slot = names_slots[i];
    if (!slot.tuple || (slot.hash == hash && same_names(slot.tuple, names, count))) return slot;
  }
}

}  // namespace

// The first use of a text: kept out of line so that finding a name is a leaf call.
__attribute__((noinline)) static PyObject* add_name(const char* s) {
  PyObject* n = PyUnicode_InternFromString(s);
  if (!n) throw PyError{};
  const char* utf8 = PyUnicode_AsUTF8(n);
  if (!utf8) {
    Py_DECREF(n);
    throw PyError{};
  }
  if ((name_count + 1) * 2 > (name_slots ? name_mask + 1 : 0)) grow_names();
  NameSlot& slot = name_slot(s);
  if (!slot.text) ++name_count;
  slot = NameSlot{s, n, utf8};
  return n;
}

PyObject* name(const char* s) {
  if (name_slots) {
    const NameSlot& slot = name_slot(s);
    if (slot.text) {
      assert(std::strcmp(slot.utf8, s) == 0 && "kv::name() takes literals; interned() is for other texts");
      return slot.name;
    }
  }
  return add_name(s);
}

Ref interned(const std::string& s) { return Ref::steal(PyUnicode_InternFromString(s.c_str())); }

PyObject* names_tuple(PyObject* const* names, size_t count) {
  size_t hash = count;
  for (size_t i = 0; i < count; ++i) hash = hash * 31 + pointer_hash(names[i]);
  if (PyObject* known = names_slot(hash, names, count).tuple) return known;
  // The slot is found again once the tuple exists: making it can run the collector, whose
  // finalizers may call native functions that add tuples of their own and move the table.
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
  NamesSlot& slot = names_slot(hash, names, count);
  if (slot.tuple) return slot.tuple;  // made meanwhile by such a finalizer
  slot = NamesSlot{hash, t.release()};
  if (++names_count * 2 > names_slots.size()) {
    std::vector<NamesSlot> old(names_slots.size() * 2);
    old.swap(names_slots);
    for (const NamesSlot& moved : old) {
      if (!moved.tuple) continue;
      names_slot(moved.hash, &PyTuple_GET_ITEM(moved.tuple, 0), static_cast<size_t>(PyTuple_GET_SIZE(moved.tuple))) =
          moved;
    }
    return names_slot(hash, names, count).tuple;
  }
  return slot.tuple;
}

Ref optional_attr(PyObject* o, PyObject* attr_name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(o, attr_name, &value);
#else
  int found = _PyObject_LookupAttr(o, attr_name, &value);
#endif
  if (found < 0) throw PyError{};
  return Ref::steal_or_null(value);
}

Ref Ref::attr(const char* attr_name) const { return steal(PyObject_GetAttr(p_, name(attr_name))); }

Ref Ref::optional_attr(const char* attr_name) const { return kv::optional_attr(p_, name(attr_name)); }

void Ref::set_attr(const char* attr_name, PyObject* value) const {
  if (PyObject_SetAttr(p_, name(attr_name), value) < 0) throw PyError{};
}

bool Ref::has_attr(const char* attr_name) const { return bool(optional_attr(attr_name)); }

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

// The arguments of one vectorcall, on the stack when few, with one spare slot in front so
// the callee can prepend `self` without copying.
class CallArgs {
 public:
  explicit CallArgs(size_t count)
      : heap_(count > kInline ? new PyObject*[count + 1] : nullptr), slots_(heap_ ? heap_.get() + 1 : inline_ + 1) {}
  PyObject** slots() const noexcept { return slots_; }

 private:
  static constexpr size_t kInline = 8;
  PyObject* inline_[kInline + 1];
  std::unique_ptr<PyObject*[]> heap_;
  PyObject** slots_;
};

// Puts the keyword values at `slots` and returns the call site's kwnames tuple.
static PyObject* place_keywords(std::initializer_list<Kw> kwargs, PyObject** slots) {
  constexpr size_t kInlineNames = 8;
  PyObject* inline_names[kInlineNames];
  std::unique_ptr<PyObject*[]> heap_names(kwargs.size() > kInlineNames ? new PyObject*[kwargs.size()] : nullptr);
  PyObject** names = heap_names ? heap_names.get() : inline_names;
  size_t i = 0;
  for (const Kw& kw : kwargs) {
    names[i] = name(kw.first);
    slots[i++] = kw.second;
  }
  return names_tuple(names, kwargs.size());
}

// A call with the arguments laid out: `self` (when not NULL) in front, then the positional
// arguments, then the keyword values. Out of line, so that the common calls below stay small.
__attribute__((noinline)) static Ref call_laid_out(PyObject* callable, PyObject* self,
                                                   std::initializer_list<PyObject*> args,
                                                   std::initializer_list<Kw> kwargs, PyObject* method_name) {
  size_t first = self ? 1 : 0;
  CallArgs call_args(first + args.size() + kwargs.size());
  PyObject** slots = call_args.slots();
  if (self) slots[0] = self;
  std::copy(args.begin(), args.end(), slots + first);
  PyObject* kwnames = kwargs.size() ? place_keywords(kwargs, slots + first + args.size()) : nullptr;
  size_t nargsf = (first + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return Ref::steal(method_name ? PyObject_VectorcallMethod(method_name, slots, nargsf, kwnames)
                                : PyObject_Vectorcall(callable, slots, nargsf, kwnames));
}

constexpr size_t kInlineArgs = 8;

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  if (kwargs.size() || args.size() > kInlineArgs) return call_laid_out(callable, nullptr, args, kwargs, nullptr);
  PyObject* slots[kInlineArgs + 1];
  std::copy(args.begin(), args.end(), slots + 1);
  return Ref::steal(PyObject_Vectorcall(callable, slots + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
  if (!extra) return kw;
  // Merged as `f(name=value, **extra)` merges them: with the hashes `extra` keeps, so that no
  // key's __hash__ runs again. A key already named is left out, and makes the error below.
  Py_ssize_t expected = PyDict_GET_SIZE(kw.get()) + PyDict_GET_SIZE(extra);
  if (PyDict_Merge(kw.get(), extra, 0) < 0) throw PyError{};
  if (PyDict_GET_SIZE(kw.get()) == expected) return kw;
  // The first key of `extra` that is not among the merged keys was a repeat.
  PyObject *key, *value, *merged, *merged_value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra, &pos, &key, &value)) {
    bool found = false;
    for (Py_ssize_t at = 0; !found && PyDict_Next(kw.get(), &at, &merged, &merged_value);) found = merged == key;
    if (!found) {
      PyErr_Format(PyExc_TypeError, "got multiple values for keyword argument '%S'", key);
      throw PyError{};
    }
  }
  return kw;
}

Ref call_method(PyObject* self, const char* method_name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  // The method is looked up as getattr would, without making a bound method.
  if (kwargs.size() || args.size() >= kInlineArgs) return call_laid_out(nullptr, self, args, kwargs, name(method_name));
  PyObject* slots[kInlineArgs];
  slots[0] = self;
  std::copy(args.begin(), args.end(), slots + 1);
  return Ref::steal(PyObject_VectorcallMethod(name(method_name), slots, 1 + args.size(), nullptr));
}

Ref call(const Method& method, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  return call_laid_out(method.callable.get(), method.self, args, kwargs, nullptr);
}

Ref call_star(const Method& method, std::initializer_list<PyObject*> positional, PyObject* args,
              std::initializer_list<Kw> named, PyObject* extra) {
  if (extra && PyDict_GET_SIZE(extra)) {
    // Further keywords: merged into one dict, with the interpreter's check for repeats.
    Ref bound = method.self ? Ref::steal(PyMethod_New(method.callable.get(), method.self)) : method.callable;
    Ref all = positional.size() ? Ref::steal(PySequence_Concat(tuple(positional).get(), args))
                                : Ref::steal_or_null(Py_XNewRef(args));
    return call_star(bound.get(), all.get(), keywords(named, extra).get());
  }
  size_t first = method.self ? 1 : 0;
  size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  size_t npos = first + positional.size() + nargs;
  CallArgs call_args(npos + named.size());
  PyObject** slots = call_args.slots();
  if (method.self) slots[0] = method.self;
  std::copy(positional.begin(), positional.end(), slots + first);
  for (size_t i = 0; i < nargs; ++i)
    slots[first + positional.size() + i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  PyObject* kwnames = named.size() ? place_keywords(named, slots + npos) : nullptr;
  return Ref::steal(PyObject_Vectorcall(method.callable.get(), slots, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The namespace of a class: from 3.12 the interpreter's own types keep it elsewhere.
static Ref class_dict(PyObject* cls) {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
#else
  return Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
#endif
}

Method super_method(PyObject* defining_class, PyObject* self, PyObject* attr_name) {
  // The common case, an instance of a class below `defining_class`, walks the MRO of the
  // instance's class as super() does; anything else asks a super object.
  PyTypeObject* start = Py_TYPE(self);
  Ref mro = Ref::steal_or_null(Py_XNewRef(start->tp_mro));
  bool searchable = mro && PyType_Check(defining_class) && !PyType_Check(self) &&
                    PyType_IsSubtype(start, reinterpret_cast<PyTypeObject*>(defining_class)) &&
                    PyUnicode_CompareWithASCIIString(attr_name, "__class__") != 0;
  if (searchable) {
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get()), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != defining_class) ++i;
    for (++i; i < n; ++i) {
      Ref dict = class_dict(PyTuple_GET_ITEM(mro.get(), i));
      PyObject* found = dict ? PyDict_GetItemWithError(dict.get(), attr_name) : nullptr;
      if (!found) {
        if (PyErr_Occurred()) throw PyError{};
        continue;
      }
      Ref attr = Ref::borrow(found);
      PyTypeObject* kind = Py_TYPE(found);
      if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return Method{attr, self};
      if (!kind->tp_descr_get) return Method{attr, nullptr};
      return Method{Ref::steal(kind->tp_descr_get(found, self, reinterpret_cast<PyObject*>(start))), nullptr};
    }
  }
  Ref proxy = call(reinterpret_cast<PyObject*>(&PySuper_Type), {defining_class, self});
  return Method{Ref::steal(PyObject_GetAttr(proxy.get(), attr_name)), nullptr};
}

std::vector<Ref> unpack(PyObject* value, size_t count) {
  std::vector<Ref> items;
  items.reserve(count);
  // An exact tuple or list of the right length is read as it stands, as the interpreter does.
  if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && static_cast<size_t>(Py_SIZE(value)) == count) {
    bool is_tuple = PyTuple_CheckExact(value);
    for (size_t i = 0; i < count; ++i) {
      Py_ssize_t at = static_cast<Py_ssize_t>(i);
      items.push_back(Ref::borrow(is_tuple ? PyTuple_GetItem(value, at) : PyList_GetItem(value, at)));
    }
    return items;
  }
  PyObject* raw = PyObject_GetIter(value);
  if (!raw) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(value)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    throw PyError{};
  }
  Ref it = Ref::steal(raw);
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

static Ref import_module(PyObject* globals, const char* module, PyObject* fromlist, int level) {
  return Ref::steal(PyImport_ImportModuleLevelObject(name(module), globals, nullptr, fromlist, level));
}

// The fromlist of `from module import names...`: one tuple per list of names, kept.
static PyObject* fromlist(std::initializer_list<const char*> names) {
  CallArgs interned(names.size());
  size_t i = 0;
  for (const char* n : names) interned.slots()[i++] = name(n);
  return names_tuple(interned.slots(), names.size());
}

// The second half of a from-import: the attribute, or the submodule already imported under
// that name, else the interpreter's "cannot import name" error. Whatever sys.modules handed
// out is read as the interpreter reads it: a __name__ that is not a str names no module.
static Ref import_name_from(PyObject* module, PyObject* attr_name) {
  if (Ref value = optional_attr(module, attr_name)) return value;
  Ref pkgname = optional_attr(module, name("__name__"));
  if (pkgname && PyUnicode_Check(pkgname.get())) {
    Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), attr_name));
    PyObject* sub = PyImport_GetModule(fullname.get());
    if (sub) return Ref::steal(sub);
    if (PyErr_Occurred()) throw PyError{};
  } else {
    pkgname = Ref();
  }
  Ref shown = pkgname ? pkgname : text("<unknown module name>");
  Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
  if (!path) PyErr_Clear();
  Ref msg = path ? Ref::steal(PyUnicode_FromFormat("cannot import name '%U' from %R (%S)", attr_name,
                                                   shown.get(), path.get()))
                 : Ref::steal(PyUnicode_FromFormat("cannot import name '%U' from %R (unknown location)",
                                                   attr_name, shown.get()));
  PyErr_SetImportError(msg.get(), pkgname ? pkgname.get() : Py_None, path ? path.get() : Py_None);
  throw PyError{};
}

void Namespace::import(const char* module, const char* alias) const {
  Ref top = import_module(dict_.get(), module, nullptr, 0);
  if (!alias) {
    std::string first(module);
    first = first.substr(0, first.find('.'));
    set_item(dict_.get(), interned(first).get(), top.get());
    return;
  }
  // `import a.b as c` binds the leaf module.
  Ref leaf = top;
  std::string rest(module);
  for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
    rest = rest.substr(dot + 1);
    leaf = import_name_from(leaf.get(), interned(rest.substr(0, rest.find('.'))).get());
  }
  set(alias, leaf.get());
}

Ref import_from(PyObject* globals, const char* module, const char* attr_name, int level) {
  Ref mod = import_module(globals, module, fromlist({attr_name}), level);
  return import_name_from(mod.get(), name(attr_name));
}

std::vector<Ref> Namespace::from_import(const char* module, std::initializer_list<const char*> names,
                                        int level) const {
  Ref mod = import_module(dict_.get(), module, fromlist(names), level);
  std::vector<Ref> values;
  for (const char* n : names) values.push_back(import_name_from(mod.get(), name(n)));
  return values;
}

void Namespace::import_from(const char* module, std::initializer_list<const char*> names, int level) const {
  Ref mod = import_module(dict_.get(), module, fromlist(names), level);
  // Each name is bound as soon as it is read, as the statement does.
  for (const char* n : names) set(n, import_name_from(mod.get(), name(n)).get());
}

void Namespace::import_star(const char* module) const {
  Ref mod = import_module(dict_.get(), module, fromlist({"*"}), 0);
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
