#include "image_tensor_paths.hpp"

namespace velkaron::kernels {

namespace {

// The formula itself, plane by plane.
void scalar_path(const ImageU8 &src, const TensorSpec &tensor, float *dst) {
    const int64_t h = src.height, w = src.width, nc = src.channels;
    const float divisor = tensor.divisor;
    for (int64_t c = 0; c < tensor.planes; ++c) {
        const int64_t k = tensor.reverse_channels ? nc - 1 - c : c;
        float *out = dst + (size_t)(c * (tensor.plane_stride ? tensor.plane_stride : h * w));
        if (!tensor.mean) {
            for (int64_t y = 0; y < h; ++y) {
                const uint8_t *row = src.data + y * src.stride_y + k * src.stride_c;
                for (int64_t x = 0; x < w; ++x) *out++ = (float)row[x * src.stride_x] / divisor;
            }
            continue;
        }
        const float m = tensor.mean[c], s = tensor.stdev[c];
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t *row = src.data + y * src.stride_y + k * src.stride_c;
            for (int64_t x = 0; x < w; ++x) {
                float v = (float)row[x * src.stride_x] / divisor;
                v = v - m;
                *out++ = v / s;
            }
        }
    }
}

// A uint8 channel has only 256 values: the formula runs once per value and
// plane (through the scalar path itself, so table and formula agree bit for
// bit) and each pixel is looked up.
void table_path(const ImageU8 &src, const TensorSpec &tensor, float *dst) {
    const int64_t planes = tensor.planes;
    float own[256 * kTablePlanes];
    const float *lut = tensor.table;
    if (!lut) {
        image_tensor_table(tensor, own);
        lut = own;
    }

    const int64_t h = src.height, w = src.width, nc = src.channels;
    const size_t plane = (size_t)(tensor.plane_stride ? tensor.plane_stride : h * w);
    if (planes != 3) {
        for (int64_t c = 0; c < planes; ++c) {
            const int64_t k = tensor.reverse_channels ? nc - 1 - c : c;
            const float *l = lut + 256 * c;
            float *out = dst + (size_t)c * plane;
            for (int64_t y = 0; y < h; ++y) {
                const uint8_t *row = src.data + y * src.stride_y + k * src.stride_c;
                for (int64_t x = 0; x < w; ++x) *out++ = l[row[x * src.stride_x]];
            }
        }
        return;
    }
    // Three planes, the engines' case: one walk over the pixels fills all three.
    const bool rev = tensor.reverse_channels;
    const int64_t k0 = rev ? nc - 1 : 0, k1 = rev ? nc - 2 : 1, k2 = rev ? nc - 3 : 2;
    const float *l0 = lut, *l1 = lut + 256, *l2 = lut + 512;
    float *d0 = dst, *d1 = dst + plane, *d2 = dst + 2 * plane;
    if (nc == 3 && src.stride_c == 1 && src.stride_x == 3) {
        // Packed rows: fixed offsets let the compiler unroll.
        const int o0 = rev ? 2 : 0, o2 = rev ? 0 : 2;
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t *px = src.data + y * src.stride_y;
            for (int64_t x = 0; x < w; ++x, px += 3) {
                d0[x] = l0[px[o0]];
                d1[x] = l1[px[1]];
                d2[x] = l2[px[o2]];
            }
            d0 += w;
            d1 += w;
            d2 += w;
        }
        return;
    }
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t *row = src.data + y * src.stride_y;
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t *px = row + x * src.stride_x;
            *d0++ = l0[px[k0 * src.stride_c]];
            *d1++ = l1[px[k1 * src.stride_c]];
            *d2++ = l2[px[k2 * src.stride_c]];
        }
    }
}

}  // namespace

void image_tensor_table(const TensorSpec &tensor, float *table) {
    const int64_t planes = tensor.planes;
    uint8_t ramp[256 * kTablePlanes];
    for (int v = 0; v < 256; ++v)
        for (int64_t c = 0; c < planes; ++c) ramp[v * planes + c] = (uint8_t)v;
    TensorSpec ramp_spec = tensor;
    ramp_spec.reverse_channels = false;  // every channel of the ramp holds v
    ramp_spec.plane_stride = 0;          // the table's planes lie 256 apart
    scalar_path(ImageU8{ramp, 1, 256, planes, 256 * planes, planes, 1}, ramp_spec, table);
}

ImagePath hwc_u8_to_chw_f32(const ImageU8 &src, const TensorSpec &tensor, float *dst) {
    const bool table_applies = tensor.planes >= 1 && tensor.planes <= kTablePlanes;
    switch (tensor.path) {
        case ImagePath::scalar: scalar_path(src, tensor, dst); return ImagePath::scalar;
        case ImagePath::table:
            if (!table_applies) break;
            table_path(src, tensor, dst);
            return ImagePath::table;
        case ImagePath::vector:
        case ImagePath::automatic: break;
    }
    if (image_paths::vector_path(src, tensor, dst)) return ImagePath::vector;
    // The table costs 256 evaluations a plane: it pays from as many pixels,
    // or at once when the caller made it beforehand.
    if (table_applies && (tensor.table || src.height * src.width >= 256)) {
        table_path(src, tensor, dst);
        return ImagePath::table;
    }
    scalar_path(src, tensor, dst);
    return ImagePath::scalar;
}

}  // namespace velkaron::kernels
