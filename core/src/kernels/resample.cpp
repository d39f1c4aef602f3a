/*
 * Resizes 8-bit images with a triangle filter, one axis at a time, in fixed-point arithmetic.
 * bilinear_taps works out which source positions feed each output position and with what integer
 * weights; vrow and hpass apply them, with vector loops where the layout allows and scalar ones
 * elsewhere. When both axes change, the first pass fills an 8-bit intermediate image that the
 * second one reads. Finished rows go to a RowSink: begin_row gives the memory for a row, the pass
 * fills it, and end_row hands it over, either in place as packed bytes or converted to float
 * planes.
 */
#include "resample_paths.hpp"

#include <velkaron/kernels/simd.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velkaron::kernels {

namespace {

using resample_paths::clip8;
using resample_paths::kBits;
using resample_paths::kHalf;

// TensorSink holds this many scratch rows, so the rows begun together in one block each have their
// own.
constexpr int kRowBlock = 4;     // rows the horizontal pass takes at once
constexpr int64_t kRowPad = 32;  // bytes after every scratch row, for whole-vector reads and writes

inline double triangle(double x) {
    if (x < 0.0) x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

// ----------------------------------------------------------------- scalar --

// One output row of the vertical pass; `rows` of `s` start at source row `row0`.
void vrow_scalar(const ImageU8 &s, int64_t row0, const AxisTaps &t, int64_t yy, uint8_t *out) {
    const int32_t *k = &t.weights[(size_t)yy * t.ksize];
    // `s` may be an intermediate that begins at source row row0: with row0 10 and a first tap at
    // row 12, reading starts at row 2 of `s`.
    const int64_t lo = t.first[yy] - row0, n = t.count[yy], C = s.channels;
    for (int64_t x = 0; x < s.width; ++x)
        for (int64_t c = 0; c < C; ++c) {
            const uint8_t *p = s.data + lo * s.stride_y + x * s.stride_x + c * s.stride_c;
            int32_t acc = kHalf;
            // int32 is wide enough: the weights are non-negative and total about 2^22, so the sum
            // stays near or below 255 * 2^22 = 1069547520, half the int32 range.
            for (int64_t j = 0; j < n; ++j) acc += (int32_t)p[j * s.stride_y] * k[j];
            out[x * C + c] = clip8(acc);
        }
}

// The horizontal pass over rows in[0..nrows) (pixels of `s`'s strides).
void hrows_scalar(const ImageU8 &s, const uint8_t *const *in, uint8_t *const *out, int nrows,
                  const AxisTaps &t) {
    // Only the strides and the channel count of `s` are used; the pixels come from `in`. Output
    // pixels are packed, C bytes each, whatever the input layout.
    const int64_t C = s.channels;
    for (int r = 0; r < nrows; ++r)
        for (int64_t i = 0; i < t.out_size; ++i) {
            const int32_t *k = &t.weights[(size_t)i * t.ksize];
            const uint8_t *p = in[r] + t.first[i] * s.stride_x;
            for (int64_t c = 0; c < C; ++c) {
                int32_t acc = kHalf;
                for (int64_t j = 0; j < t.count[i]; ++j)
                    acc += (int32_t)p[j * s.stride_x + c * s.stride_c] * k[j];
                out[r][i * C + c] = clip8(acc);
            }
        }
}

// --------------------------------------------------------------- dispatch --

bool packed(const ImageU8 &s) { return s.stride_c == 1 && s.stride_x == s.channels; }

// `vec`: the vector loops where they apply (have_avx2() checked by the caller).
void vrow(const ImageU8 &s, int64_t row0, const AxisTaps &t, int64_t yy, uint8_t *out, bool vec) {
    using resample_paths::vrow_avx2;
    // The vertical filter gives every byte of a row the same weights, so a packed row is just
    // width * channels independent bytes and the channel count does not matter.
    if (vec && packed(s)) {
        const uint8_t *base = s.data + (t.first[yy] - row0) * s.stride_y;
        vrow_avx2(base, s.stride_y, &t.weights[(size_t)yy * t.ksize], t.count[yy], s.width * s.channels, out);
        return;
    }
    if (vec && s.stride_c == 1 && s.stride_x == 4 && s.channels == 3) {
        // Pixels with an unused fourth byte: every byte through the vector
        // loop, then the three channels kept.
        thread_local std::vector<uint8_t> wide;
        // Kept per thread, so rows after the first reuse the allocation. The last byte is not
        // filled by the vector loop and is not copied out below.
        wide.resize((size_t)(4 * s.width));
        const uint8_t *base = s.data + (t.first[yy] - row0) * s.stride_y;
        // up to the last pixel's third channel: its unused byte is not read
        vrow_avx2(base, s.stride_y, &t.weights[(size_t)yy * t.ksize], t.count[yy], 4 * s.width - 1,
                  wide.data());
        for (int64_t x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) out[3 * x + c] = wide[(size_t)(4 * x + c)];
        return;
    }
    vrow_scalar(s, row0, t, yy, out);
}

void hrows(const ImageU8 &s, const uint8_t *const *in, uint8_t *const *out, int nrows, const AxisTaps &t,
           bool vec) {
    // The vector loop takes exactly four rows, so a shorter last block goes through the scalar
    // loop: of 10 rows, the last 2 do.
    if (nrows == 4 && vec && s.channels == 3 && s.stride_c == 1 && (s.stride_x == 3 || s.stride_x == 4)) {
        resample_paths::hrows4_rgb_avx2((int)s.stride_x, in, out, s.width, t);
        return;
    }
    hrows_scalar(s, in, out, nrows, t);
}

// The horizontal pass over rows y0..y1 of `s`, kRowBlock at a time, each
// output row taken from `row_out(y)` (y counted from y0) and handed to `done(y)`.
template <typename Out, typename Done>
void hpass(const ImageU8 &s, int64_t y0, int64_t y1, const AxisTaps &t, bool vec, Out row_out, Done done) {
    // All rows of a block are begun before any is filled, and ended in ascending order afterwards,
    // so row_out must cope with kRowBlock open rows. With y0 10 and y1 16 the blocks are rows 10
    // to 13 and 14 to 15, passed on as 0 to 3 and 4 to 5.
    for (int64_t y = y0; y < y1; y += kRowBlock) {
        const int n = (int)std::min<int64_t>(kRowBlock, y1 - y);
        const uint8_t *in[kRowBlock];
        uint8_t *out[kRowBlock];
        for (int r = 0; r < n; ++r) {
            in[r] = s.data + (y + r) * s.stride_y;
            out[r] = row_out(y + r - y0);
        }
        hrows(s, in, out, n, t, vec);
        for (int r = 0; r < n; ++r) done(y + r - y0);
    }
}

// Rows are written straight to their final place, one after another without gaps, so ending a row
// has nothing left to do.
struct PackedSink final : RowSink {
    uint8_t *dst;
    int64_t row_bytes;
    PackedSink(uint8_t *d, int64_t b) : dst(d), row_bytes(b) {}
    uint8_t *begin_row(int64_t y) override { return dst + y * row_bytes; }
    void end_row(int64_t) override {}
};

// Rows land in a small scratch (up to kRowBlock begun at once) and leave it
// through the image-to-tensor operation, one row at a time into the planes of
// the whole tensor.
struct TensorSink final : RowSink {
    int64_t w;
    TensorSpec tensor;
    float *dst;
    // Must stay declared before scratch: members are initialised in declaration order, and the
    // size of scratch is computed from it.
    int64_t row_bytes;
    std::vector<uint8_t> scratch;
    // tensor.table may point at this array, so a copied sink would still refer to the table inside
    // the original object.
    float lut[3 * 256];

    // `table`: image_tensor_table of the same values made by the caller, or null.
    TensorSink(int64_t h, int64_t w_, bool reverse, float div, const float *m, const float *s, float *d,
               bool vec, const float *table)
        : w(w_),
          tensor{3, reverse, div, m, s, vec ? ImagePath::automatic : ImagePath::table, h * w_},
          dst(d),
          row_bytes(3 * w_ + kRowPad),
          scratch((size_t)(kRowBlock * row_bytes), 0) {
        // Made once for the whole image. end_row converts a single row per call, and without a
        // ready table the table path would evaluate its 256 values per plane again for each row.
        if (!table) {
            image_tensor_table(tensor, lut);
            table = lut;
        }
        tensor.table = table;
    }
    uint8_t *begin_row(int64_t y) override { return scratch.data() + (y % kRowBlock) * row_bytes; }
    void end_row(int64_t y) override {
        const uint8_t *row = scratch.data() + (y % kRowBlock) * row_bytes;
        // The row is passed as an image of height 1, while the plane stride of the full tensor, h
        // * w, spreads its channels. For a 2 by 4 output, row 1 lands at offsets 4, 12 and 20.
        hwc_u8_to_chw_f32(ImageU8{row, 1, w, 3, 3 * w, 3, 1}, tensor, dst + y * w);
    }
};

}  // namespace

// Both sizes must be positive. Shrinking 4 to 2 gives scale 2, support 2 and ksize 5; output 0 has
// its centre at 1.0 and reads source 0 to 2 with raw weights 0.75, 0.75 and 0.25, normalised to
// 3/7, 3/7 and 1/7.
AxisTaps bilinear_taps(int64_t in_size, int64_t out_size) {
    AxisTaps t;
    t.in_size = in_size;
    t.out_size = out_size;
    const double scale = (double)in_size / (double)out_size;
    // When shrinking, the triangle is widened by the scale, so that every source pixel contributes
    // and none is skipped between two centres.
    const double filterscale = scale < 1.0 ? 1.0 : scale;  // upscaling keeps the unit support
    const double support = 1.0 * filterscale;
    t.ksize = (int)std::ceil(support) * 2 + 1;
    const double ss = 1.0 / filterscale;
    t.first.resize((size_t)out_size);
    t.count.resize((size_t)out_size);
    t.weights.assign((size_t)out_size * t.ksize, 0);
    std::vector<double> w((size_t)t.ksize);
    for (int64_t i = 0; i < out_size; ++i) {
        const double center = ((double)i + 0.5) * scale;
        int64_t lo = (int64_t)(center - support + 0.5);
        int64_t hi = (int64_t)(center + support + 0.5);
        // The window is cut at the image border, which leaves fewer taps there; dividing by their
        // sum below keeps the brightness of edge pixels.
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, in_size);
        const int64_t n = std::min<int64_t>(hi - lo, t.ksize);
        double sum = 0.0;
        for (int64_t x = 0; x < n; ++x) {
            w[x] = triangle(((double)(x + lo) - center + 0.5) * ss);
            sum += w[x];
        }
        int32_t *k = &t.weights[(size_t)i * t.ksize];
        for (int64_t x = 0; x < n; ++x) {
            const double v = sum != 0.0 ? w[x] / sum : w[x];
            // The cast truncates toward zero, so adding or subtracting a half first rounds to
            // nearest. 3/7 becomes 1797559 and 1/7 becomes 599186; with two of the former the
            // total is exactly 2^22.
            k[x] = v < 0.0 ? (int32_t)(-0.5 + v * (1 << kBits)) : (int32_t)(0.5 + v * (1 << kBits));
        }
        t.first[i] = (int32_t)lo;
        t.count[i] = (int32_t)std::max<int64_t>(n, 0);
    }
    // Each weight as hi * 2^11 + lo with both parts in int16 (weights are at
    // most 2^22), so vector loops multiply pixels and weights exactly in 16-bit lanes.
    t.npairs = (t.ksize + 1) / 2;
    // Zero fill matters twice: the parts are ORed in, and the unused half of the last pair must
    // weigh nothing when the number of taps is odd.
    t.pair_lo.assign((size_t)out_size * t.npairs, 0);
    t.pair_hi.assign((size_t)out_size * t.npairs, 0);
    for (int64_t i = 0; i < out_size; ++i)
        for (int64_t j = 0; j < t.count[i]; ++j) {
            const int32_t k = t.weights[(size_t)i * t.ksize + j];
            // 1797559 splits into hi 877 and lo 1463, as 877 * 2048 + 1463. Even taps go to the
            // lower 16 bits of a pair and odd taps to the upper; the largest weight, 2^22, gives
            // hi 2048, well within int16.
            const uint32_t lo16 = (uint32_t)(k & 2047), hi16 = (uint32_t)(uint16_t)(int16_t)(k >> 11);
            const int shift = (j & 1) ? 16 : 0;
            t.pair_lo[(size_t)i * t.npairs + j / 2] |= (int32_t)(lo16 << shift);
            t.pair_hi[(size_t)i * t.npairs + j / 2] |= (int32_t)(hi16 << shift);
        }
    return t;
}

