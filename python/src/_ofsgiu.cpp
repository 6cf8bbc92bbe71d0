// The extension behind the Python package `ofsgiu`: thin calls into libofsgiu,
// the GIL released around each one. Arguments are checked by the Python layer
// (ofsgiu/__init__.py); the checks here only keep a bad call from reaching the
// library.
#include <ofsgiu/ofsgiu.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// A failed library call, turned into ofsgiu.Error by the translator below.
struct LibraryFailure {
  int code;
  int system_error;
  std::string message;
  std::string reason;  // the message without the file's name
};

void check(int result, const ofsgiu_error& error) {
  if (result == OFSGIU_OK) return;
  LibraryFailure failure{error.code != 0 ? error.code : result, error.system_error,
                         std::string(error.message, strnlen(error.message, sizeof error.message)),
                         std::string()};
  if (failure.message.empty()) {
    failure.message = "libofsgiu failed with code " + std::to_string(result);
  }
  const size_t offset = error.reason_offset;
  failure.reason =
      offset < failure.message.size() ? failure.message.substr(offset) : failure.message;
  throw failure;
}

// A contiguous read-only view of a bytes-like object, released on every path.
class ByteView {
 public:
  explicit ByteView(const py::object& source) {
    if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ~ByteView() { PyBuffer_Release(&view_); }
  const void* data() const { return view_.buf; }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

void free_held(void* p) {
  auto* image = static_cast<ofsgiu_image*>(p);
  ofsgiu_free_image(image);
  delete image;
}

// The array owns the pixels the library allocated: no copy, and freed with the
// array by the library's own call (here, should the array not be made).
py::array adopt(ofsgiu_image& image) {
  auto* held = new (std::nothrow) ofsgiu_image(image);
  if (held == nullptr) {
    ofsgiu_free_image(&image);
    throw std::bad_alloc();
  }
  py::capsule owner;
  try {
    owner = py::capsule(held, free_held);
  } catch (...) {
    free_held(held);
    throw;
  }
  const auto h = static_cast<py::ssize_t>(image.height);
  const auto w = static_cast<py::ssize_t>(image.width);
  const auto c = static_cast<py::ssize_t>(image.channels);
  const bool wide = image.bits_per_sample == 16;
  const py::ssize_t item = wide ? 2 : 1;
  std::vector<py::ssize_t> shape{h, w}, strides{w * c * item, c * item};
  if (c != 1) {
    shape.push_back(c);
    strides.push_back(item);
  }
  if (wide) {
    return py::array_t<uint16_t>(shape, strides, static_cast<const uint16_t*>(held->pixels), owner);
  }
  return py::array_t<uint8_t>(shape, strides, static_cast<const uint8_t*>(held->pixels), owner);
}

// A source: a file name (bytes, as the system takes it), an open
// descriptor (an int, read by position from the file's start), or else a
// bytes-like object holding the file.
class Source {
 public:
  Source(const py::object& path, const py::object& data) {
    if (!path.is_none()) {
      path_ = path.cast<std::string>();
      source_ = ofsgiu_source_file(path_.c_str());
    } else if (py::isinstance<py::int_>(data)) {
      source_ = ofsgiu_source_fd(data.cast<int>(), nullptr);
    } else {
      bytes_ = std::make_unique<ByteView>(data);
      source_ = ofsgiu_source_memory(bytes_->data(), bytes_->size());
    }
  }
  const ofsgiu_source* get() const { return &source_; }

 private:
  std::string path_;
  std::unique_ptr<ByteView> bytes_;
  ofsgiu_source source_{};
};

py::array read_image(const py::object& path, const py::object& data, int depth, int channels) {
  const Source source(path, data);
  ofsgiu_options options{};
  options.depth = depth;
  options.channels = channels;
  ofsgiu_image image{};
  ofsgiu_error error{};
  int result;
  {
    py::gil_scoped_release unlocked;
    result = ofsgiu_read(source.get(), &options, &image, &error);
  }
  check(result, error);
  return adopt(image);
}

py::dict info_dict(const ofsgiu_info& info) {
  py::dict d;
  d["width"] = info.width;
  d["height"] = info.height;
  d["channels"] = info.channels;
  d["bits_per_sample"] = info.bits_per_sample;
  d["rle"] = info.rle != 0;
  d["storage"] = info.rle != 0 ? "run-length" : "verbatim";
  const size_t name_length = strnlen(info.image_name, sizeof info.image_name);
  // Names are free bytes in the header; what is not UTF-8 becomes U+FFFD.
  PyObject* name =
      PyUnicode_DecodeUTF8(info.image_name, static_cast<Py_ssize_t>(name_length), "replace");
  if (name == nullptr) throw py::error_already_set();
  d["image_name"] = py::reinterpret_steal<py::object>(name);
  d["pix_min"] = info.pix_min;
  d["pix_max"] = info.pix_max;
  d["file_size"] = info.file_size;
  // As the module describes the file, and `sgitool info` shows it.
  d["bits_per_pixel"] = info.bits_per_pixel;
  d["image_size"] = info.image_size;
  d["compression"] =
      std::string(info.compression, strnlen(info.compression, sizeof info.compression));
  return d;
}

py::dict info(const py::object& path, const py::object& data) {
  const Source source(path, data);
  ofsgiu_info facts{};
  ofsgiu_error error{};
  int result;
  {
    py::gil_scoped_release unlocked;
    result = ofsgiu_read_info(source.get(), &facts, &error);
  }
  check(result, error);
  return info_dict(facts);
}

// An image described over a C-contiguous uint8 or uint16 array of (h, w) or
// (h, w, c), 16-bit samples in the machine's order.
class ImageView {
 public:
  explicit ImageView(const py::object& array) {
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
      throw py::error_already_set();
    const char* format = view_.format != nullptr ? view_.format : "";
    if (format[0] == '=' || format[0] == '@') ++format;
    const bool bytes = view_.itemsize == 1 && std::strcmp(format, "B") == 0;
    const bool words = view_.itemsize == 2 && std::strcmp(format, "H") == 0;
    const int ndim = view_.ndim;
    const uint64_t c = ndim == 3 ? static_cast<uint64_t>(view_.shape[2]) : 1;
    if (!(bytes || words) || (ndim != 2 && ndim != 3) || c == 0 || c > 65535) {
      PyBuffer_Release(&view_);
      throw py::value_error(
          "an image is a C-contiguous uint8 or uint16 array of (height, width) or "
          "(height, width, channels)");
    }
    image_.height = static_cast<uint32_t>(view_.shape[0]);
    image_.width = static_cast<uint32_t>(view_.shape[1]);
    image_.channels = static_cast<uint32_t>(c);
    image_.bits_per_sample = words ? 16 : 8;
    if (static_cast<uint64_t>(view_.shape[0]) != image_.height ||
        static_cast<uint64_t>(view_.shape[1]) != image_.width) {
      PyBuffer_Release(&view_);
      throw py::value_error("the image is too large");
    }
    // The library only reads the pixels.
    image_.pixels = view_.buf;
  }
  ImageView(const ImageView&) = delete;
  ImageView& operator=(const ImageView&) = delete;
  ~ImageView() { PyBuffer_Release(&view_); }
  const ofsgiu_image* image() const { return &image_; }

 private:
  Py_buffer view_{};
  ofsgiu_image image_{};
};

// Bytes the library allocated, lent to Python through the buffer protocol so
// that a file object can write them without another copy.
class EncodedFile {
 public:
  EncodedFile(void* data, size_t size) : data_(data), size_(size) {}
  EncodedFile(const EncodedFile&) = delete;
  EncodedFile& operator=(const EncodedFile&) = delete;
  ~EncodedFile() { ofsgiu_free(data_); }
  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_;
  size_t size_;
};

ofsgiu_options write_options(bool rle, const py::object& name, std::string* held) {
  ofsgiu_options options{};
  options.storage = rle ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  if (!name.is_none()) {
    *held = name.cast<std::string>();
    options.name = held->c_str();
  }
  return options;
}

void write_file(const std::string& path, const py::object& array, bool rle,
                const py::object& name) {
  ImageView view(array);
  std::string held;
  const ofsgiu_options options = write_options(rle, name, &held);
  const ofsgiu_target target = ofsgiu_target_file(path.c_str());
  ofsgiu_error error{};
  int result;
  {
    py::gil_scoped_release unlocked;
    result = ofsgiu_write(&target, view.image(), &options, &error);
  }
  check(result, error);
}

std::unique_ptr<EncodedFile> write_memory(const py::object& array, bool rle,
                                          const py::object& name) {
  ImageView view(array);
  std::string held;
  const ofsgiu_options options = write_options(rle, name, &held);
  void* data = nullptr;
  size_t size = 0;
  const ofsgiu_target target = ofsgiu_target_memory(&data, &size);
  ofsgiu_error error{};
  int result;
  {
    py::gil_scoped_release unlocked;
    result = ofsgiu_write(&target, view.image(), &options, &error);
  }
  check(result, error);
  std::unique_ptr<EncodedFile> encoded(new (std::nothrow) EncodedFile(data, size));
  if (encoded == nullptr) {
    ofsgiu_free(data);
    throw std::bad_alloc();
  }
  return encoded;
}

}  // namespace

PYBIND11_MODULE(_ofsgiu, m) {
  m.doc() = "libofsgiu's calls; use the package ofsgiu, not this module.";

  // ofsgiu.Error is a Python class (ofsgiu/_error.py), so that it pickles and
  // documents like any other; failures are translated into it here.
  // Kept for the life of the process: the translator may run until the end.
  static py::handle error_class =
      py::object(py::module_::import("ofsgiu._error").attr("Error")).release();
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const LibraryFailure& failure) {
      py::object error =
          error_class(failure.message, failure.code, failure.system_error, failure.reason);
      PyErr_SetObject(error_class.ptr(), error.ptr());
    }
  });

  py::class_<EncodedFile>(m, "EncodedFile", py::buffer_protocol())
      .def_buffer([](EncodedFile& f) {
        return py::buffer_info(f.data(), 1, py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(f.size())}, {py::ssize_t{1}}, true);
      })
      .def("__len__", &EncodedFile::size);

  m.def("read", &read_image, py::arg("path"), py::arg("data"), py::arg("depth"),
        py::arg("channels"));
  m.def("info", &info, py::arg("path"), py::arg("data"));
  m.def("write_file", &write_file, py::arg("path"), py::arg("array"), py::arg("rle"),
        py::arg("name"));
  m.def("write_memory", &write_memory, py::arg("array"), py::arg("rle"), py::arg("name"));
  m.def("version", [] { return std::string(ofsgiu_version()); });

  m.attr("ERR_ARGUMENT") = static_cast<int>(OFSGIU_ERR_ARGUMENT);
  m.attr("ERR_MODULE") = static_cast<int>(OFSGIU_ERR_MODULE);
  m.attr("ERR_OPEN") = static_cast<int>(OFSGIU_ERR_OPEN);
  m.attr("ERR_NOT_SGI") = static_cast<int>(OFSGIU_ERR_NOT_SGI);
  m.attr("ERR_TRUNCATED") = static_cast<int>(OFSGIU_ERR_TRUNCATED);
  m.attr("ERR_UNSUPPORTED") = static_cast<int>(OFSGIU_ERR_UNSUPPORTED);
  m.attr("ERR_TOO_LARGE") = static_cast<int>(OFSGIU_ERR_TOO_LARGE);
  m.attr("ERR_NO_MEMORY") = static_cast<int>(OFSGIU_ERR_NO_MEMORY);
  m.attr("ERR_CREATE") = static_cast<int>(OFSGIU_ERR_CREATE);
  m.attr("ERR_WRITE") = static_cast<int>(OFSGIU_ERR_WRITE);
  m.attr("ERR_STOPPED") = static_cast<int>(OFSGIU_ERR_STOPPED);
}
