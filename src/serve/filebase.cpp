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

// A client's mistake in the request: HTTPException(status_code, detail), which the server answers
// with that status and detail instead of treating it as its own failure.
[[noreturn]] void refuse_request(int status_code, PyObject* detail) {
  Ref fastapi = Ref::steal(PyImport_ImportModule("fastapi"));
  Ref error = kv::call(fastapi.attr("HTTPException").get(), {kv::integer(status_code).get(), detail});
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw kv::PyError{};
}

// Reads every upload whole: returns (list of byte streams, list of file names). With a `field`,
// a value without a `filename` and a `file` (text sent under the file field) is refused as the
// client's mistake; without one, it raises the AttributeError of the missing attribute.
std::pair<Ref, Ref> read_uploads(const Call& c, PyObject* uploads, PyObject* field = nullptr) {
  Ref streams = kv::new_list();
  Ref filenames = kv::new_list();
  Ref it = Ref::steal(PyObject_GetIter(uploads));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref upload = Ref::steal(raw);
    Ref filename, file;
    if (field) {
      filename = kv::optional_attr(upload.get(), "filename");
      if (filename) file = kv::optional_attr(upload.get(), "file");
      if (!file) {
        Ref name = Ref::steal(PyObject_Repr(field));
        refuse_request(400, Ref::steal(PyUnicode_FromFormat("field %U must be a file upload", name.get())).get());
      }
    } else {
      filename = upload.attr("filename");
      file = upload.attr("file");
    }
    kv::list_append(filenames.get(), filename.get());
    Ref content = read_whole(file.get());
    Ref bytes_io = c.global("io").attr("BytesIO");
    kv::list_append(streams.get(), kv::call(bytes_io.get(), {content.get()}).get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return {streams, filenames};
}

// def decode_request(self, request: Request)
Ref decode_form(Call& c) {
  PyObject *self = c[0], *form = c[1];
  // LitServe hands a form body over as a form, any other body as the JSON value it holds;
  // only a form has getlist.
  Ref getlist = kv::optional_attr(form, "getlist");
  if (!getlist)
    refuse_request(415, kv::text("the request must be a form: send multipart/form-data or "
                                 "application/x-www-form-urlencoded").get());
  Ref keys = Ref::steal(PySequence_List(kv::call_method(form, "keys").get()));
  Ref decoded = kv::new_dict();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (differs(key, file_keyword_of(self).get()))
      kv::set_item(decoded.get(), key, kv::call_method(form, "get", {key}).get());
  }
  Ref file_keyword = file_keyword_of(self);
  Ref uploads = kv::call(getlist.get(), {file_keyword.get()});
  auto [streams, filenames] = read_uploads(c, uploads.get(), file_keyword.get());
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

// The values of `params` (the caller's, which stay theirs), read as get_debug_input reads them.
Ref values_of(PyObject* params) {
  Ref values = kv::new_list();
  Ref fields = Ref::steal(PyObject_GetIter(kv::call_method(params, "items").get()));
  while (PyObject* raw = PyIter_Next(fields.get())) {
    Ref field = Ref::steal(raw);
    kv::list_append(values.get(), kv::unpack(field.get(), 2)[1].get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return values;
}

// Appends to `files` the files of the uploads that get_debug_input made for `file_list`: the
// form's entries under the very `file_keyword` object it was given, less the values passed in
// (`given`). Only the form's own list of entries is read, and compared by identity, so no code
// of the program runs between a file being opened and its being recorded here.
void collect_debug_files(PyObject* form, PyObject* given, PyObject* file_keyword, PyObject* files) {
  Ref multi_items = kv::optional_attr(form, "multi_items");
  if (!multi_items) return;  // not a form that get_debug_input built: nothing of ours in it
  Ref entries = Ref::steal(PyObject_GetIter(kv::call(multi_items.get()).get()));
  while (PyObject* raw = PyIter_Next(entries.get())) {
    std::vector<Ref> entry = kv::unpack(Ref::steal(raw).get(), 2);
    if (entry[0].get() != file_keyword) continue;
    bool passed_in = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given) && !passed_in; ++i)
      passed_in = PyList_GET_ITEM(given, i) == entry[1].get();
    if (passed_in) continue;
    if (Ref file = kv::optional_attr(entry[1].get(), "file")) kv::list_append(files, file.get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
}

// def debug(self, request=None, file_list=[], params={}, device="cpu")
Ref debug(Call& c) {
  PyObject *self = c[0], *request = c[1], *file_list = c[2], *params = c[3], *device = c[4];
  if (request != Py_None) return kv::call(c.super_method("debug"), {request, device});

  // Without a request the form is made from local files, which are ours to close once the
  // chain has run, whichever way it ends. Each is recorded for closing before anything else can
  // fail: what the caller passed in `params` is read before any file is opened.
  Ref get_debug_input = c.from_import("debug_utils", "get_debug_input", 1);
  Ref file_keyword = file_keyword_of(self);
  Ref given = values_of(params);
  Ref opened = kv::new_list();
  Ref form = kv::call(get_debug_input.get(), {},
                      {{"file_list", file_list}, {"params", params}, {"file_keyword", file_keyword.get()}});
  return kv::try_finally(
      [&] {
        collect_debug_files(form.get(), given.get(), file_keyword.get(), opened.get());
        return kv::call(c.super_method("debug"), {form.get(), device});
      },
      [&] { kv::close_all(opened.get()); });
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