// An axis that keeps its size gets no taps. resize_bilinear skips the pass for such an axis, so
// the empty vectors are not read.
ResizeTaps bilinear_resize_taps(int64_t h, int64_t w, int64_t out_h, int64_t out_w) {
    ResizeTaps t;
    t.in_h = h;
    t.in_w = w;
    t.out_h = out_h;
    t.out_w = out_w;
    if (out_h != h) t.vertical = bilinear_taps(h, out_h);
    if (out_w != w) t.horizontal = bilinear_taps(w, out_w);
    return t;
}

// Computes the taps anew on each call; callers that resize many images of one size can build them
// once and use the overload below.
void resize_bilinear(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, RowSink &sink,
                     bool vector) {
    resize_bilinear(src, bilinear_resize_taps(src.height, src.width, out_h, out_w), order, sink, vector);
}

// The taps must have been made for the size of src: in_h and in_w are not compared with it here,
// and other sizes would read the wrong rows or leave the image.
void resize_bilinear(const ImageU8 &src, const ResizeTaps &taps, PassOrder order, RowSink &sink,
                     bool vector) {
    const bool vec = vector && have_avx2();
    const int64_t h = src.height, w = src.width, C = src.channels, out_h = taps.out_h, out_w = taps.out_w;
    const bool need_h = out_w != w, need_v = out_h != h;
    if (!need_h && !need_v) {
        // With no resizing the rows still go through the sink, gathered into packed pixels from
        // whatever strides src has.
        for (int64_t y = 0; y < h; ++y) {
            uint8_t *o = sink.begin_row(y);
            for (int64_t x = 0; x < w; ++x)
                for (int64_t c = 0; c < C; ++c)
                    o[x * C + c] = src.data[y * src.stride_y + x * src.stride_x + c * src.stride_c];
            sink.end_row(y);
        }
        return;
    }
    const AxisTaps &th = taps.horizontal, &tv = taps.vertical;
    if (!need_v) {
        hpass(
            src, 0, h, th, vec, [&](int64_t y) { return sink.begin_row(y); },
            [&](int64_t y) { sink.end_row(y); });
        return;
    }
    if (!need_h) {
        for (int64_t y = 0; y < out_h; ++y) {
            vrow(src, 0, tv, y, sink.begin_row(y), vec);
            sink.end_row(y);
        }
        return;
    }
    // The intermediate is written in full before it is read: no zero fill
    // (2 MB a call at 1080p).
    std::unique_ptr<uint8_t[]> tmp;
    // The first pass rounds its results to 8 bits, so the two orders can give slightly different
    // pixels and are not interchangeable.
    if (order == PassOrder::horizontal_first) {
        // Only the source rows the vertical taps read.
        const int64_t y0 = tv.first[0], y1 = tv.first[out_h - 1] + tv.count[out_h - 1];
        // Centres grow with the output row, so the first tap of row 0 and the last tap of the
        // final row bound all the rows read. The padding follows only the last row; the others lie
        // back to back.
        const int64_t row_bytes = out_w * C;
        tmp.reset(new uint8_t[(size_t)((y1 - y0) * row_bytes + kRowPad)]);
        hpass(src, y0, y1, th, vec, [&](int64_t y) { return tmp.get() + y * row_bytes; }, [](int64_t) {});
        // The intermediate is packed even when src is not, and it starts at source row y0, which
        // vrow subtracts from the tap positions.
        const ImageU8 mid{tmp.get(), y1 - y0, out_w, C, row_bytes, C, 1};
        for (int64_t y = 0; y < out_h; ++y) {
            vrow(mid, y0, tv, y, sink.begin_row(y), vec);
            sink.end_row(y);
        }
    } else {
        // Here the intermediate keeps the source width and already has the output height, so the
        // horizontal pass runs over all its rows.
        const int64_t row_bytes = w * C;
        tmp.reset(new uint8_t[(size_t)(out_h * row_bytes + kRowPad)]);
        for (int64_t y = 0; y < out_h; ++y) vrow(src, 0, tv, y, tmp.get() + y * row_bytes, vec);
        const ImageU8 mid{tmp.get(), out_h, w, C, row_bytes, C, 1};
        hpass(
            mid, 0, out_h, th, vec, [&](int64_t y) { return sink.begin_row(y); },
            [&](int64_t y) { sink.end_row(y); });
    }
}

