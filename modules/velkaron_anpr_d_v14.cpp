// velkaron_anpr.velkaron_anpr_d_v14: the v14 plate detector. Backend probing,
// the detector class family (ONNX Runtime on CPU, CUDA, DirectML; TensorRT
// driven directly), stretch-resize preprocessing, box decoding with the score
// lift, overlap suppression through the package's nms, and the factory.
#include <string>
#include <vector>
#include <velkaron/py/gil.hpp>
#include <velkaron/kernels/boxes.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/image_input.hpp>
#include <velkaron/py/pillow_bilinear.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace velkaron::py;

namespace {

// The classes, as made at import (held by the module for the life of the process).
PyTypeObject *g_trt_type = nullptr, *g_cpu_type = nullptr, *g_cuda_type = nullptr, *g_dml_type = nullptr;

constexpr const char *kLoadFailed = "Model load failed (dv14)";
constexpr const char *kNotInitialized = "Detector not initialized";
constexpr const char *kGreen = "\x1b[92m";
constexpr const char *kTag = "[DETECTOR] ";

// These three lists decide which names the factory accepts: 5 sizes x 2 resolutions x 2 precisions
// give 20 names. detector_init() does not consult them, so a name the factory would refuse can
// still be asked for through a class.
const char *const kSizes[] = {"pico", "micro", "small", "medium", "large"};
const char *const kResolutions[] = {"320p", "640p"};
const char *const kPrecisions[] = {"fp32", "fp16"};

void print_detector(std::string_view message) { console_line(kGreen, kTag, message); }

bool is_ndarray(nb::handle obj) { return is_instance(obj, global("np").attr("ndarray")); }

// --------------------------------------------------------------- backends --
bool list_has(nb::handle list, const char *name) { return contains(list, nb::str(name)); }

// Collects backend names from ONNX Runtime's providers and the HAS_TENSORRT flag. "cpu" goes in
// before the first probe, so the list is never empty, and a probe that raises leaves the names
// found up to then.
nb::list detect_available_backends() {
    nb::list found;
    found.append("cpu");
    try {
        nb::object providers = global("onnxruntime").attr("get_available_providers")();
        if (!PyList_Check(providers.ptr())) raise_expected("list", providers);
        if (list_has(providers, "DmlExecutionProvider")) found.append("dml");
        if (list_has(providers, "CUDAExecutionProvider")) found.append("cuda");
        // At most one of the two names is added: "trt" when the TensorRT packages were imported,
        // "trt_onnx" when only the runtime's own TensorRT provider is there.
        if (truthy(global("HAS_TENSORRT")))
            found.append("trt");
        else if (list_has(providers, "TensorrtExecutionProvider"))
            found.append("trt_onnx");
    } catch (...) {
        // A failing probe answers what it has found so far.
        nb::object exc = active_exception();
        if (!is_exception(exc)) reraise(exc);
    }
    return found;
}

// Turns a wish into a backend that is present. "auto" tries cuda, then dml, then cpu and leaves
// TensorRT out, so that has to be asked for by name. A name that is unknown or not available ends
// as "cpu" without an error: "cuda" on a machine with no CUDA provider gives "cpu".
nb::str get_best_backend(nb::handle backend) {
    nb::list available = detect_available_backends();
    if (str_equals(backend, "auto")) {
        if (list_has(available, "cuda")) return nb::str("cuda");
        if (list_has(available, "dml")) return nb::str("dml");
        return nb::str("cpu");
    }
    for (const char *name : {"cpu", "cuda", "dml", "trt", "trt_onnx"})
        if (str_equals(backend, name) && list_has(available, name)) return nb::str(name);
    if (str_equals(backend, "trt") && list_has(available, "trt_onnx")) return nb::str("trt_onnx");
    return nb::str("cpu");
}

// Builds the name to download, without the v14_ prefix: small, 640p, cuda, fp32 gives
// "small_640p_fp32". For trt the precision is limited to fp16 and fp8 and anything else becomes
// fp16, so small, 640p, trt, fp32 gives "small_640p_trt_fp16".
nb::str get_model_filename(nb::handle size, nb::handle resolution, nb::handle backend, nb::handle precision) {
    nb::list parts;
    parts.append(nb::str(size));
    parts.append(nb::str(resolution));
    if (str_equals(backend, "trt")) {
        parts.append("trt");
        parts.append(str_equals(precision, "fp16") || str_equals(precision, "fp8") ? nb::str(precision)
                                                                                   : nb::str("fp16"));
    } else {
        parts.append(nb::str(precision));
    }
    return nb::borrow<nb::str>(nb::str("_").attr("join")(parts));
}

// --------------------------------------------------------------- detector --
// The backend a detector class runs on; the class decides it (the base class
// has none and refuses to load).
enum class Backend { none, cpu, cuda, dml, trt };

// What one detection works with, read from the detector once, before the GIL
// is first released: another thread may construct the detector again
// meanwhile (that is not nested, so it is allowed) and replace its fields.
struct Call {
    int32_t input_height, input_width;
    float conf_thres, iou_thres;
    // Owned references, so the objects outlive a replacement of the detector's fields for as long
    // as the call runs.
    nb::object session, context, stream, d_input, d_output;
};

struct Detector : Lifecycle {
    // Set from the Python class before loading starts; it selects the branch in
    // initialize_backend() and run_inference(). The backend string below holds the resolved name
    // for the messages and does not select code.
    Backend kind = Backend::none;
    nb::object session = nb::none();
    nb::object backend = nb::none();
    nb::object precision = nb::none();
    nb::object resolution = nb::none();
    int32_t input_height = 0;
    int32_t input_width = 0;
    float conf_thres = 0.0f;
    float iou_thres = 0.0f;
    nb::object model_data = nb::none();
    int32_t verbose = 0;
    // TensorRT only: the deserialised engine, its execution context, the two
    // device buffers and the stream.
    nb::object engine = nb::none();
    nb::object context = nb::none();
    nb::object d_input = nb::none();
    nb::object d_output = nb::none();
    nb::object stream = nb::none();

