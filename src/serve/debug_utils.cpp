// kestrava.serve.debug_utils: builds a form mapping from local ".npy" files and plain fields,
// so a request can run through a service object in process.
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

// def file_request(file_path_list, file_keyword)
Ref file_request(Call& c) {
  PyObject *file_path_list = c[0], *file_keyword = c[1];
  Ref entries = kv::new_list();
  Ref suffix = Ref::borrow(kv::name(".npy"));
  Ref paths = Ref::steal(PyObject_GetIter(file_path_list));
  while (PyObject* raw = PyIter_Next(paths.get())) {
    Ref path = Ref::steal(raw);
    if (!kv::truth(kv::call_method(path.get(), "endswith", {suffix.get()}).get())) continue;
    Ref filename = kv::call(c.global("os").attr("path").attr("basename").get(), {path.get()});
    Ref upload_file = c.global("UploadFile");
    Ref file = kv::call(c.global("open").get(), {path.get(), kv::text("rb").get()});
    Ref headers = kv::new_dict();
    kv::set_item(headers.get(), "content_type", kv::text("application/octet-stream").get());
    Ref upload = kv::call(upload_file.get(), {},
                          {{"filename", filename.get()}, {"file", file.get()}, {"headers", headers.get()}});
    kv::list_append(entries.get(), kv::tuple({file_keyword, upload.get()}).get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return entries;
}

// def get_debug_input(file_list: list, params: dict, file_keyword: str)
Ref get_debug_input(Call& c) {
  PyObject *file_list = c[0], *params = c[1], *file_keyword = c[2];
  Ref items = kv::call(c.global("file_request").get(), {file_list, file_keyword});
  Ref fields = Ref::steal(PyObject_GetIter(kv::call_method(params, "items").get()));
  while (PyObject* raw = PyIter_Next(fields.get())) {
    Ref field = Ref::steal(raw);
    std::vector<Ref> kv_pair = kv::unpack(field.get(), 2);
    kv::call_method(items.get(), "append", {kv::tuple({kv_pair[0].get(), kv_pair[1].get()}).get()});
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return kv::call(c.global("FormData").get(), {items.get()});
}

}  // namespace

void debug_utils_body(const kv::Namespace& ns) {
  ns.import("os");
  ns.import_from("starlette.datastructures", {"UploadFile", "FormData"});

  kv::def(ns, Fn("file_request", {"file_path_list", "file_keyword"}, file_request));
  kv::def(ns, Fn("get_debug_input", {"file_list", "params", "file_keyword"}, get_debug_input)
                  .annotate("file_list", ns.get("list").get())
                  .annotate("params", ns.get("dict").get())
                  .annotate("file_keyword", ns.get("str").get()));
}

}  // namespace kestrava
