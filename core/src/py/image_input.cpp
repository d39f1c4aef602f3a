/*
 * Turns one image per call into a job that fills planes of the caller's float tensor, by the
 * cheapest route that fits. image_input picks the route and, for a covered image, only queues a
 * pixel view, the objects that keep it alive and the destination. run does the queued pixel work
 * in one stretch without the GIL, so a queued image's planes are filled only then. The Pillow
 * route flushes the queue itself first, but what it queues afterwards still needs a later run.
 */
#include <velkaron/py/gil.hpp>
#include <velkaron/py/image_input.hpp>
#include <velkaron/py/pillow.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

#include <nanobind/ndarray.h>

namespace velkaron::py {

// run keeps the addresses of earlier entries while this adds more, so taps_ must be a container
// whose push_back leaves existing elements in place.
const kernels::ResizeTaps &ImageJobs::taps(int64_t h, int64_t w) {
    for (const kernels::ResizeTaps &t : taps_)
        if (t.in_h == h && t.in_w == w) return t;
    taps_.push_back(kernels::bilinear_resize_taps(h, w, input_.height, input_.width));
    return taps_.back();
}

void ImageJobs::run() {
    if (jobs_.empty()) return;
    const NetworkInput &in = input_;
    // Found or made before the release, one per job.
    std::vector<const kernels::ResizeTaps *> job_taps(jobs_.size(), nullptr);
    // Jobs with equal source sizes share one entry; the pointer stays null for jobs whose pixels
    // already have their final size.
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].resize) job_taps[i] = &taps(jobs_[i].src.height, jobs_[i].src.width);
    // Built once and kept, so the divisor, mean and deviation of input_ must not change after the
    // first resize.
    if (!have_table_) {
        kernels::image_tensor_table({3, in.reverse_channels, in.divisor, in.mean, in.stdev}, table_);
        have_table_ = true;
    }
    {
        // Until this scope closes no Python object may be touched: the loop works on raw pointers
        // and plain values only.
        GilRelease unlocked;
        for (size_t i = 0; i < jobs_.size(); ++i) {
            const Job &j = jobs_[i];
            if (j.resize)
                kernels::resize_bilinear_to_chw_f32(j.src, *job_taps[i], j.order, in.reverse_channels,
                                                    in.divisor, in.mean, in.stdev, table_, j.dst);
            else
                kernels::hwc_u8_to_chw_f32(
                    j.src, {j.src.channels, in.reverse_channels, in.divisor, in.mean, in.stdev}, j.dst);
        }
    }
    jobs_.clear();  // the held images go with the GIL held
}

ImageInputResult image_input(const ImageRoute &route, nb::handle image, TensorTarget &target,
                             ImageJobs &jobs) {
    const NetworkInput &in = jobs.input_;
    kernels::ImageU8 src{};
    nb::object held;
    // 1. Pillow's bytes without Pillow, when the probe proved the resize identical.
    const bool native = in.height >= 1 && in.width >= 1 && native_bilinear(route.image_module);
    if (native && !jobs.ndarray_.is_valid()) jobs.ndarray_ = import("numpy").attr("ndarray");
    if (native && rgb_array_view(image, jobs.ndarray_, src, held)) {
        // A null destination queues nothing and sends the image on to Pillow.
        if (float *dst = target.planes(3, in.height, in.width)) {
            jobs.jobs_.push_back({src, std::move(held), nb::object(), dst, true,
                                  bilinear_pass_order(src.height, src.width, in.height, in.width)});
            return {ImageInputRoute::native, nb::object(), nb::object()};
        }
    }
    // Pillow runs Python code, which may change what waits: read it first.
    jobs.run();
    nb::handle pil = route.image_module;
    // Pillow takes (width, height), the reverse of the array's order: an input 64 high and 128
    // wide asks for (128, 64).
    nb::object resized = pil.attr("fromarray")(image).attr("resize")(nb::make_tuple(in.width, in.height),
                                                                     pil.attr("BILINEAR"));
    // 2. The resized RGB image read in place through its Arrow export.
    nb::object exported;
    if (pillow_rgb_pixels(resized, exported, src)) {
        if (float *dst = target.planes(3, src.height, src.width)) {
            // The pass order is only a filler here, since run reads it for resize jobs alone.
            jobs.jobs_.push_back(
                {src, std::move(exported), resized, dst, false, kernels::PassOrder::horizontal_first});
            return {ImageInputRoute::arrow, nb::object(), nb::object()};
        }
    }
    // 3. Its NumPy copy.
    nb::object pixels = route.np.attr("asarray")(resized, nb::arg("dtype") = "uint8");
    nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu> px;
    // The false forbids conversion, so a two-dimensional greyscale result fails the cast and ends
    // as uncovered.
    if (nb::try_cast(pixels, px, false)) {
        // uint8: element strides are byte strides
        src = kernels::ImageU8{px.data(),    (int64_t)px.shape(0), (int64_t)px.shape(1), (int64_t)px.shape(2),
                               px.stride(0), px.stride(1),         px.stride(2)};
        if (float *dst = target.planes(src.channels, src.height, src.width)) {
            jobs.jobs_.push_back(
                {src, pixels, nb::object(), dst, false, kernels::PassOrder::horizontal_first});
            return {ImageInputRoute::numpy, nb::object(), nb::object()};
        }
    }
    return {ImageInputRoute::uncovered, std::move(resized), std::move(pixels)};
}

}  // namespace velkaron::py