    ~Detector() { release_device(); }

    void release_device() noexcept;
    void initialize_backend();
    nb::object run_inference(nb::handle input_tensor, const Call &call);
    void download_and_load_model(nb::handle model_filename);
    nb::object detector(nb::handle image);
    // Static, with Call as the source of settings: the steps after the first release of the GIL
    // cannot read a field that another thread has replaced.
    static nb::object preprocess(nb::handle image, const Call &call);
    static nb::object postprocess(nb::handle outputs, nb::handle image_shape, const Call &call);

    // ONNX Runtime (cpu, cuda, dml) and TensorRT steps.
    void initialize_ort();
    static nb::object run_ort(nb::handle input_tensor, const Call &call);
    void initialize_trt();
    void bind_tensors();
    static nb::object run_trt(nb::handle input_tensor, const Call &call);
    static bool execute(nb::handle ctx, nb::handle strm, nb::handle din, nb::handle dout);
};

// The fields that can take part in a reference cycle.
constexpr nb::object Detector::*kDetectorObjects[] = {&Detector::session,  &Detector::engine,
                                                      &Detector::context,  &Detector::d_input,
                                                      &Detector::d_output, &Detector::stream};
using DetectorClass = ExtensionClass<Detector, kDetectorObjects>;

// Downloads, decrypts and starts the backend, in that order, as each step takes the result of the
// one before. Any Exception on the way becomes one RuntimeError with the original attached.
// detector_init() has to set kind, backend, precision and sizes first, since the last step reads
// them.
void Detector::download_and_load_model(nb::handle model_filename) {
    try {
        const bool talk = verbose > 0;
        double start = 0.0;
        if (talk) {
            print_detector("Downloading model: " + utf8(model_filename));
            start = now();
        }
        nb::object path = global("download_anpr_detector_v14_model")(model_filename);
        if (talk) {
            print_detector("Model downloaded in " + seconds_since(start) + " seconds");
            print_detector("Decrypting model...");
            start = now();
        }
        nb::object plain = global("decrypt_file")(path);
        if (!plain.is_none() && !PyBytes_Check(plain.ptr())) raise_expected("bytes", plain);
        model_data = plain;
        if (talk) {
            print_detector("Model decrypted in " + seconds_since(start) + " seconds");
            print_detector("Initializing " + utf8(backend.attr("upper")()) + " backend...");
            start = now();
        }
        initialize_backend();
        if (talk) {
            print_detector("Backend initialized in " + seconds_since(start) + " seconds");
            print_detector("Model ready for inference");
        }
    } catch (...) {
        nb::object exc = active_exception();
        if (!is_exception(exc)) reraise(exc);
        raise_in_handler(PyExc_RuntimeError, kLoadFailed, exc);
    }
}

// Runs one detection from image to records. The snapshot in call is the first statement because
// the conversion, the resize and the run may all let other threads in; from then on the steps work
// with call.
nb::object Detector::detector(nb::handle image_in) {
    const Call call{input_height, input_width, conf_thres, iou_thres, session,
                    context,      stream,      d_input,    d_output};
    if (image_in.is_none()) return nb::list();
    nb::object image = nb::borrow(image_in);
    if (!is_ndarray(image)) image = global("np").attr("array")(image);
    nb::object input_tensor = preprocess(image, call);
    nb::object outputs = run_inference(input_tensor, call);
    // The size comes from the array passed in, not from the resized input, so the decoded boxes
    // are in the caller's pixels.
    nb::object shape = image.attr("shape");
    return postprocess(outputs, nb::make_tuple(shape[0], shape[1]), call);
}

// Writes a shape as NumPy does in its broadcast message: three axes give "(640,640,4)" and a
// single one gets the trailing comma, "(3,)".
std::string shape_text(const size_t *shape, size_t ndim) {
    std::string s = "(";
    for (size_t i = 0; i < ndim; ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + (ndim == 1 ? ",)" : ")");
}

// The network input, made by numpy.empty: the kernel writes every element,
// so no zero-filled buffer first.
struct DetectorTensor final : TensorTarget {
    // Not owned: the array module has to outlive this target, which preprocess() ensures by
    // declaring np before it.
    nb::handle np;
    nb::object tensor;
    explicit DetectorTensor(nb::handle np_) : np(np_) {}
    float *planes(int64_t channels, int64_t h, int64_t w) override {
        // The mean and deviation tables have three entries, so any other channel count gets no
        // buffer; preprocess() has an error for that case at its end.
        if (channels != 3) return nullptr;
        tensor = np.attr("empty")(nb::make_tuple(1, 3, h, w), "dtype"_a = np.attr("float32"));
        return f32_buffer(tensor, {1, 3, (size_t)h, (size_t)w});
    }
};

nb::object Detector::preprocess(nb::handle image, const Call &call) {
    // Per channel of the network input (after the channel reversal).
    static const float kMean[3] = {0.485f, 0.456f, 0.406f};
    // With the scale of 255, a first-channel value of 255 becomes (1 - 0.485) / 0.229, about
    // 2.249, and 0 becomes about -2.118.
    static const float kStd[3] = {0.229f, 0.224f, 0.225f};
    nb::object pil = global("Image");
    nb::object np = global("np");
    DetectorTensor target(np);
    ImageJobs jobs({call.input_height, call.input_width, true, 255.0f, kMean, kStd});
    ImageInputResult r = image_input({pil, np}, image, target, jobs);
    jobs.run();
    if (r.route != ImageInputRoute::uncovered) return target.tensor;
    // What the NumPy steps would fail on.
    nb::ndarray<const uint8_t, nb::device::cpu> view;
    if (!nb::try_cast(r.pixels, view, false))
        raise_plain(PyExc_TypeError, "resized image is not a uint8 array");
    // A grey image ends here: with two axes the message says the array is 2-dimensional, but 3
    // were indexed.
    if (view.ndim() != 3)
        raise_plain(PyExc_IndexError, "too many indices for array: array is " + std::to_string(view.ndim()) +
                                          "-dimensional, but 3 were indexed");
    size_t shape[3] = {view.shape(0), view.shape(1), view.shape(2)};
    raise_plain(PyExc_ValueError,
                "operands could not be broadcast together with shapes " + shape_text(shape, 3) + " (3,) ");
}

// Rows whose elements are not float16/32/64 in native order: each element
// read through its own __float__, row by row, as iteration over the array gives them.
void decode_generic(nb::handle outputs, const kernels::BoxDecodeParams &p, std::vector<float> &boxes,
                    std::vector<float> &scores) {
    double v[5];
    float box[4], score;
    for (nb::handle row : outputs) {
        Py_ssize_t n = PyObject_Length(row.ptr());
        if (n < 0) throw nb::python_error();
        // A row that is too short is skipped without an error; in a longer one the elements after
        // the fifth are ignored.
        if (n < 5) continue;
        for (int k = 0; k < 5; ++k) v[k] = to_f64(row[k]);
        // A false answer drops the row. Boxes and scores grow together, four floats to one, and
        // postprocess() relies on that to find box i at 4 * i.
        if (!kernels::decode_box_row(v, p, box, score)) continue;
        boxes.insert(boxes.end(), box, box + 4);
        scores.push_back(score);
    }
}

// Describes the output as raw rows if it is a two-axis float16, float32 or float64 array in native
// order. False is no failure: postprocess() then reads the rows element by element. rows points
// into view's memory, so the caller must keep view alive while it uses rows.
bool native_rows(nb::handle outputs, nb::ndarray<nb::ro, nb::device::cpu> &view, kernels::RowsView &rows) {
    if (!nb::try_cast(outputs, view, false) || view.ndim() != 2) return false;
    nb::dlpack::dtype dt = view.dtype();
    if (dt.code != (uint8_t)nb::dlpack::dtype_code::Float || dt.lanes != 1) return false;
    // Only arrays NumPy holds in native byte order reach the buffer read.
    if (!nb::cast<bool>(outputs.attr("dtype").attr("isnative"))) return false;
    switch (dt.bits) {
        case 16: rows.type = kernels::Elem::f16; break;
        case 32: rows.type = kernels::Elem::f32; break;
        case 64: rows.type = kernels::Elem::f64; break;
        default: return false;
    }
    rows.data = view.data();
    rows.rows = (int64_t)view.shape(0);
    rows.cols = (int64_t)view.shape(1);
    rows.row_stride = view.stride(0);
    rows.col_stride = view.stride(1);
    return true;
}

// Turns the raw output into records: decode the rows that pass, let nms choose among them, then
// build one dict per chosen index in the order nms gave. The network input size plays no part,
// only the image size does.
nb::object Detector::postprocess(nb::handle outputs_in, nb::handle image_shape, const Call &call) {
    kernels::BoxDecodeParams p{int32_by_index(image_shape[0]), int32_by_index(image_shape[1]),
                               call.conf_thres};
    nb::object outputs = nb::borrow(outputs_in);
    // Removes the batch axis: the (1, 50, 5) array from TensorRT becomes 50 rows of 5.
    if (nb::cast<Py_ssize_t>(outputs.attr("ndim")) == 3) outputs = outputs[0];

    std::vector<float> boxes, scores;
    nb::ndarray<nb::ro, nb::device::cpu> view;
    kernels::RowsView rows{};
    if (native_rows(outputs, view, rows)) {
        // No Python object is touched while the GIL is away: rows and the two vectors are plain
        // memory, and view holds the array behind rows.
        GilRelease unlocked;
        kernels::decode_box_rows(rows, p, boxes, scores);
    } else {
        decode_generic(outputs, p, boxes, scores);
    }
    const size_t n = scores.size();
    nb::list results;
    if (n == 0) return results;

    // The arrays get copies of the vectors because boxes and scores are read again below; whatever
    // nms does to its arguments cannot change the records.
    nb::object keep = global("nms")(nb::cast(numpy_from_vector<float>(std::vector<float>(boxes), {n, 4})),
                                    nb::cast(numpy_from_vector<float>(std::vector<float>(scores), {n})),
                                    py_float(call.iou_thres));
    // The answer is checked in full before its memory is read: an ndarray, one axis, then int64 in
    // native order, with no conversion.
    if (!is_ndarray(keep)) raise_expected("numpy.ndarray", keep);
    Py_ssize_t keep_ndim = nb::cast<Py_ssize_t>(keep.attr("ndim"));
    if (keep_ndim != 1)
        raise_plain(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got " +
                                          std::to_string(keep_ndim) + ")");
    nb::ndarray<const int64_t, nb::ndim<1>, nb::device::cpu> idx;
    if (!nb::try_cast(keep, idx, false) || !nb::cast<bool>(keep.attr("dtype").attr("isnative")))
        raise_plain(PyExc_ValueError,
                    "Buffer dtype mismatch, expected 'int64_t' but got '" + utf8(keep.attr("dtype")) + "'");

    nb::str k_bbox("bbox"), k_score("score"), k_class("class"), plate("license_plate");
    std::vector<nb::object> box_objs(n), score_objs(n);  // an index listed twice shares its objects
    for (size_t j = 0; j < idx.shape(0); ++j) {
        int64_t i = idx.data()[j * idx.stride(0)];
        // Checked before the vectors are indexed. A negative index is refused too and does not
        // count from the end as in Python.
        if (i < 0 || (size_t)i >= n)
            raise_plain(PyExc_IndexError,
                        "nms answered index " + std::to_string(i) + " for " + std::to_string(n) + " boxes");
        if (!box_objs[i]) {
            nb::list b;
            for (int c = 0; c < 4; ++c) b.append(py_float(boxes[4 * i + c]));
            box_objs[i] = b;
            score_objs[i] = py_float(scores[i]);
        }
        nb::dict rec;
        rec[k_bbox] = box_objs[i];
        rec[k_score] = score_objs[i];
        rec[k_class] = plate;
        results.append(rec);
    }
    return results;
}

// --------------------------------------------------------------- backends --
void Detector::initialize_backend() {
    // Each backend case returns, so the raise below is met by the base class alone. It happens
    // inside download_and_load_model(), which reports it as a RuntimeError.
    switch (kind) {
        case Backend::cpu:
        case Backend::cuda:
        case Backend::dml: initialize_ort(); return;
        case Backend::trt: initialize_trt(); return;
        case Backend::none: break;
    }
    raise_plain(PyExc_NotImplementedError, "Subclass must implement _initialize_backend");
}

// kind follows from the object's class, so it is read from the detector and not from call; the
// rest comes from call.
nb::object Detector::run_inference(nb::handle input_tensor, const Call &call) {
    switch (kind) {
        case Backend::cpu:
        case Backend::cuda:
        case Backend::dml: return run_ort(input_tensor, call);
        case Backend::trt: return run_trt(input_tensor, call);
        case Backend::none: break;
    }
    raise_plain(PyExc_NotImplementedError, "Subclass must implement _run_inference");
}

// -------------------------------------------------- ONNX Runtime backends --
void Detector::initialize_ort() {
    // ONNX Runtime takes the list as an order of preference, with the CPU after the GPU provider
    // for work the latter does not take. For the cpu kind the list has one entry.
    nb::list providers;
    if (kind == Backend::cuda) providers.append("CUDAExecutionProvider");
    if (kind == Backend::dml) providers.append("DmlExecutionProvider");
    providers.append("CPUExecutionProvider");
    nb::object ort = global("onnxruntime");
    // fp16 models run with graph optimisation switched off, others at the runtime's default level.
    // With precision "auto" that means off when the backend resolves to cuda and the default level
    // on cpu and dml.
    if (str_equals(precision, "fp16")) {
        nb::object options = ort.attr("SessionOptions")();
        options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
        session = ort.attr("InferenceSession")(model_data, options, "providers"_a = providers);
    } else {
        session = ort.attr("InferenceSession")(model_data, "providers"_a = providers);
    }
}

// Asks for the first output alone and returns it as an array. The names are read from the session
// in call, so names and session belong together even if the detector is constructed again
// meanwhile.
nb::object Detector::run_ort(nb::handle input_tensor, const Call &call) {
    const nb::object &s = call.session;
    nb::object input_name = s.attr("get_inputs")()[0].attr("name");
    if (!input_name.is_none() && !PyUnicode_Check(input_name.ptr())) raise_expected("str", input_name);
    nb::object output_name = s.attr("get_outputs")()[0].attr("name");
    if (!output_name.is_none() && !PyUnicode_Check(output_name.ptr())) raise_expected("str", output_name);
    nb::list wanted;
    wanted.append(output_name);
    nb::dict feed;
    feed[input_name] = input_tensor;
    nb::object result = s.attr("run")(wanted, feed);
    if (!PyList_Check(result.ptr())) raise_expected("list", result);
    nb::object first = result[0];
    if (!is_ndarray(first)) raise_expected("numpy.ndarray", first);
    return first;
}

// ------------------------------------------------------- TensorRT backend --
constexpr int kTrtRows = 50, kTrtCols = 5;
// 50 x 5 values of 4 bytes make 1000. run_trt() sizes the host array from kTrtRows and kTrtCols,
// so the three constants have to change together.
constexpr int kTrtOutputBytes = 1000;  // 1 x 50 x 5 float32

// Frees the device memory and resets the fields to None. It can run in the middle of an exception,
// so the pending error is set aside first and put back at the end. With the fields at None, a
// second call finds nothing left to free.
void Detector::release_device() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        // Let pending work finish before its buffers go.
        if (!stream.is_none()) stream.attr("synchronize")();
        if (!d_input.is_none()) d_input.attr("free")();
        if (!d_output.is_none()) d_output.attr("free")();
    } catch (nb::python_error &e) {
        // Destruction cannot raise; the release below still runs. An
        // interrupt is shown as Python shows one raised in __del__.
        if (!e.matches(PyExc_Exception)) e.discard_as_unraisable("releasing a TensorRT detector");
    } catch (std::exception &) {
        // not reported: destruction cannot raise
    }
    PyErr_Clear();
    for (nb::object *f : {&session, &backend, &precision, &resolution, &model_data, &engine, &context,
                          &d_input, &d_output, &stream})
        *f = nb::none();
    PyErr_Restore(type, value, tb);
}

