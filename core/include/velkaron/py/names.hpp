// Names: what a module's code reads by name at call time, as Python code
// would. This module's own namespace (`global`), imports and `from X import
// Y`, the module's `time`, and the verbosity level. A new helper that looks a
// name up goes here.
#pragma once

#include <cstdint>
#include <string>
#include <velkaron/py/convert.hpp>

namespace velkaron::py {

// ------------------------------------------------------------ this module --
// The module of this extension (each extension links its own copy of the core
// library). VELKARON_MODULE registers it before the module body runs; the
// reference is kept for the life of the process, since methods may still run
// during interpreter finalisation.
void set_this_module(nb::handle module);
nb::handle this_module();

// Look `name` up as a Python global of `module` would be looked up at call
// time: the module's dict, then builtins; NameError when absent.
nb::object global(nb::handle module, const char *name);

// `name` as this module's code would read a global of its own, now. Every
// name the module binds at import (np, Image, decrypt_file, nms, os, time,
// ...) is read so, so a replaced attribute takes effect at the next use.
inline nb::object global(const char *name) { return global(this_module(), name); }

// ---------------------------------------------------------------- imports --
// `import name` (sys.modules makes repeats cheap).
nb::object import(const char *name);

// `from <module> import <name>` at `level` (0 absolute, 1 relative to this
// module's package), as the statement runs it: builtins.__import__ with the
// name as the from-list, the attribute, else sys.modules["<package>.<name>"],
// else the statement's own ImportError (text, name and path).
nb::object from_import(const char *module, const char *name, int level = 0);

// -------------------------------------------------------------- verbosity --
// The verbosity level from VELKARON_VERBOSE, with its two meanings: read
// through the process's own `os` (a module that binds no `os` of its own, or
// whose behaviour reads the environment itself), and through this module's
// `os` global (a module whose behaviour reads it through the name it bound,
// so that a replaced `os` takes effect).
int32_t verbosity();
int32_t module_verbosity();

// ------------------------------------------------------------------ files --
// open(path, mode) (this module's `open`), then fn(file), then close; the
// file is closed also when fn fails (a failing close then is dropped, so that
// fn's error goes on).
template <class F>
nb::object with_file(nb::handle path, const char *mode, F &&fn) {
    nb::object fh = global("open")(path, mode);
    nb::object result;
    try {
        result = fn(fh);
    } catch (...) {
        best_effort([&] { fh.attr("close")(); });
        throw;
    }
    fh.attr("close")();
    return result;
}

// ------------------------------------------------------------------- time --
// This module's `time.time()`, read at each call.
double now();

// format(now() - start, ".2f"): the console lines' durations.
std::string seconds_since(double start);

// ------------------------------------------------------------ module init --
// Warn (RuntimeWarning) when the running interpreter's major.minor differs from
// the one the module was built for.
void check_interpreter(const char *module_name);

}  // namespace velkaron::py
