// velkaron_anpr.velkaron_anpr_r: the legacy encoder-decoder plate reader. The
// engine zv_anpr_r loads its YAML configurations, tokenizer, image
// preprocessor and two ONNX Runtime sessions, and reads a plate by greedy
// decoding or beam search; the public class zv_anpr_ocr fetches and decrypts
// the model's four files and turns every failure into a short ValueError.
#include <nanobind/stl/string.h>

#include <cmath>
#include <string>
#include <vector>
#include <velkaron/py/gil.hpp>
#include <velkaron/kernels/decoding.hpp>
#include <velkaron/py/instance.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/py.hpp>

namespace nb = nanobind;
using namespace velkaron::py;
using namespace nb::literals;

namespace {

// Bright red in ANSI terminals; the overload of print_ocr that takes a caller's text has to append
// the reset sequence itself.
constexpr const char *kColor = "\x1b[91m";
constexpr const char *kTag = "[OCR] ";

// The codes down to kInvalidConfigType are raised by the engine as plain Exception.
constexpr const char *kInvalidInputImage = "INVALID_INPUT_IMAGE";
constexpr const char *kProcessingFailed = "PROCESSING_FAILED";
constexpr const char *kModelLoadFailed = "MODEL_LOAD_FAILED";
constexpr const char *kModelParseFailed = "MODEL_PARSE_FAILED";
constexpr const char *kInvalidConfigType = "INVALID_CONFIG_TYPE";
// These texts are raised as ValueError: kInvalidInput by both classes, the rest by the front door
// alone, which uses them to replace whatever failed underneath.
constexpr const char *kInvalidInput = "Invalid input";
constexpr const char *kOperationFailed = "Operation failed";
constexpr const char *kModelAccessDenied = "Model access denied";
constexpr const char *kAccessDenied = "Access denied";
constexpr const char *kInitFailed = "Model initialization failed";
constexpr const char *kProcessingError = "Processing error";

void print_ocr(std::string_view msg) { console_line(kColor, kTag, msg); }

// A line that quotes the caller's text: joined as Python text and printed as
// it is, so any str (one UTF-8 cannot hold included) reaches sys.stdout whole.
void print_ocr(std::string_view msg, nb::handle text) {
    // PyUnicode_Concat accepts str operands only. The one caller, reader_build, passes a name that
    // reader_init has already limited to an exact str, or the empty str that stands for None.
    nb::object head = to_str(std::string(kColor) + kTag + std::string(msg)), reset = to_str("\x1b[0m");
    nb::object line = check(PyUnicode_Concat(head.ptr(), text.ptr()));
    import("builtins").attr("print")(check(PyUnicode_Concat(line.ptr(), reset.ptr())));
}

// `start` must come from now(); callers take it just before the step they time.
std::string seconds_text(double start) { return seconds_since(start) + " seconds"; }

// int(value * 100.0) for a confidence: NaN and infinities fail as int() fails.
nb::object percentage(double value) { return check(PyNumber_Long(py_float(value * 100.0).ptr())); }

// Runs `build(level)` with absolute imports; on an ImportError runs it again
// with imports relative to this module's package. An ImportError of the
// second attempt keeps the first as its context.
template <class F>
nb::object with_import_fallback(F &&build) {
    try {
        // `build` covers the constructor call as well as the imports, so an ImportError raised
        // while the object is being constructed also leads to the second attempt.
        return build(0);
    } catch (nb::python_error &first) {
        // Only import failures earn a retry. A KeyError from a missing configuration entry, for
        // instance, leaves at once and unchanged.
        if (!first.matches(PyExc_ImportError)) throw;
        // Keep the first exception as an owned object before running `build` again, because it may
        // have to be attached to the second one.
        nb::object first_exc = exception_value(first);
        try {
            return build(1);
        } catch (nb::python_error &second) {
            nb::object second_exc = exception_value(second);
            // PyException_GetContext returns a new reference, which is dropped when a context
            // already exists; that context is then left in place. PyException_SetContext steals
            // its argument, hence the release() in the other branch.
            PyObject *ctx = PyException_GetContext(second_exc.ptr());
            if (ctx)
                Py_DECREF(ctx);
            else
                PyException_SetContext(second_exc.ptr(), first_exc.release().ptr());
            reraise(second_exc);
        }
    }
}

// --------------------------------------------------------- instance state --
// An instance made by `cls.__new__(cls)` answers with every field None, as a
// new instance would.

// ---------------------------------------------------------------- _DotMap --
nb::object dotmap_getattr(nb::handle self, nb::handle name) {
    // Python calls __getattr__ only after normal lookup has failed, so a key named like a dict
    // method, such as "items", still reads as the method and needs the subscript form. A missing
    // key surfaces as dict's KeyError.
    return check(PyObject_GetItem(self.ptr(), name.ptr()));
}

// Unlike __getattr__, this hook sees every attribute assignment, so `m.x = 1` always stores the
// item "x". PyObject_SetItem leaves the Python error set when it fails, and python_error picks it
// up.
void dotmap_setattr(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_SetItem(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Removes the item of that name; as with reading, an absent key gives KeyError.
void dotmap_delattr(nb::handle self, nb::handle name) {
    if (PyObject_DelItem(self.ptr(), name.ptr()) < 0) throw nb::python_error();
}

// PyDict_Copy answers a plain dict even for a subclass instance. Nested values are shared with the
// original, so changing one in the copy changes it in both.
nb::object dotmap_todict(nb::handle self) { return check(PyDict_Copy(self.ptr())); }

// Builds the class at run time by calling `type(name, bases, namespace)`, which is what a Python
// class statement comes down to. The functions go through instance_method so that they receive
// `self` when looked up on an instance.
nb::object make_dotmap_class(nb::handle module_name) {
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "_DotMap";
    ns["__doc__"] = "A dict whose items can also be read, set and deleted as attributes.";
    // Empty slots keep instances free of a __dict__, so the dict's items are the only place a
    // value can live.
    ns["__slots__"] = nb::tuple();
    ns["__getattr__"] =
        instance_method(nb::cpp_function(&dotmap_getattr, nb::name("__getattr__"), "self"_a, "name"_a));
    ns["__setattr__"] = instance_method(
        nb::cpp_function(&dotmap_setattr, nb::name("__setattr__"), "self"_a, "name"_a, "value"_a.none()));
    ns["__delattr__"] =
        instance_method(nb::cpp_function(&dotmap_delattr, nb::name("__delattr__"), "self"_a, "name"_a));
    ns["toDict"] = instance_method(nb::cpp_function(&dotmap_todict, nb::name("toDict"), "self"_a,
                                                    "toDict() -> dict: a plain shallow copy."));
    nb::handle type_type((PyObject *)&PyType_Type);
    return type_type("_DotMap", nb::make_tuple(nb::handle((PyObject *)&PyDict_Type)), ns);
}

// ----------------------------------------------------------------- engine --
struct Engine : Lifecycle {
    // The five fields start as None and are filled by engine_build in the order cfg, tokenizer,
    // preprocessor, sessions. kEngineObjects below names the same five for ExtensionClass, so a
    // field added here belongs there too.
    nb::object cfg = nb::none();
    nb::object custom_tokenizer = nb::none();
    nb::object feature_extractor2 = nb::none();
    nb::object encoder_session = nb::none();
    nb::object decoder_session = nb::none();

    // Scores at batch item 0, last position, of decoder output 0, as
    // probabilities: exp(x - max) / sum, float32 as NumPy computes it, into
    // `p` (one buffer reused by every step of a prediction).
    static void softmax(nb::handle scores, std::vector<float> &p) {
        using Scores = nb::ndarray<const float, nb::ndim<3>, nb::device::cpu>;
        // float32 scores in the other byte order read as their native copy
        nb::object logits = native_f32(scores);
        // The cast below runs with conversion off: float64 scores or an array of another rank are
        // refused with TypeError instead of being silently converted.
        Scores a;
        // A NumPy array only: other buffers (a memoryview) do not index as one.
        if (!nb::isinstance(logits, global("np").attr("ndarray")) || !nb::try_cast(logits, a, false))
            raise_plain(PyExc_TypeError, "decoder scores must be a 3-dimensional float32 array, got " +
                                             velkaron::py::type_name(logits));
        // Must come before the row address is computed: with no positions, the unsigned `shape(1)
        // - 1` would wrap round.
        if (a.shape(0) == 0 || a.shape(1) == 0)
            raise_plain(PyExc_IndexError, "decoder scores have no last position");
        // The size of the last axis is the vocabulary size; the callers see it as p.size().
        size_t n = a.shape(2);
        if (n == 0)
            raise_plain(PyExc_ValueError,
                        "zero-size array to reduction operation maximum which has no identity");
        // nanobind counts strides in elements, not bytes. For contiguous scores of shape (1, 3,
        // 50), stride(1) is 50 and the row starts at element 2 * 50 = 100. stride(2) is passed on
        // below because the row itself need not be contiguous.
        const float *row = a.data() + (int64_t)(a.shape(1) - 1) * a.stride(1);  // strides may be negative
        p.resize(n);
        {
            // Only raw memory is touched while the GIL is released; `logits` and `a` stay alive
            // outside this scope and keep the buffer valid.
            GilRelease unlocked;
            decoding::softmax_f32(row, a.stride(2), n, p.data());
        }
    }

    // Steps shared by both decoders: preprocess, add the batch axis, run the
    // encoder once; answers the encoder's result list.
    nb::object encode(nb::handle image) const {
        // Fields are called through owned references: the call may replace the
        // field (through the property, or by running __init__ again), or the
        // runtime releases the GIL to another thread that does; either must
        // not free the object while it runs.
        nb::object prep = feature_extractor2;
        nb::object out = prep(image);
        // A dict subclass is refused here, so a preprocessor that wraps its result in its own
        // mapping type does not pass.
        if (!is_exact_dict(out))
            raise_plain(PyExc_TypeError,
                        "preprocessor result must be a dict, got " + velkaron::py::type_name(out));
        // The preprocessor answers a batch; only its first image is used.
        nb::object pv = item(out["pixel_values"], 0);
        nb::object np = global("np");
        if (!nb::isinstance(pv, np.attr("ndarray")) || !pv.attr("dtype").equal(np.attr("float32")) ||
            nb::cast<int>(pv.attr("ndim")) != 3)
            raise_plain(PyExc_ValueError, "pixel_values must be a 3-dimensional float32 array");
        nb::dict feed;
        // Puts back the batch axis that item 0 removed: (C, H, W) becomes (1, C, H, W), so the
        // encoder always sees a batch of one.
        feed["pixel_values"] = np.attr("expand_dims")(pv, 0);
        nb::object session = encoder_session;  // owned for the run, as the preprocessor above
        // None in place of output names asks ONNX Runtime for every output, in the model's own
        // order; run_decoder later relies on the hidden states being output 0.
        nb::object result = session.attr("run")(nb::none(), feed);
        if (!PyList_Check(result.ptr()))
            raise_plain(PyExc_TypeError,
                        "encoder result must be a list, got " + velkaron::py::type_name(result));
        return result;
    }

    // Element 0 of the encoder's result is taken for each run, so a
    // prediction without a decoder run never reads it.
    nb::object run_decoder(const std::vector<int64_t> &ids, nb::handle encoded) const {
        nb::dict feed;
        // The ids are copied because the array takes over the vector it is given, while the caller
        // goes on extending its own. Three ids give an array of shape (1, 3). The whole sequence
        // is sent on every run, since no decoder state is carried from one step to the next.
        feed["input_ids"] = nb::cast(numpy_from_vector<int64_t>(std::vector<int64_t>(ids), {1, ids.size()}));
        feed["encoder_hidden_states"] = item(encoded, 0);
        nb::object session = decoder_session;  // owned for the run, as the preprocessor in encode()
        nb::object result = session.attr("run")(nb::none(), feed);
        if (!PyList_Check(result.ptr()))
            raise_plain(PyExc_TypeError,
                        "decoder result must be a list, got " + velkaron::py::type_name(result));
        // Output 0 holds scores for each position of the sequence; softmax reads only the last
        // one, which predicts the next token.
        return item(result, 0);
    }

    // Shared end of both decoders. greedy passes a list without the start id, beam a
    // one-dimensional int64 array that includes it, so the tokenizer has to accept both forms.
    nb::object decode(nb::handle ids) const {
        nb::object tokenizer = custom_tokenizer;  // owned for the call, as the preprocessor in encode()
        nb::object text = tokenizer.attr("decode")(ids);
        if (!text.is_none() && !is_exact_str(text))
            raise_plain(PyExc_TypeError,
                        "decode must return str or None, got " + velkaron::py::type_name(text));
        return text;
    }

    // Runs the encoder once, then appends the most probable token until the end token or
    // max_seq_length steps. The confidence is the product of the chosen probabilities: 0.9, 0.9
    // and 0.95 give 0.7695, reported as 76. If max_seq_length is zero the decoder never runs and
    // the confidence stays at 1.0, that is 100.
    nb::object greedy(nb::handle image) const {
        nb::object encoded = encode(image);
        int32_t start = int32_by_int(custom_tokenizer.attr("bos_token_id"));
        // `ids` is the decoder's input and begins with the start id; `chosen` collects only
        // predicted tokens and is what gets decoded.
        std::vector<int64_t> ids{start};
        Py_ssize_t steps = index_of(cfg.attr("max_seq_length"));
        float confidence = 1.0f;
        std::vector<float> p;
        nb::list chosen;
        for (Py_ssize_t s = 0; s < steps; ++s) {
            softmax(run_decoder(ids, encoded), p);
            size_t best = decoding::argmax_f32(p.data(), p.size());
            confidence = confidence * p[best];  // the highest probability (NaN when there is one)
            nb::object token = nb::int_(to_int32(nb::int_((int64_t)best)));
            // Appended before the end test, so the end token reaches the tokenizer and its
            // probability counts in the confidence.
            chosen.append(token);
            nb::object eos = custom_tokenizer.attr("eos_token_id");
            // The comparison is Python's ==, so an eos_token_id of None never matches and the loop
            // runs its full number of steps.
            if (truthy(check(PyObject_RichCompare(token.ptr(), eos.ptr(), Py_EQ)))) break;
            ids.push_back((int64_t)best);
        }
        nb::object text = decode(chosen);
        // A NaN confidence makes int() raise here, which guarded_predict reports as
        // PROCESSING_FAILED rather than returning a number.
        return nb::make_tuple(text, percentage((double)confidence));
    }

    // Keeps k rows of ids. Each step runs the decoder once per row, proposes the k best next
    // tokens of each, and retains k of the k * k candidates. No row stops at an end token: all of
    // them grow to max_seq_length ids, after which the best-scored row is decoded.
    nb::object beam(nb::handle image) const {
        int32_t k = int32_by_int(cfg.attr("num_beams"));
        nb::object encoded = encode(image);
        int32_t start = int32_by_int(custom_tokenizer.attr("bos_token_id"));
        // Checked before `k` is cast to size_t, where a negative value would become a huge count.
        if (k <= 0) raise_plain(PyExc_ValueError, "num_beams must be 1 or more, got " + std::to_string(k));
        int64_by_int(
            custom_tokenizer.attr("pad_token_id"));  // fill of the id matrix: must be a 64-bit integer
        // The width includes the start id: 10 allows 9 steps and rows of 10 ids, whereas greedy
        // may choose 10 tokens from the same setting.
        Py_ssize_t width = index_of(cfg.attr("max_seq_length"));
        if (width <= 0)
            raise_plain(PyExc_IndexError,
                        "max_seq_length must be 1 or more for beam search, got " + std::to_string(width));
        // Nothing sized by k is made before the first decoder run has shown
        // that k fits the vocabulary: a huge num_beams fails at once.
        const size_t nk = (size_t)k;
        // Input for the very first decoder run, and the result when max_seq_length is 1 and the
        // loop body never executes.
        const std::vector<int64_t> first{start};
        std::vector<float> scores;
        // Only the first `length` ids of a row are ever read: rows hold exactly those.
        std::vector<std::vector<int64_t>> rows;
        // Scratch space for the token indices of one row's best k; sized once, then overwritten
        // for each row.
        std::vector<int64_t> top;
        std::vector<float> p;
        for (Py_ssize_t step = 1; step < width; ++step) {
            // Made anew each step because select_ascending is handed the previous vector by move.
            std::vector<decoding::Candidate> candidates;
            for (int32_t b = 0; b < k; ++b) {
                softmax(run_decoder(rows.empty() ? first : rows[(size_t)b], encoded), p);
                // top_k_ascending is asked for k entries out of the vocabulary, so k must not
                // exceed its size. With 40 scores, num_beams 41 fails on the first run, before any
                // k-sized allocation.
                if (nk > p.size())
                    raise_plain(PyExc_ValueError, "num_beams (" + std::to_string(k) +
                                                      ") exceeds the decoder's vocabulary (" +
                                                      std::to_string(p.size()) + ")");
                // True only for row 0 of the first step. From here on `rows`, `scores` and `top`
                // hold k entries, and every row starts as the start id with score 0.
                if (rows.empty()) {
                    scores.assign(nk, 0.0f);
                    rows.assign(nk, first);
                    top.resize(nk);
                }
                // Empty only at row 0, since each row adds k entries; the reservation therefore
                // happens once a step, for example 9 places when k is 3.
                if (candidates.empty()) candidates.reserve(nk * nk);
                float base = scores[(size_t)b];
                {
                    GilRelease unlocked;
                    decoding::top_k_ascending(p.data(), p.size(), nk, top.data());
                    // A candidate's score is the row's sum so far plus this token's probability: a
                    // base of 0.5 and a probability of 0.25 give 0.75. It also records the row it
                    // extends, needed once the candidates of all rows are mixed.
                    for (int64_t j : top) candidates.push_back({base + p[(size_t)j], j, b});
                }
            }
            std::vector<decoding::Candidate> kept = decoding::select_ascending(std::move(candidates), nk);
            // The new rows go to a separate vector because several survivors may extend the same
            // old row. If both survivors of k = 2 come from row 1, each needs its own copy of row
            // 1, and writing in place could overwrite a row still to be read.
            std::vector<std::vector<int64_t>> next(nk);
            for (size_t i = 0; i < kept.size(); ++i) {
                // Overwriting scores here is harmless to the later candidates: each already
                // carries its row's old score inside its own.
                scores[i] = kept[i].score;
                next[i] = rows[(size_t)kept[i].source];
                next[i].push_back(kept[i].token);
            }
            rows.swap(next);
        }
        // Without a step every beam is the start id alone, scored 0.
        size_t best = scores.empty() ? 0 : decoding::argmax_f32(scores.data(), scores.size());
        // `first` stands in when no step ran, so `rows[best]` is never read from an empty vector.
        const std::vector<int64_t> &row = rows.empty() ? first : rows[best];
        nb::object ids = nb::cast(numpy_from_vector<int64_t>(std::vector<int64_t>(row), {row.size()}));
        nb::object text = decode(ids);
        nb::object conf = percentage(scores.empty() ? 0.0 : (double)scores[best]);
        return nb::make_tuple(text, nb::int_(to_int32(conf)));
    }
};

constexpr nb::object Engine::*kEngineObjects[] = {&Engine::cfg, &Engine::custom_tokenizer,
                                                  &Engine::feature_extractor2, &Engine::encoder_session,
                                                  &Engine::decoder_session};
using EngineClass = ExtensionClass<Engine, kEngineObjects>;

// Runs a decoder: None is refused outside the guard; any Exception inside it
// becomes PROCESSING_FAILED with the failure kept as context.
template <class F>
nb::object guarded_predict(nb::handle image, F &&run) {
    // Raised before the try block so that a missing image keeps its own code instead of turning
    // into PROCESSING_FAILED.
    if (image.is_none()) raise_plain(PyExc_Exception, kInvalidInputImage);
    try {
        return run();
    } catch (...) {
        raise_in_handler(PyExc_Exception, kProcessingFailed, caught_exception());
    }
}

// The order of checks decides which error a caller sees: first the arguments, then the instance,
// then a None image.
nb::object engine_predict(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle image = bind_one("zv_anpr_r.predict", args, kwargs);
    Engine &e = EngineClass::state(self, "predict");
    return guarded_predict(image, [&] { return e.greedy(image); });
}

nb::object engine_predict_beam(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle image = bind_one("zv_anpr_r.predict_beam", args, kwargs);
    Engine &e = EngineClass::state(self, "predict_beam");
    return guarded_predict(image, [&] { return e.beam(image); });
}

nb::object engine_infer(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle image = bind_one("zv_anpr_r.infer_image_to_text", args, kwargs);
    // The returned state is not needed; the call is made only so that `self` is checked as in the
    // other methods.
    EngineClass::state(self, "infer_image_to_text");
    if (image.is_none()) raise_plain(PyExc_ValueError, kInvalidInput);
    // Goes through the Python attribute, so a subclass that overrides predict is honoured. None
    // was refused above with ValueError, where predict itself would raise a plain Exception.
    return self.attr("predict")(image);
}

// The type of the source decides its meaning: a str is a path to open, bytes or bytearray are the
// YAML text itself, and None counts as empty content. Any other type raises INVALID_CONFIG_TYPE.
nb::object load_yaml(nb::handle source) {
    nb::object src = source.is_none() ? nb::bytes("", 0) : nb::borrow(source);
    nb::object yaml = global("yaml");
    nb::object parsed;
    if (PyUnicode_Check(src.ptr())) {
        parsed = with_file(src, "r", [&](nb::handle fh) { return yaml.attr("safe_load")(fh); });
    } else if (PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr())) {
        // BytesIO accepts bytes and bytearray alike and gives the parser one kind of stream for
        // both.
        parsed = yaml.attr("safe_load")(global("BytesIO")(src));
    } else {
        raise_plain(PyExc_Exception, kInvalidConfigType);
    }
    // Only the top level gains attribute access; nested mappings remain plain dicts and need
    // subscripts. A document that parses to None is refused by the dict constructor with
    // TypeError.
    return global("_DotMap")(parsed);
}

nb::object engine_load_yaml(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle src = bind_one("zv_anpr_r.ut_load_yaml", args, kwargs);
    EngineClass::state(self, "ut_load_yaml");
    return load_yaml(src);
}

// Creates the encoder session, then the decoder session, and returns them without storing them;
// engine_build puts them into the fields. A direct call therefore leaves the engine's current
// sessions alone.
nb::object engine_load_model(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const char *const kParams[] = {"encoder_path_byte", "decoder_path_byte"};
    auto a = bind_python("zv_anpr_r.load_model", kParams, 2, args, kwargs);
    EngineClass::state(self, "load_model");
    nb::object ort = global("ort");
    nb::object available = ort.attr("get_available_providers")();
    // ONNX Runtime gives earlier providers priority, so CUDA stands before DirectML and the CPU
    // comes last as the fallback.
    nb::list providers =
        present_in(available, {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"});
    // Both slots start without an object. An input that is neither path nor content leaves its
    // slot that way, which the check after the try block detects.
    nb::object sessions[2];
    try {
        for (int i = 0; i < 2; ++i) {
            nb::object src = a[i].is_none() ? nb::bytes("", 0) : nb::borrow(a[i]);
            // ONNX Runtime takes a path or bytes; a bytearray is content too.
            if (PyByteArray_Check(src.ptr())) src = check(PyBytes_FromObject(src.ptr()));
            if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
                sessions[i] = ort.attr("InferenceSession")(src, "providers"_a = providers);
        }
    } catch (...) {
        nb::object exc = caught_exception();
        nb::object text = check(PyObject_Str(exc.ptr())).attr("lower")();
        // The reason is told from the lower-cased message: one containing "Protobuf parsing
        // failed" becomes MODEL_PARSE_FAILED, one without either phrase MODEL_LOAD_FAILED.
        bool parse = nb::cast<bool>(text.attr("__contains__")("protobuf")) ||
                     nb::cast<bool>(text.attr("__contains__")("parsing failed"));
        raise_in_handler(PyExc_Exception, parse ? kModelParseFailed : kModelLoadFailed, exc);
    }
    // Reached only when nothing was thrown. An int as encoder path, for example, skips session
    // creation and ends here, in the wording Python uses for a variable that was never assigned.
    for (int i = 0; i < 2; ++i)
        if (!sessions[i].is_valid())
            raise_plain(PyExc_UnboundLocalError, std::string("local variable '") +
                                                     (i == 0 ? "encoder_session" : "decoder_session") +
                                                     "' referenced before assignment");
    return nb::make_tuple(sessions[0], sessions[1]);
}

// Fields are stored as each step runs: the steps' own Python code (a subclass's
// load_model) may read them.
void engine_build(nb::handle self, Engine &e, const std::array<nb::handle, 5> &a, int32_t verbose) {
    // Owned references to the four inputs, in the order model configuration, preprocessor
    // configuration, encoder, decoder.
    nb::object in[4];
    for (int i = 0; i < 4; ++i) in[i] = a[i].is_none() ? nb::bytes("", 0) : nb::borrow(a[i]);

    // Called through `self`, as load_model is below, so that a subclass can replace either loading
    // step.
    nb::object cfg = self.attr("ut_load_yaml")(in[0]);
    e.cfg = cfg;
    e.custom_tokenizer = with_import_fallback([&](int level) {
        from_import(level ? "" : "velkaron_anpr", "tokenizer", level);
        nb::object cls =
            from_import(level ? "tokenizer" : "velkaron_anpr.tokenizer", "CustomTokenizer", level);
        // Any iterable under VoCab is accepted and copied into a new list, so the tokenizer does
        // not share the configuration's own object.
        nb::object vocab = check(PySequence_List(cfg.attr("VoCab").ptr()));
        return cls("vocab"_a = vocab, "max_len"_a = cfg.attr("max_seq_length"));
    });
    nb::object prep_cfg = self.attr("ut_load_yaml")(in[1]);
    e.feature_extractor2 = with_import_fallback([&](int level) {
        // `import picture_prep` (top level), or `from . import picture_prep`
        if (level) from_import("", "picture_prep", level);
        nb::object cls = from_import("picture_prep", "CustomPicturePrep", level);
        return cls(prep_cfg);
    });
    double t0 = 0.0;
    if (verbose > 0) {
        print_ocr("Loading encoder/decoder models...");
        t0 = now();
    }
    try {
        // Asks for exactly two sessions, so an override of load_model that returns another number
        // fails inside this guard as well. The guard also covers the codes load_model raises
        // itself: MODEL_PARSE_FAILED reaches the caller as the context of MODEL_LOAD_FAILED.
        std::vector<nb::object> s = unpack(self.attr("load_model")(in[2], in[3]), 2);
        e.encoder_session = s[0];
        e.decoder_session = s[1];
    } catch (...) {
        raise_in_handler(PyExc_Exception, kModelLoadFailed, caught_exception());
    }
    if (verbose > 0) print_ocr("Models loaded in " + seconds_text(t0));
}

void engine_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const char *const kParams[] = {"cfg_path_byte", "feature_extractor_path_byte", "encoder_path_byte",
                                          "decoder_path_byte", "verbose"};
    // The first four parameters are required; `verbose` may be left out, in which case a[4] is a
    // null handle.
    auto a = bind_python("zv_anpr_r.__init__", kParams, 4, args, kwargs);
    EngineClass::state(self, "__init__");
    // Written by the first callable and read by the second through the same reference, so the
    // conversion has to happen before the build.
    int32_t verbose = 0;
    EngineClass::construct(
        self, [&] { verbose = a[4] ? int32_by_index(a[4]) : 0; },
        [&](Engine &e) { engine_build(self, e, a, verbose); });
}

// ------------------------------------------------------------- front door --
struct Reader : Lifecycle {
    // Stays None until reader_build has finished every step; predict answers "Operation failed" in
    // that state.
    nb::object inference = nb::none();
};
constexpr nb::object Reader::*kReaderObjects[] = {&Reader::inference};
using ReaderClass = ExtensionClass<Reader, kReaderObjects>;

// Turns a model name into a running engine in three stages: four cache paths, four decrypted
// contents, one engine. Each stage has its own ValueError text, so the message tells which stage
// failed.
void reader_build(Reader &r, nb::handle name_arg) {
    nb::object name = name_arg.is_none() ? nb::str("") : nb::borrow(name_arg);
    // Read once, so the messages here and those of the engine follow the same level for the whole
    // load.
    int32_t level = module_verbosity();
    bool verbose = level > 0;
    if (verbose) {
        print_ocr("Initializing Velkaron ANPR OCR");
        print_ocr("Model: ", name);
        print_ocr("Downloading OCR models...");
    }
    double t0 = verbose ? now() : 0.0;

    std::vector<nb::object> paths;
    try {
        paths = unpack(global("download_anpr_ocr_model")(name), 4);
    } catch (nb::python_error &e) {
        // Only the ValueError that the download function raises is translated; anything else
        // passes through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_in_handler(PyExc_ValueError, kModelAccessDenied, exception_value(e));
    }
    if (verbose) {
        print_ocr("Models downloaded in " + seconds_text(t0));
        print_ocr("Decrypting OCR models...");
        t0 = now();
    }
    // Download order: configuration, decoder, encoder, preprocessor configuration.
    nb::object plain[4];
    try {
        nb::object decrypt = global("decrypt_file");
        // decrypt_file raises rather than returning empty bytes, so after this loop all four
        // contents are non-empty. The first failure ends the loop.
        for (int i = 0; i < 4; ++i) plain[i] = decrypt(paths[(size_t)i]);
    } catch (...) {
        raise_in_handler(PyExc_ValueError, kAccessDenied, caught_exception());
    }
    if (verbose) {
        print_ocr("Models decrypted in " + seconds_text(t0));
        print_ocr("Initializing OCR inference engine...");
        t0 = now();
    }
    nb::object engine;
    try {
        nb::handle engine_cls = nb::type<Engine>();
        // The constructor's order differs from the download order: configuration (0), preprocessor
        // configuration (3), encoder (2), decoder (1). Swapping the last two would load each
        // network into the other's session. The values are bytes, so the engine treats them as
        // content and not as paths.
        engine = engine_cls(plain[0], plain[3], plain[2], plain[1], level);
    } catch (...) {
        // Raised from None, unlike the two stages above, so the engine's internal codes do not
        // appear in the caller's traceback.
        raise_from_none(PyExc_ValueError, kInitFailed, caught_exception());
    }
    // Assigned last, so a load that fails part way never leaves a half-built engine in the field.
    r.inference = engine;
    if (verbose) {
        print_ocr("Engine initialized in " + seconds_text(t0));
        print_ocr("Model ready for inference");
    }
}

void reader_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle name_arg = bind_one_python("zv_anpr_ocr.__init__", "ocr_model_version", args, kwargs);
    // Only an exact str or None passes; a str subclass is refused here, before any download
    // starts.
    if (!name_arg.is_none() && !is_exact_str(name_arg)) raise_arg_type("ocr_model_version", "str", name_arg);
    ReaderClass::state(self, "__init__");
    ReaderClass::construct(self, [&](Reader &r) { reader_build(r, name_arg); });
}

nb::object reader_predict(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle image = bind_one("zv_anpr_ocr.predict", args, kwargs);
    Reader &r = ReaderClass::state(self, "predict");
    // Tested before the engine, so a None image gives "Invalid input" even on a reader that has
    // not been loaded.
    if (image.is_none()) raise_plain(PyExc_ValueError, kInvalidInput);
    if (r.inference.is_none()) raise_plain(PyExc_ValueError, kOperationFailed);
    nb::object engine = r.inference;  // held for the call: predict may replace the field
    try {
        // The front door always uses greedy decoding; beam search is reachable only through
        // `inference.predict_beam`.
        return engine.attr("predict")(image);
    } catch (...) {
        raise_from_none(PyExc_ValueError, kProcessingError, caught_exception());
    }
}

}  // namespace

// Sets up the module's names first and the two classes after them. The functions above fetch
// numpy, ONNX Runtime, yaml, _DotMap, BytesIO and the two provisioning functions by name through
// global(), so renaming an attribute here breaks them at call time, not at compile time.
VELKARON_MODULE(velkaron_anpr_r, m) {
    match_numpy_exp();  // softmax values must equal NumPy's on this machine
    m.doc() = "Legacy encoder-decoder plate reader: zv_anpr_ocr reads the text of a cropped plate.";

    m.attr("np") = import("numpy");
    m.attr("ort") = import("onnxruntime");
    m.attr("yaml") = import("yaml");
    m.attr("_DotMap") = make_dotmap_class(m.attr("__name__"));
    m.attr("BytesIO") = import("io").attr("BytesIO");
    m.attr("os") = import("os");
    m.attr("time") = import("time");
    m.attr("download_anpr_ocr_model") =
        from_import("velkaron_anpr.velkaron_anpr_p", "download_anpr_ocr_model");
    m.attr("decrypt_file") = from_import("velkaron_anpr.velkaron_anpr_p", "decrypt_file");
    // Only the front door is exported by a star import; the engine class remains available as a
    // module attribute.
    nb::list all;
    all.append("zv_anpr_ocr");
    m.attr("__all__") = all;

    nb::class_<Reader> reader(m, "zv_anpr_ocr", nb::type_slots(ReaderClass::slots),
                              "zv_anpr_ocr(ocr_model_version)\n\n"
                              "Reads the text of a cropped plate image with a legacy reader model, fetched\n"
                              "and decrypted by name. The loaded engine is `inference`.");
    // nb::sig sets the signature shown to users. The functions take raw args and kwargs and bind
    // them on their own, so a changed parameter has to be changed in both places.
    reader.def("__init__", &reader_init, nb::sig("def __init__(self, ocr_model_version: str | None) -> None"))
        .def("predict", &reader_predict,
             nb::sig("def predict(self, image: PIL.Image.Image, /) -> tuple[str | None, int]"),
             "predict(image) -> (text, confidence percentage)");
    nb::setattr(reader, "inference",
                field_property<ReaderClass, &Reader::inference>(
                    "inference", {"The engine (a zv_anpr_r), or None.", "def inference(self) -> zv_anpr_r"}));

    // reader_build finds this class through nb::type<Engine>(), so it must be registered before
    // the first reader is constructed.
    nb::class_<Engine> engine(m, "zv_anpr_r", nb::type_slots(EngineClass::slots),
                              "zv_anpr_r(cfg_path_byte, feature_extractor_path_byte, encoder_path_byte,\n"
                              "          decoder_path_byte, verbose=0)\n\n"
                              "The legacy reader's engine. Each input is a file path or the content itself.");
    engine
        .def("__init__", &engine_init,
             nb::sig("def __init__(self, cfg_path_byte: str | bytes | bytearray | None, "
                     "feature_extractor_path_byte: str | bytes | bytearray | None, "
                     "encoder_path_byte: str | bytes | bytearray | None, "
                     "decoder_path_byte: str | bytes | bytearray | None, verbose: int = 0) -> None"))
        .def("ut_load_yaml", &engine_load_yaml,
             nb::sig("def ut_load_yaml(self, cfg_path_byte: str | bytes | bytearray | None, /) -> dict"),
             "ut_load_yaml(cfg_path_byte) -> _DotMap: a YAML mapping.")
        .def("load_model", &engine_load_model,
             nb::sig("def load_model(self, encoder_path_byte: str | bytes | bytearray | None, "
                     "decoder_path_byte: str | bytes | bytearray | None) -> "
                     "tuple[onnxruntime.InferenceSession, onnxruntime.InferenceSession]"),
             "load_model(encoder_path_byte, decoder_path_byte) -> (encoder session, decoder session)")
        .def("infer_image_to_text", &engine_infer,
             nb::sig("def infer_image_to_text(self, image: PIL.Image.Image, /) -> tuple[str | None, int]"),
             "infer_image_to_text(image): predict(image), refusing None.")
        .def("predict", &engine_predict,
             nb::sig("def predict(self, image: PIL.Image.Image, /) -> tuple[str | None, int]"),
             "predict(image) -> (text, confidence): greedy decoding.")
        .def("predict_beam", &engine_predict_beam,
             nb::sig("def predict_beam(self, image: PIL.Image.Image, /) -> tuple[str | None, int]"),
             "predict_beam(image) -> (text, confidence): beam search.");
    // Each field gets a property of the same name, so Python code can reach the parts of a loaded
    // engine; the decoders take their own reference before calling one because it may be replaced
    // meanwhile.
    nb::setattr(engine, "cfg",
                field_property<EngineClass, &Engine::cfg>(
                    "cfg", {"The model configuration (_DotMap).", "def cfg(self) -> object"}));
    nb::setattr(engine, "custom_tokenizer",
                field_property<EngineClass, &Engine::custom_tokenizer>(
                    "custom_tokenizer", {"The tokenizer.", "def custom_tokenizer(self) -> object"}));
    nb::setattr(engine, "feature_extractor2",
                field_property<EngineClass, &Engine::feature_extractor2>(
                    "feature_extractor2", {"The image preprocessor (CustomPicturePrep).",
                                           "def feature_extractor2(self) -> object"}));
    nb::setattr(
        engine, "encoder_session",
        field_property<EngineClass, &Engine::encoder_session>(
            "encoder_session", {"The encoder's InferenceSession.", "def encoder_session(self) -> object"}));
    nb::setattr(
        engine, "decoder_session",
        field_property<EngineClass, &Engine::decoder_session>(
            "decoder_session", {"The decoder's InferenceSession.", "def decoder_session(self) -> object"}));
}
