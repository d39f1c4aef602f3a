// Answers of the import-time probes, shared by every module of the process
// (core-internal: reached through numpy.hpp and pillow_bilinear.hpp). Each
// module links its own copy of core, so an answer one module found is kept
// where the next one looks: a dict on `sys` under a private name, nothing on
// disk. An answer is stored with a key, the objects and versions it was found
// for, and given back only while the caller's key holds the same objects (or
// equal strings) in the same places.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace velkaron::py::shared_answer {
namespace nb = nanobind;

// The answer stored under `name` for `key` (a tuple), when there is one and
// it lies from lo to hi. Runs no Python code and raises nothing.
std::optional<int> find(const char *name, nb::handle key, int lo, int hi);

// Keep `answer` under `name` for `key` (a tuple), in place of any other.
void store(const char *name, nb::handle key, int answer);

}  // namespace velkaron::py::shared_answer
