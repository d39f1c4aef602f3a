// Pillow interop: an image's own pixel memory as a kernel's input view.
#pragma once

#include <velkaron/kernels/image_tensor.hpp>

#include <nanobind/nanobind.h>

namespace velkaron::py {
namespace nb = nanobind;

// An RGB Pillow image's own pixel memory (4 bytes a pixel, the fourth unused),
// exported through Pillow's Arrow interface: the same bytes numpy.asarray would
// copy out, read in place. False when the image cannot export them (another
// mode, an older Pillow, rows not in one block); `exported` keeps them alive
// for as long as `src` is read. Errors other than a refused export propagate.
bool pillow_rgb_pixels(nb::handle image, nb::object &exported, kernels::ImageU8 &src);

}  // namespace velkaron::py
