#pragma once
// The one way a class gets its methods and attributes. Each method has one table of parameters; from it
// come the text signature of its docstring, the binding of positional and keyword arguments, and a
// vectorcall method descriptor on the class, so that `inspect.signature` keeps `self` on the class and
// drops it when bound, and a call costs no more than CPython's own methods. Read-only attributes are
// getset descriptors. A class opts in where it is registered, with `add_methods` and `add_attributes`.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace korvex::python {

namespace py = pybind11;

//! One parameter; an optional one shows its default in the signature.
struct Param {
  enum class Default { required, none, number, text, flag };
  const char* name;
  Default kind = Default::required;
  double number = 0.0;  //!< the default of a `number` or `flag` parameter
  bool keyword_only = false;
  //! The default of a `text` parameter; for a `number`, its spelling in the signature when set ("0.30").
  const char* text = nullptr;
};

constexpr Param required(const char* name) { return {name}; }
constexpr Param or_none(const char* name) { return {name, Param::Default::none}; }
constexpr Param with_default(const char* name, double value) { return {name, Param::Default::number, value}; }
constexpr Param with_default(const char* name, double value, const char* shown) {
  return {name, Param::Default::number, value, false, shown};
}
constexpr Param with_text(const char* name, const char* value) { return {name, Param::Default::text, 0.0, false, value}; }
constexpr Param with_flag(const char* name, bool value) { return {name, Param::Default::flag, value ? 1.0 : 0.0}; }
constexpr Param keyword_only(Param p) {
  p.keyword_only = true;
  return p;
}

//! The name a method's messages use ("pose", or the class name for a constructor) and its parameters,
//! keyword-only ones last.
template <std::size_t N>
struct Signature {
  const char* name;
  std::array<Param, N> params;
};

//! Fills `slots` (null where absent) from a vectorcall; raises CPython's TypeErrors.
void bind_arguments(const char* name, std::span<const Param> params, PyObject** slots, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames);

//! The arguments of one call, by parameter.
template <std::size_t N>
class Arguments {
 public:
  Arguments(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : signature_(signature) {
    python::bind_arguments(signature.name, signature.params, values_.data(), args, nargs, kwnames);
  }

  //! The argument; None when it was omitted.
  py::handle operator[](std::size_t i) const { return values_[i] != nullptr ? values_[i] : Py_None; }
  const char* name(std::size_t i) const { return signature_.params[i].name; }
  bool given(std::size_t i) const { return values_[i] != nullptr; }
  //! Given and not None.
  bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
  //! The default of a parameter declared `with_default` (or `with_flag`, 1 for True).
  double default_number(std::size_t i) const { return signature_.params[i].number; }
  //! The default of a parameter declared `with_text`.
  const char* default_text(std::size_t i) const { return signature_.params[i].text; }

 private:
  const Signature<N>& signature_;
  std::array<PyObject*, N> values_{};
};

using Function = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

//! A method table entry.
struct Method {
  const char* name;
  std::span<const Param> params;
  const char* doc;  //!< without the signature line
  Function function;
};

//! Adds the methods to `cls` as method descriptors. Their definitions live as long as the process.
void add_methods(py::handle cls, std::span<const Method> methods);

//! A class docstring with the constructor's text signature, "Robot(address, *, ...)\n--\n\n{doc}".
std::string class_doc(const char* name, std::span<const Param> params, const char* doc);

//! The C++ value of `self`, an instance of the class the method was added to.
template <class T>
T& instance(PyObject* self) {
  void* value = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr();
  if (value == nullptr) throw py::type_error(std::string(Py_TYPE(self)->tp_name) + " object is not initialised");
  return *static_cast<T*>(value);
}

//! Gives an instance created by `tp_new` its value; pybind11's holder then owns it.
void initialise(PyObject* self, void* value);
//! Raises TypeError when the instance already has a value.
void check_uninitialised(PyObject* self);

namespace detail {

template <class F>
struct Body;
template <class S, std::size_t N>
struct Body<py::object (*)(S&, const Arguments<N>&)> {
  using Self = S;
  static constexpr std::size_t arity = N;
};
template <class T, std::size_t N>
struct Body<std::unique_ptr<T> (*)(const Arguments<N>&)> {
  static constexpr std::size_t arity = N;
};

template <auto& signature, auto body>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using B = Body<decltype(body)>;
  try {
    auto& value = instance<typename B::Self>(self);  // a half-made object is refused before its arguments
    const Arguments<B::arity> a(signature, args, nargs, kwnames);
    return body(value, a).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

template <auto& signature, auto factory>
PyObject* construct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using B = Body<decltype(factory)>;
  try {
    check_uninitialised(self);
    const Arguments<B::arity> a(signature, args, nargs, kwnames);
    initialise(self, factory(a).release());
    Py_RETURN_NONE;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

}  // namespace detail

//! A method: `body(self, arguments) -> py::object`, `self` the class's C++ value.
template <auto& signature, auto body>
constexpr Method method(const char* doc) {
  return {signature.name, signature.params, doc, &detail::call<signature, body>};
}

//! `__init__`: `factory(arguments) -> std::unique_ptr<T>`; `signature.name` is the class name.
template <auto& signature, auto factory>
constexpr Method constructor(const char* doc) {
  return {"__init__", signature.params, doc, &detail::construct<signature, factory>};
}

//! A read-only attribute: `get(self) -> py::object`.
struct Attribute {
  const char* name;
  const char* doc;
  getter function;
};

namespace detail {

template <class F>
struct Getter;
template <class S>
struct Getter<py::object (*)(S&)> {
  using Self = S;
};

template <auto get>
PyObject* read(PyObject* self, void*) {
  try {
    return get(instance<typename Getter<decltype(get)>::Self>(self)).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

}  // namespace detail

template <auto get>
constexpr Attribute attribute(const char* name, const char* doc) {
  return {name, doc, &detail::read<get>};
}

//! Adds the attributes to `cls` as getset descriptors; setting one raises AttributeError.
void add_attributes(py::handle cls, std::span<const Attribute> attributes);

//! Python code can no longer call the class; C++ still creates instances.
void forbid_instantiation(py::handle cls);

//! Calls `add` with the module's __name__ reading "korvex", so classes report that module.
template <class F>
void as_korvex(py::module_& m, F&& add) {
  py::object own_name = m.attr("__name__");
  m.attr("__name__") = "korvex";
  try {
    std::forward<F>(add)();
  } catch (...) {
    m.attr("__name__") = own_name;
    throw;
  }
  m.attr("__name__") = own_name;
}

}  // namespace korvex::python
