// Classes made the way a class statement makes them: the winning metaclass prepares the
// namespace, which receives __module__, __qualname__ and the methods in order.
#include "runtime/internal.hpp"

namespace kv {

namespace {

Ref winning_metaclass(PyObject* bases) {
  PyTypeObject* winner = &PyType_Type;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, t)) continue;
    if (PyType_IsSubtype(t, winner)) {
      winner = t;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                    "subclass of the metaclasses of all its bases");
    throw PyError{};
  }
  return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

ClassDef::ClassDef(const Namespace& ns, const char* name, std::initializer_list<PyObject*> bases)
    : ns_(ns), name_(name), bases_(tuple(bases)), meta_(winning_metaclass(bases_.get())) {
  Ref prepare = meta_.attr("__prepare__");
  Ref pyname = text(name_);
  body_ = call(prepare.get(), {pyname.get(), bases_.get()});
  set_item(body_.get(), "__module__", ns_.get("__name__").get());
  set_item(body_.get(), "__qualname__", pyname.get());
}

ClassDef& ClassDef::def(const Fn& fn) {
  Ref f = fn.make(ns_, name_ + ".");
  functions_.push_back(f);
  if (fn.is_abstract()) {
    // The decorator is looked up as the class body would: its namespace, then the module's.
    Ref name = text("abstractmethod");
    PyObject* found = PyMapping_Check(body_.get()) ? PyObject_GetItem(body_.get(), name.get()) : nullptr;
    Ref decorator = Ref::steal_or_null(found);
    if (!decorator) {
      if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError{};
      PyErr_Clear();
      decorator = lookup_global(ns_.dict(), name.get());
    }
    f = call(decorator.get(), {f.get()});
  }
  set_item(body_.get(), fn.name(), f.get());
  return *this;
}

Ref ClassDef::create() {
  Ref cls = call(meta_.get(), {text(name_).get(), bases_.get(), body_.get()});
  for (const Ref& f : functions_) set_defining_class(f.get(), cls.get());
  set_item(ns_.dict(), interned(name_).get(), cls.get());
  return cls;
}

}  // namespace kv
