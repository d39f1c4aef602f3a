// The binding toolkit, one header a concern; a module's binding code includes
// this one header for all of them:
//   errors.hpp     raising, caught exceptions, `except (A, B)`, best_effort, check*
//   convert.hpp    Python's conversions (int, index, __int__, float, UTF-8,
//                  unpacking) and its operations on objects
//   names.hpp      this module's namespace at call time, imports, from-import,
//                  the verbosity level, the module's `time`
//   output.hpp     format() and console lines through Python
//   arguments.hpp  argument binding (and which style to use when), callables
//   instance.hpp   the one extension-class state pattern and its field properties
// Core sources include the concern headers they use.
#pragma once

#include <velkaron/arguments.hpp>
#include <velkaron/convert.hpp>
#include <velkaron/errors.hpp>
#include <velkaron/instance.hpp>
#include <velkaron/names.hpp>
#include <velkaron/output.hpp>
