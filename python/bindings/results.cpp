/*
 * Builds new NumPy float64 arrays through NumPy's C API and fills them from C++ buffers, either
 * copied in their existing order or transposed out of column-major storage. array_data exposes the
 * raw buffer, which the other builders and outside callers write into directly. The remaining
 * helpers turn an error record into a list of flag names, bytes into Python text with invalid
 * UTF-8 replaced, and doubles into fixed-decimal strings for reprs.
 */
#include "results.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvex::python {

py::array new_array(std::initializer_list<Py_intptr_t> shape) {
  auto& api = py::detail::npy_api::get();
  // This returns a new descriptor reference, which PyArray_NewFromDescr_ takes over whether or not
  // it succeeds, so the descriptor is never released here.
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (descr == nullptr) throw py::error_already_set();
  // NewFromDescr steals the descriptor; a null strides pointer means C order.
  PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, static_cast<int>(shape.size()),
                                            const_cast<Py_intptr_t*>(shape.begin()), nullptr, nullptr, 0,
                                            nullptr);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(arr);
}

double* array_data(py::array& a) { return reinterpret_cast<double*>(py::detail::array_proxy(a.ptr())->data); }

py::array vector(const double* data, std::size_t n) {
  py::array out = new_array({static_cast<Py_intptr_t>(n)});
  std::memcpy(array_data(out), data, n * sizeof(double));
  return out;
}

py::array column_major(const double* data, std::size_t n) {
  const auto dim = static_cast<Py_intptr_t>(n);
  py::array out = new_array({dim, dim});
  double* dst = array_data(out);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) dst[r * n + c] = data[c * n + r];
  return out;
}

py::array row_major(const double* data, std::size_t rows, std::size_t cols) {
  py::array out = new_array({static_cast<Py_intptr_t>(rows), static_cast<Py_intptr_t>(cols)});
  std::memcpy(array_data(out), data, rows * cols * sizeof(double));
  return out;
}

py::list flag_names(const Errors& errors) {
  py::list names;
  for (std::size_t i = 0; i < Errors::kCount; ++i)
    if (errors.flags[i]) names.append(py::str(Errors::kNames[i].data(), Errors::kNames[i].size()));
  return names;
}

py::str text(const std::string& s) {
  // With "replace", bad bytes become U+FFFD instead of raising, so a repr never fails on an odd
  // address.
  PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The first call only measures: with a null buffer it returns the length without the terminator.
  // For fixed(1.5, 3), n is 5 and the second call writes "1.500" plus the terminator into the
  // string's reserved final byte.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, x);
  return out;
}

}  // namespace korvex::python