void Detector::initialize_trt() {
    if (!truthy(global("HAS_TENSORRT"))) raise_plain(PyExc_RuntimeError, "TensorRT not available");
    nb::object trt = global("trt");
    nb::object logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
    nb::object runtime = trt.attr("Runtime")(logger);
    engine = runtime.attr("deserialize_cuda_engine")(model_data);
    if (engine.is_none()) raise_plain(PyExc_RuntimeError, "Failed to deserialize TensorRT engine");
    context = engine.attr("create_execution_context")();
    // Three channels of 4-byte floats: 640 x 640 x 3 x 4 = 4,915,200 bytes, and 1,228,800 at 320.
    // It has to match the tensor preprocess() makes for the same sizes.
    const int32_t input_bytes = input_height * input_width * 3 * 4;
    d_input = global("cuda").attr("mem_alloc")(input_bytes);
    d_output = global("cuda").attr("mem_alloc")(kTrtOutputBytes);
    stream = global("cuda").attr("Stream")();
    bind_tensors();
}

// Inputs to the input buffer, every other tensor to the one output buffer.
void Detector::bind_tensors() {
    // A runtime without these methods raises AttributeError, which is accepted: the later calls in
    // execute() pass the buffer addresses themselves.
    try {
        Py_ssize_t count = nb::cast<Py_ssize_t>(nb::int_(engine.attr("num_io_tensors")));
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object name = engine.attr("get_tensor_name")(i);
            nb::object mode = engine.attr("get_tensor_mode")(name);
            bool is_input = mode.equal(global("trt").attr("TensorIOMode").attr("INPUT"));
            context.attr("set_tensor_address")(name, nb::int_(is_input ? d_input : d_output));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
}

nb::object Detector::run_trt(nb::handle input_tensor, const Call &call) {
    // Upload, execution and download are queued on one stream, which keeps them in order, and
    // synchronize() waits for the last. x and output are locals that live past that wait, as the
    // copies use their memory until then.
    const nb::object &ctx = call.context, &strm = call.stream, &din = call.d_input, &dout = call.d_output;
    nb::object np = global("np");
    nb::object x = np.attr("ascontiguousarray")(input_tensor);
    nb::object output =
        np.attr("empty")(nb::make_tuple(1, kTrtRows, kTrtCols), "dtype"_a = np.attr("float32"));
    f32_buffer(output, {1, kTrtRows, kTrtCols});  // the device copy fills all of it
    global("cuda").attr("memcpy_htod_async")(din, x, strm);
    if (!execute(ctx, strm, din, dout))
        raise_plain(PyExc_RuntimeError, "Failed to execute TensorRT inference - no compatible API found");
    global("cuda").attr("memcpy_dtoh_async")(output, dout, strm);
    strm.attr("synchronize")();
    return output;
}

// Newest execution call first; a missing or differently shaped call moves on.
bool Detector::execute(nb::handle ctx, nb::handle strm, nb::handle din, nb::handle dout) {
    // Attempt 0 is execute_async_v3, 1 is execute_async_v2 and 2 is execute_async with a batch
    // size of 1. A missing method gives AttributeError and a different signature TypeError; both
    // lead to the next attempt, and other errors leave the loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (attempt == 0) {
                // Takes no buffers: it relies on the addresses bind_tensors() gave the context.
                ctx.attr("execute_async_v3")(strm.attr("handle"));
            } else {
                nb::list bindings;
                bindings.append(nb::int_(din));
                bindings.append(nb::int_(dout));
                if (attempt == 1)
                    ctx.attr("execute_async_v2")("bindings"_a = bindings,
                                                 "stream_handle"_a = strm.attr("handle"));
                else
                    ctx.attr("execute_async")("batch_size"_a = 1, "bindings"_a = bindings,
                                              "stream_handle"_a = strm.attr("handle"));
            }
            return true;
        } catch (nb::python_error &e) {
            if (!matches_any(e, {PyExc_AttributeError, PyExc_TypeError})) throw;
        }
    }
    return false;
}

