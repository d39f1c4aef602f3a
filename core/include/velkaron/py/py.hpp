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
// Core sources include the concern headers they use. Modules say
// `using namespace velkaron::py;` and reach the kernels (velkaron/kernels/)
// as kernels:: and decoding::.
#pragma once

#include <velkaron/py/arguments.hpp>
#include <velkaron/py/convert.hpp>
#include <velkaron/py/errors.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/names.hpp>
#include <velkaron/py/output.hpp>

namespace velkaron::kernels::decoding {}

namespace velkaron::py {
namespace kernels = velkaron::kernels;
namespace decoding = velkaron::kernels::decoding;
}  // namespace velkaron::py