// dst must hold out_h * out_w * channels bytes; the rows are packed.
void resize_bilinear_u8(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, uint8_t *dst,
                        bool vector) {
    PackedSink sink(dst, out_w * src.channels);
    resize_bilinear(src, out_h, out_w, order, sink, vector);
}

void resize_bilinear_to_chw_f32(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order,
                                bool reverse_channels, float divisor, const float *mean, const float *stdev,
                                float *dst, bool vector) {
    // Without a table from the caller, the sink builds its own for this one call.
    resize_bilinear_to_chw_f32(src, bilinear_resize_taps(src.height, src.width, out_h, out_w), order,
                               reverse_channels, divisor, mean, stdev, nullptr, dst, vector);
}

// src needs three channels, because the sink reads its scratch rows as 3-byte pixels. dst receives
// three planes of out_h * out_w floats each.
void resize_bilinear_to_chw_f32(const ImageU8 &src, const ResizeTaps &taps, PassOrder order,
                                bool reverse_channels, float divisor, const float *mean, const float *stdev,
                                const float *table, float *dst, bool vector) {
    // Settled before the sink is built, since it also decides whether the sink may use the vector
    // conversion or must go through the table.
    const bool vec = vector && have_avx2();
    TensorSink sink(taps.out_h, taps.out_w, reverse_channels, divisor, mean, stdev, dst, vec, table);
    resize_bilinear(src, taps, order, sink, vec);
}

}  // namespace velkaron::kernels
