// One image into a network's input tensor: the one place that decides how.
// In this order:
//   1. native: a uint8 H x W x 3 numpy.ndarray read in place and resized by
//      the native bilinear kernel straight into the tensor, when the probe
//      proved the kernel gives Pillow's bytes and the module's `Image` is the
//      probed one;
//   otherwise the module's `Image.fromarray(image).resize(size, BILINEAR)`, then
//   2. the Arrow view: the resized RGB image's own pixels, read in place;
//   3. the NumPy copy: the module's `np.asarray(resized, dtype="uint8")`.
// When the tensor takes none of them (another channel count or size), the
// answer is `uncovered`, with what the Pillow route made, and the module runs
// its own steps on it. The kernels wait in an ImageJobs and run there with the
// GIL released once for all waiting images.
#pragma once

#include <velkaron/kernels/image_tensor.hpp>
#include <velkaron/kernels/resample.hpp>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace velkaron::py {
namespace nb = nanobind;

// What the decision reads from the module, as the module holds it now: its
// `Image` (PIL.Image, or what replaced it) and its `np`.
struct ImageRoute {
    nb::handle image_module;
    nb::handle np;
};

// The network's input: its size and the layout of the planes written
// (kernels::TensorSpec's steps: channel reversal, divisor, mean and stdev of
// three values each, or both null).
struct NetworkInput {
    int64_t height, width;
    bool reverse_channels;
    float divisor;
    const float *mean, *stdev;
};

// The destination tensor: `planes(channels, h, w)` gives the buffer for the
// channels x h x w planes of an image of that size, or null when the tensor
// does not take it. Called at most once per image, with the GIL held; it may
// allocate (and raise).
struct TensorTarget {
    virtual float *planes(int64_t channels, int64_t height, int64_t width) = 0;
    virtual ~TensorTarget() = default;
};

enum class ImageInputRoute { native, arrow, numpy, uncovered };

struct ImageInputResult;

// Kernel work waiting for the GIL's release, and the tap and value tables it
// shares: values of one call, never kept past it. Not for use by two threads.
class ImageJobs {
   public:
    explicit ImageJobs(const NetworkInput &input) : input_(input) {}
    ImageJobs(const ImageJobs &) = delete;
    ImageJobs &operator=(const ImageJobs &) = delete;

    // Run every waiting kernel, with the GIL released once; call with it held.
    void run();

   private:
    struct Job {
        kernels::ImageU8 src;
        nb::object keep, owner;  // hold src's memory (an export, and what it was exported from)
        float *dst;
        bool resize;  // native: resized into the tensor; else converted as it is
        kernels::PassOrder order;
    };
    friend ImageInputResult image_input(const ImageRoute &, nb::handle, TensorTarget &, ImageJobs &);
    const kernels::ResizeTaps &taps(int64_t h, int64_t w);

    NetworkInput input_;
    nb::object ndarray_;  // numpy.ndarray, looked up once a call
    std::vector<Job> jobs_;
    std::deque<kernels::ResizeTaps> taps_;  // one per source size, reused across images (stable references)
    float table_[3 * 256];
    bool have_table_ = false;
};

// What the Pillow route made when the answer is `uncovered` (else none):
// the resized image and, once asked for, the NumPy copy.
struct ImageInputResult {
    ImageInputRoute route;
    nb::object resized, pixels;
};

// Decide the route of `image` into `target` (the module has checked what
// `image` is) and queue its kernel in `jobs`, which runs what waits there
// first whenever Python code is about to run (the Pillow route), so every
// image is read before code that might change it runs.
ImageInputResult image_input(const ImageRoute &route, nb::handle image, TensorTarget &target,
                             ImageJobs &jobs);

}  // namespace velkaron::py
