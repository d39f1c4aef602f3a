// The one way the tree releases the GIL around C++ work.
//
// Below Python 3.14, a thread that re-takes the GIL while the interpreter is
// finalising (a daemon thread still inside a kernel at exit) is ended by
// forced unwinding, which aborts the process as soon as it meets a frame that
// cannot pass it on (a noexcept destructor, nanobind's dispatcher). The guard
// parks such a thread for good instead, as Python 3.14 does itself.
#pragma once

#include <Python.h>

namespace velkaron::py {

class GilRelease {
   public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { reacquire(state_); }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

    // PyEval_RestoreThread(state), or never returns when the interpreter is
    // finalising.
    static void reacquire(PyThreadState *state) noexcept;

   private:
    PyThreadState *state_;
};

}  // namespace velkaron::py
