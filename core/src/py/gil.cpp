#include <velkaron/py/gil.hpp>

#include <nanobind/nanobind.h>
#include <velkaron/py/errors.hpp>

#include <chrono>
#include <thread>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace velkaron::py {
namespace {

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void park() noexcept {
    // Whatever this thread holds stays referenced until the process ends:
    // that is no leak, so this module's leak report would only mislead.
    nanobind::set_leak_warnings(false);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

VELKARON_UNWIND_HANDLER void GilRelease::reacquire(PyThreadState *state) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    PyEval_RestoreThread(state);  // parks the thread itself when finalising
#else
    if (finalizing()) park();
#if defined(__GLIBCXX__)
    // Finalisation may begin while this thread waits for the GIL: the
    // interpreter then ends it by forced unwinding from inside the wait. The
    // unwinding stops here, and the thread parks in the handler (the
    // unwinding is never resumed, so it is never dropped either).
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        park();
    }
#else
    PyEval_RestoreThread(state);
#endif
#endif
}

}  // namespace velkaron::py
