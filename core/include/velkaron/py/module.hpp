// VELKARON_MODULE(name, m): the module initialiser, as NB_MODULE, except that
// an exception raised while the module body runs leaves the import unchanged
// (a missing dependency fails the import with its own ImportError, not with a
// generic one that hides it as the cause). Before the body runs, the module is
// registered as this extension's namespace (names.hpp) and the interpreter
// check runs under the module's package name.
//
// It restates NB_MODULE's multi-phase initialiser, which uses nanobind's
// internal entry points: those change between releases, so the build stops
// here unless the headers are the release pinned in pyproject.toml.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

#if NB_VERSION_MAJOR != 2 || NB_VERSION_MINOR != 15
#error \
    "velkaron/py/module.hpp restates NB_MODULE of nanobind 2.15; compare it with this nanobind's nb_defs.h, then update it and the pin in pyproject.toml"
#endif

namespace velkaron::py {
void set_this_module(nanobind::handle module);    // names.hpp
void check_interpreter(const char *module_name);  // names.hpp
}  // namespace velkaron::py

// nanobind's leak report at exit: kept where it finds reference errors (test
// and sanitized builds, which define VELKARON_LEAK_REPORT), off in a released
// build, where what a daemon thread still holds at exit is no leak. A test
// whose child leaves a daemon thread running at exit turns it off there with
// VELKARON_LEAK_REPORT=0, as the released build has it.
#if defined(VELKARON_LEAK_REPORT)
#define VELKARON_LEAK_REPORT_SETTING()                                                                     \
    do {                                                                                                   \
        const char *velkaron_report = std::getenv("VELKARON_LEAK_REPORT");                                 \
        if (velkaron_report && std::strcmp(velkaron_report, "0") == 0) nanobind::set_leak_warnings(false); \
    } while (0)
#else
#define VELKARON_LEAK_REPORT_SETTING() nanobind::set_leak_warnings(false)
#endif

#define VELKARON_MODULE_IMPL(name, variable)                                                            \
    static void velkaron_##name##_body(nanobind::module_);                                              \
    static int velkaron_##name##_exec(PyObject *m) {                                                    \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                                             \
        VELKARON_LEAK_REPORT_SETTING();                                                                 \
        try {                                                                                           \
            velkaron::py::set_this_module(m);                                                           \
            velkaron::py::check_interpreter("velkaron_anpr." #name);                                    \
            velkaron_##name##_body(nanobind::borrow<nanobind::module_>(m));                             \
            return 0;                                                                                   \
        } catch (nanobind::python_error & e) {                                                          \
            e.restore();                                                                                \
        } catch (const std::exception &e) {                                                             \
            PyErr_SetString(PyExc_ImportError, e.what());                                               \
        }                                                                                               \
        return -1;                                                                                      \
    }                                                                                                   \
    static PyModuleDef_Slot velkaron_##name##_slots[] = {{Py_mod_exec, (void *)velkaron_##name##_exec}, \
                                                         NB_MODULE_SLOTS_2};                            \
    static struct PyModuleDef velkaron_##name##_def = {PyModuleDef_HEAD_INIT,                           \
                                                       #name,                                           \
                                                       nullptr,                                         \
                                                       0,                                               \
                                                       nullptr,                                         \
                                                       velkaron_##name##_slots,                         \
                                                       nullptr,                                         \
                                                       nullptr,                                         \
                                                       nanobind::detail::nb_module_free};               \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                                \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&velkaron_##name##_def); }       \
    void velkaron_##name##_body(nanobind::module_ variable)

#define VELKARON_MODULE(name, variable) VELKARON_MODULE_IMPL(name, variable)
