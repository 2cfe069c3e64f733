// kestrava.serve.filebase: service classes that read multipart uploads into memory.
#include "modules.hpp"
#include "serve/uploads.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

// def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request",
//              *args, **kwargs)
Ref init(Call& c) {
  PyObject *self = c[0], *model_path = c[1], *api_path = c[2], *file_keyword = c[3];
  PyObject *args = c[4], *kwargs = c[5];
  kv::call_star(c.super_method("__init__"), {}, args, {{"model_path", model_path}, {"api_path", api_path}}, kwargs);
  Ref::borrow(self).set_attr("file_keyword", file_keyword);
  return Ref::borrow(Py_None);
}

Ref file_keyword_of(PyObject* self) { return Ref::borrow(self).attr("file_keyword"); }

bool differs(PyObject* a, PyObject* b) {
  int ne = PyObject_RichCompareBool(a, b, Py_NE);
  if (ne < 0) throw kv::PyError{};
  return ne != 0;
}

// Reads every upload whole: returns (list of byte streams, list of file names).
std::pair<Ref, Ref> read_uploads(const Call& c, PyObject* uploads) {
  Ref streams = kv::new_list();
  Ref filenames = kv::new_list();
  Ref it = Ref::steal(PyObject_GetIter(uploads));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref upload = Ref::steal(raw);
    kv::list_append(filenames.get(), upload.attr("filename").get());
    Ref content = read_whole(upload.attr("file").get());
    Ref bytes_io = c.global("io").attr("BytesIO");
    kv::list_append(streams.get(), kv::call(bytes_io.get(), {content.get()}).get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return {streams, filenames};
}

// def decode_request(self, request: Request)
Ref decode_form(Call& c) {
  PyObject *self = c[0], *form = c[1];
  Ref keys = Ref::steal(PySequence_List(kv::call_method(form, "keys").get()));
  Ref decoded = kv::new_dict();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (differs(key, file_keyword_of(self).get()))
      kv::set_item(decoded.get(), key, kv::call_method(form, "get", {key}).get());
  }
  Ref getlist = Ref::borrow(form).attr("getlist");
  Ref uploads = kv::call(getlist.get(), {file_keyword_of(self).get()});
  auto [streams, filenames] = read_uploads(c, uploads.get());
  kv::set_item(decoded.get(), file_keyword_of(self).get(), streams.get());
  kv::set_item(decoded.get(), "filenames", filenames.get());
  return decoded;
}

// def predict(self, batch_info): prints the plain fields and hands the mapping on
Ref print_fields(Call& c) {
  PyObject *self = c[0], *batch_info = c[1];
  Ref keys = Ref::steal(PyObject_GetIter(kv::call_method(batch_info, "keys").get()));
  while (PyObject* raw = PyIter_Next(keys.get())) {
    Ref key = Ref::steal(raw);
    if (differs(key.get(), file_keyword_of(self).get())) {
      Ref value = Ref::steal(PyObject_GetItem(batch_info, key.get()));
      kv::call(c.global("print").get(), {value.get()});
    }
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return Ref::borrow(batch_info);
}

// def debug(self, request=None, file_list=[], params={}, device="cpu")
Ref debug(Call& c) {
  PyObject *self = c[0], *file_list = c[2], *params = c[3], *device = c[4];
  Ref request = Ref::borrow(c[1]);
  if (request.get() == Py_None) {
    Ref get_debug_input = c.from_import("debug_utils", "get_debug_input", 1);
    request = kv::call(get_debug_input.get(), {},
                       {{"file_list", file_list}, {"params", params}, {"file_keyword", file_keyword_of(self).get()}});
  }
  return kv::call(c.super_method("debug"), {request.get(), device});
}

// def decode_request(self, request: List[UploadFile] = File(...))
Ref decode_upload_list(Call& c) {
  PyObject *self = c[0], *request = c[1];
  // The form that `debug` builds arrives as a mapping: its uploads are those under the file
  // keyword. Any other iterable is the list of uploads itself.
  Ref uploads = Ref::borrow(request);
  if (!PyList_Check(request) && uploads.has_attr("getlist"))
    uploads = kv::call_method(request, "getlist", {file_keyword_of(self).get()});
  auto [streams, filenames] = read_uploads(c, uploads.get());
  Ref decoded = kv::new_dict();
  kv::set_item(decoded.get(), file_keyword_of(self).get(), streams.get());
  kv::set_item(decoded.get(), "filenames", filenames.get());
  return decoded;
}

// def predict(self, batch_info): return batch_info
Ref pass_through(Call& c) { return Ref::borrow(c[1]); }

Fn init_fn(const kv::Namespace& ns) {
  Ref str = ns.get("str");
  return Fn("__init__", {"self", "model_path", "api_path", "file_keyword", "*args", "**kwargs"}, init)
      .defaults({kv::text("/predict").get(), kv::text("request").get()})
      .annotate("model_path", str.get())
      .annotate("api_path", str.get())
      .annotate("file_keyword", str.get());
}

Fn debug_fn() {
  return Fn("debug", {"self", "request", "file_list", "params", "device"}, debug)
      .defaults({Py_None, kv::new_list().get(), kv::new_dict().get(), kv::text("cpu").get()});
}

}  // namespace

void filebase_body(const kv::Namespace& ns) {
  ns.import("io");
  ns.import_from("abc", {"ABC", "abstractmethod"});
  ns.import_from("typing", {"List"});
  ns.import_from("fastapi", {"File"});
  ns.import_from("fastapi", {"UploadFile", "Form", "Body", "Request"});
  ns.import_from("base", {"BaseLitAPI"}, 1);

  kv::ClassDef request_api(ns, "RequestLitAPI", {ns.get("BaseLitAPI").get()});
  request_api.def(init_fn(ns));
  request_api.def(Fn("decode_request", {"self", "request"}, decode_form).annotate("request", ns.get("Request").get()));
  request_api.def(Fn("predict", {"self", "batch_info"}, print_fields).abstract());
  request_api.def(debug_fn());
  request_api.create();

  kv::ClassDef multi_file_api(ns, "MultiFileLitAPI", {ns.get("BaseLitAPI").get()});
  multi_file_api.def(init_fn(ns));
  Ref file_marker = kv::call(ns.get("File").get(), {Py_Ellipsis});
  Ref upload_list = Ref::steal(PyObject_GetItem(ns.get("List").get(), ns.get("UploadFile").get()));
  multi_file_api.def(Fn("decode_request", {"self", "request"}, decode_upload_list)
                         .defaults({file_marker.get()})
                         .annotate("request", upload_list.get()));
  multi_file_api.def(Fn("predict", {"self", "batch_info"}, pass_through).abstract());
  multi_file_api.def(debug_fn());
  multi_file_api.create();
}

}  // namespace kestrava