// ---------------------------------------------------------------- binding --
// The Python classes of the backends; their C++ state is the one Detector.
struct CpuDetector : Detector {};
// nanobind ties one Python class to one C++ type, so each backend class needs a type of its own
// even though it adds no members.
struct CudaDetector : Detector {};
struct DmlDetector : Detector {};
struct TrtDetector : Detector {};

// Finds the backend from the class by subtype, so a Python subclass of a backend class runs on
// that backend. The base class itself gives none, which then refuses to load. The type pointers
// are set at import, before the factory or a caller can construct an object.
Backend backend_of(PyTypeObject *t) {
    if (PyType_IsSubtype(t, g_trt_type)) return Backend::trt;
    if (PyType_IsSubtype(t, g_cuda_type)) return Backend::cuda;
    if (PyType_IsSubtype(t, g_dml_type)) return Backend::dml;
    if (PyType_IsSubtype(t, g_cpu_type)) return Backend::cpu;
    return Backend::none;
}

// None, or a str with the same text whose type is exactly str.
nb::object exact_str(nb::handle value) {
    if (value.is_none() || is_exact_str(value)) return nb::borrow(value);
    return check(PyUnicode_FromObject(value.ptr()));
}

void check_text_arg(nb::handle value, const char *name) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    raise_arg_type(name, "str", value);
}

