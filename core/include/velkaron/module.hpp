// VELKARON_MODULE(name, m): the module initialiser, as NB_MODULE, except that
// an exception raised while the module body runs leaves the import unchanged
// (a missing dependency fails the import with its own ImportError, not with a
// generic one that hides it as the cause). Before the body runs, the module is
// registered as this extension's namespace (binding.hpp) and the interpreter
// check runs under the module's package name. Tracks the nanobind release
// pinned in pyproject.toml.
#pragma once

#include <nanobind/nanobind.h>

namespace velkaron {
void set_this_module(nanobind::handle module);    // binding.hpp
void check_interpreter(const char *module_name);  // py.hpp
}  // namespace velkaron

#define VELKARON_MODULE_IMPL(name, variable)                                                           \
    static void velkaron_##name##_body(nanobind::module_);                                             \
    static int velkaron_##name##_exec(PyObject *m) {                                                   \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                       \
        if (!nanobind::detail::internals) return -1;                                                   \
        try {                                                                                          \
            velkaron::set_this_module(m);                                                              \
            velkaron::check_interpreter("velkaron_anpr." #name);                                       \
            velkaron_##name##_body(nanobind::borrow<nanobind::module_>(m));                            \
            return 0;                                                                                  \
        } catch (nanobind::python_error & e) {                                                         \
            e.restore();                                                                               \
        } catch (const std::exception &e) {                                                            \
            PyErr_SetString(PyExc_ImportError, e.what());                                              \
        }                                                                                              \
        return -1;                                                                                     \
    }                                                                                                  \
    static PyObject *velkaron_##name##_def = nullptr;                                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                               \
    extern "C" PyObject *PyInit_##name(void) {                                                         \
        nanobind::detail::init_singletons();                                                           \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                 \
        if (!velkaron_##name##_def)                                                                    \
            velkaron_##name##_def =                                                                    \
                NB_CALL(module_new)(#name, nullptr, (void *)velkaron_##name##_exec, NB_ABI_MINOR_TAG); \
        return velkaron_##name##_def;                                                                  \
    }                                                                                                  \
    void velkaron_##name##_body(nanobind::module_ variable)

#define VELKARON_MODULE(name, variable) VELKARON_MODULE_IMPL(name, variable)