// Accepts a float or a type with __float__ or __index__, so the int 1 passes. A str has neither,
// so "0.5" is refused with a type error that names the argument.
float threshold_arg(nb::handle value, const char *name) {
    PyNumberMethods *num = Py_TYPE(value.ptr())->tp_as_number;
    if (!PyFloat_Check(value.ptr()) && !(num && (num->nb_float || num->nb_index)))
        raise_arg_type(name, "float", value);
    return to_f32(value);
}

void detector_init(nb::handle self, nb::handle size, nb::handle resolution, nb::handle backend,
                   nb::handle precision, nb::handle conf_thres, nb::handle iou_thres) {
    DetectorClass::state(self, "__init__");
    float conf = 0.0f, iou = 0.0f;
    int32_t verbose = 0;
    auto checks = [&] {
        check_text_arg(size, "size");
        check_text_arg(resolution, "resolution");
        check_text_arg(backend, "backend");
        check_text_arg(precision, "precision");
        conf = threshold_arg(conf_thres, "conf_thres");
        iou = threshold_arg(iou_thres, "iou_thres");
        verbose = module_verbosity();
    };
    DetectorClass::construct(self, checks, [&](Detector &d) {
        // Taken from the Python type of self, not from the backend argument. It must stand before
        // the load, which dispatches on it.
        d.kind = backend_of(Py_TYPE(self.ptr()));
        // Exact str copies: a str subclass instance could refer back to the
        // detector, a cycle through fields the collector is not shown.
        d.resolution = exact_str(resolution);
        d.conf_thres = conf;
        d.iou_thres = iou;
        d.verbose = verbose;
        nb::str resolved = get_best_backend(backend);
        d.backend = resolved;
        if (str_equals(precision, "auto"))
            d.precision =
                nb::str(str_equals(resolved, "trt") || str_equals(resolved, "cuda") ? "fp16" : "fp32");
        else
            d.precision = exact_str(precision);
        // The sides are equal, and None or an unknown resolution gets 640.
        const int32_t side = str_equals(resolution, "320p")   ? 320
                             : str_equals(resolution, "480p") ? 480
                                                              : 640;
        d.input_height = side;
        d.input_width = side;
        // Needs the resolved backend and precision: small, 640p, cuda with precision "auto" gives
        // "small_640p_fp16".
        nb::str model_filename = get_model_filename(size, resolution, resolved, d.precision);
        d.download_and_load_model(model_filename);
    });
}

nb::object detector_call(nb::handle self, nb::handle image) {
    return DetectorClass::initialized(self, "detector", kNotInitialized).detector(image);
}

// ---------------------------------------------------------------- factory --
nb::tuple parse_v14_model_string(nb::handle model_str) {
    // "v14_small_640p_fp32" splits into four parts, loses the first and gives (small, 640p, fp32).
    // A count other than three gives three None values; the factory does not meet that case, as it
    // checks the name first.
    nb::list parts = nb::borrow<nb::list>(nb::str(model_str).attr("split")("_"));
    if (nb::len(parts) > 0 && str_equals(parts[0], "v14")) parts.attr("pop")(0);
    if (nb::len(parts) == 3) return nb::make_tuple(parts[0], parts[1], parts[2]);
    return nb::make_tuple(nb::none(), nb::none(), nb::none());
}

// Checks the name, resolves the backend and calls the matching class, whose constructor loads the
// model; a detector that is returned is thus ready to use. A wrong name raises before anything is
// downloaded.
nb::object zv_anpr_detector_v14(nb::handle model_name, nb::handle backend, nb::handle conf_thres,
                                nb::handle iou_thres) {
    const int32_t verbose = module_verbosity();
    nb::set names;
    for (const char *s : kSizes)
        for (const char *r : kResolutions)
            for (const char *p : kPrecisions)
                names.add(nb::str((std::string(s) + "_" + r + "_" + p).c_str()));
    if (!PyUnicode_Check(model_name.ptr())) raise_expected("str", model_name);
    nb::object lookup = nb::borrow(model_name);
    // One prefix is removed for the lookup, so "v14_small_640p_fp32" and "small_640p_fp32" name
    // the same model.
    if (nb::cast<bool>(lookup.attr("startswith")("v14_")))
        lookup = nb::steal(PyUnicode_Substring(lookup.ptr(), 4, PY_SSIZE_T_MAX));
    if (!lookup.ptr()) throw nb::python_error();
    if (!names.contains(lookup))
        raise_plain(PyExc_ValueError, nb::str("Invalid model: ") + nb::str(model_name));
    nb::tuple parsed = parse_v14_model_string(model_name);
    if (!backend.is_none() && !PyUnicode_Check(backend.ptr())) raise_expected("str", backend);
    nb::str resolved = get_best_backend(backend);
    if (verbose > 0) {
        print_detector("Initializing Velkaron ANPR Detector v14");
        print_detector("Model: " + utf8(model_name));
        print_detector("Backend: " + utf8(resolved.attr("upper")()));
        print_detector("Precision: " + utf8(parsed[2]));
        print_detector("Confidence threshold: " + utf8(nb::str(conf_thres)));
        print_detector("IoU threshold: " + utf8(nb::str(iou_thres)));
    }
    PyTypeObject *cls = str_equals(resolved, "trt")    ? g_trt_type
                        : str_equals(resolved, "cuda") ? g_cuda_type
                        : str_equals(resolved, "dml")  ? g_dml_type
                                                       : g_cpu_type;
    // The resolved name is passed, not the caller's, so the constructor does not meet "auto"; it
    // resolves the name once more by the same rules.
    return nb::handle((PyObject *)cls)(parsed[0], parsed[1], resolved, parsed[2], conf_thres, iou_thres);
}

// ----------------------------------------------------------------- module --
// Every class carries the one constructor: nanobind constructs a type through
// the __init__ bound on that very type.
template <typename C>
void def_init(C &cls) {
    cls.def(
        "__init__", &detector_init, "size"_a.none(), "resolution"_a.none(), "backend"_a.none() = "auto",
        "precision"_a.none() = "auto", "conf_thres"_a.none() = 0.25, "iou_thres"_a.none() = 0.5,
        nb::sig("def __init__(self, size: str | None, resolution: str | None, backend: str | None = 'auto', "
                "precision: str | None = 'auto', conf_thres: float = 0.25, iou_thres: float = 0.5) -> None"));
}

// Registers one backend class below the base, which gives it the inherited detector(), and adds
// the constructor. The pointer returned is borrowed; the module keeps the class alive.
template <typename T>
PyTypeObject *bind_backend(nb::module_ &m, const char *name, const char *doc) {
    nb::class_<T, Detector> cls(m, name, doc, nb::type_slots(DetectorClass::slots));
    def_init(cls);
    return (PyTypeObject *)cls.ptr();
}

}  // namespace

VELKARON_MODULE(velkaron_anpr_d_v14, m) {
    m.doc() =
        "The v14 licence plate detector: CPU, CUDA, DirectML and TensorRT backends behind\n"
        "the factory zv_anpr_detector_v14(model_name, backend='auto', conf_thres=0.25, iou_thres=0.5).";

    m.attr("np") = import("numpy");
    m.attr("Image") = import("PIL.Image");
    probe_pillow_bilinear(m.attr("Image"));
    m.attr("os") = import("os");
    m.attr("download_anpr_detector_v14_model") =
        from_import("velkaron_anpr.velkaron_anpr_p", "download_anpr_detector_v14_model");
    m.attr("decrypt_file") = from_import("velkaron_anpr.velkaron_anpr_p", "decrypt_file");
    m.attr("nms") = from_import("velkaron_anpr.utils", "nms");
    nb::object ort = import("onnxruntime");
    m.attr("onnxruntime") = ort;
    m.attr("time") = import("time");

    // An onnxruntime without this function raises AttributeError, and the module goes on with the
    // runtime's own level.
    try {
        ort.attr("set_default_logger_severity")(3);  // errors only
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }

    // TensorRT is optional. The flag turns true after all three imports, so trt and cuda can be
    // relied on only when it is set; one that was imported before a failure may still be present
    // as an attribute.
    bool has_tensorrt = false;
    try {
        m.attr("trt") = import("tensorrt");
        m.attr("cuda") = import("pycuda.driver");
        import("pycuda.autoinit");  // creates the CUDA context
        has_tensorrt = true;
    } catch (nb::python_error &e) {
        // A missing package is an ImportError and leaves the flag false; other errors stop the
        // import of this module.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("HAS_TENSORRT") = nb::bool_(has_tensorrt);

    nb::list all;
    all.append("zv_anpr_detector_v14");
    m.attr("__all__") = all;

    // Registered before the four backend classes, since nanobind has to know a base class when a
    // derived one is bound.
    nb::class_<Detector> base(
        m, "zv_anpr_detector_v14_base",
        "v14 plate detector base class; backends derive from it.\n\n"
        "zv_anpr_detector_v14_base(size, resolution, backend='auto', precision='auto',\n"
        "                          conf_thres=0.25, iou_thres=0.5)",
        nb::type_slots(DetectorClass::slots));
    def_init(base);
    base.def(
        "detector", &detector_call, nb::arg().none(),
        nb::sig(
            "def detector(self, image: numpy.ndarray | PIL.Image.Image | None, /) -> list[_DetectionRecord]"),
        "detector(image) -> list of {'bbox': [x1, y1, x2, y2], 'score': float, 'class': 'license_plate'}\n\n"
        "Boxes are in pixels of the image passed in (a uint8 H x W x 3 array, or anything\n"
        "numpy.array turns into one); None gives [].");

    // These four pointers are what backend_of() compares with and the factory calls, so they are
    // set before either can be used.
    g_cpu_type = bind_backend<CpuDetector>(m, "zv_anpr_detector_v14_cpu",
                                           "v14 detector on ONNX Runtime's CPU provider.");
    g_cuda_type = bind_backend<CudaDetector>(m, "zv_anpr_detector_v14_cuda",
                                             "v14 detector on ONNX Runtime's CUDA provider, CPU after it.");
    g_dml_type = bind_backend<DmlDetector>(m, "zv_anpr_detector_v14_dml",
                                           "v14 detector on ONNX Runtime's DirectML provider, CPU after it.");
    g_trt_type = bind_backend<TrtDetector>(m, "zv_anpr_detector_v14_trt",
                                           "v14 detector executing a serialised TensorRT engine directly.");

    m.def("zv_anpr_detector_v14", &zv_anpr_detector_v14, "model_name"_a.none(), "backend"_a.none() = "auto",
          "conf_thres"_a.none() = 0.25, "iou_thres"_a.none() = 0.5,
          nb::sig("def zv_anpr_detector_v14(model_name: str, backend: str | None = 'auto', "
                  "conf_thres: float = 0.25, iou_thres: float = 0.5) -> zv_anpr_detector_v14_base"),
          "zv_anpr_detector_v14(model_name, backend='auto', conf_thres=0.25, iou_thres=0.5)\n\n"
          "A loaded v14 detector for a model name such as 'small_640p_fp32' (optionally\n"
          "prefixed 'v14_'); backend 'auto', 'cpu', 'cuda', 'dml' or 'trt'.");
}
