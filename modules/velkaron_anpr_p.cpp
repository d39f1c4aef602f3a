// velkaron_anpr.velkaron_anpr_p: model provisioning. Fetches encrypted model
// files from the model server into the per-user cache (with an update check
// and an offline fallback), draws the download progress line, and decrypts
// cached files in memory through velkaron_tessaly.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <embedded_settings.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <velkaron/binding.hpp>
#include <velkaron/module.hpp>
#include <velkaron/py.hpp>
#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#endif

namespace nb = nanobind;
using namespace velkaron;
using namespace nb::literals;

namespace {

// Leaked references: a static nb::object would be released after finalisation.
PyObject *g_embedded = nullptr;   // _EMBEDDED_STRINGS: list of bytes, outside the module dict
PyObject *g_update_fn = nullptr;  // _ProgressBar.update as created here

constexpr const char *kColor = "\x1b[96m";
constexpr const char *kTag = "[DOWNLOAD] ";
constexpr Py_ssize_t kChunk = 8192;
// Positions of the settings in the embedded list, as deploy/gen_settings.py
// writes them (2 and 3 are fillers).
constexpr int kBaseUrl = 4, kKeyFirst = 0, kKeySecond = 1, kMarker = 5;

// ------------------------------------------------------- embedded settings --
// The run-time key is rebuilt from the two 16-word sequences kSeq5 and kSeq6
// that deploy/gen_settings.py draws at build time into the generated header:
// fx5 and fx6 mix each into 16 bytes exactly as that script's functions of the
// same names do, and the key is the SHA-512 hex digest of the 32 bytes.
constexpr uint32_t kMask = 0xFFFFFFFFu;

void fx5(const uint32_t *seq, unsigned char *out) {
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t a = seq[i];
        uint32_t v = (a ^ (a >> 13)) & kMask;
        v = (v * 0x2C1B3C6Du + i) & kMask;
        out[i] = (unsigned char)((v >> 24) & 0xFF);
    }
}

void fx6(const uint32_t *seq, unsigned char *out) {
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t v = (seq[i] * 0x9E3779B1u) & kMask;
        v ^= v >> 16;
        v = (v + 0x7F4A7C15u * (i + 1)) & kMask;
        out[i] = (unsigned char)((v >> 8) & 0xFF);
    }
}

// The run-time key, rebuilt on every call and never stored.
nb::object generate_rtk() {
    std::array<unsigned char, 32> raw{};
    fx5(embedded::kSeq5, raw.data());
    fx6(embedded::kSeq6, raw.data() + 16);
    nb::bytes material((const char *)raw.data(), raw.size());
    std::memset(raw.data(), 0, raw.size());
    return import("hashlib").attr("sha512")(material).attr("hexdigest")();
}

// The plain text of one setting, or "" when it cannot be had.
std::string decode_embedded_string(int index) {
    try {
        nb::object key = generate_rtk();
        if (!g_embedded || index < 0 || index >= PyList_GET_SIZE(g_embedded)) return "";
        PyObject *entry = PyList_GET_ITEM(g_embedded, index);
        if (!PyBytes_Check(entry)) return "";
        nb::object cipher = global("zv_tessaly")(key);
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(entry), PyBytes_GET_SIZE(entry), "strict");
        if (!text) throw nb::python_error();
        nb::object result = cipher.attr("decrypt_string")(nb::steal(text));
        if (!is_exact_str(result) || PyUnicode_GET_LENGTH(result.ptr()) == 0) return "";
        return utf8(result);
    } catch (...) {
        caught_exception();  // an interrupt must reach the caller, not read as no setting
        return "";
    }
}

// ---------------------------------------------------------- progress line --
nb::object mb_of(nb::handle count) {
    nb::object mib = nb::int_(1048576);
    PyObject *r = PyNumber_TrueDivide(count.ptr(), mib.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void pb_init(nb::handle self, nb::handle total, nb::handle /*unit*/, nb::handle /*unit_scale*/,
             nb::handle desc) {
    nb::setattr(self, "total", total);
    nb::setattr(self, "current", nb::int_(0));
    nb::setattr(self, "desc", desc);
}

// Interned names for the per-chunk path (leaked, made once under the GIL).
struct Names {
    PyObject *current, *total, *desc, *sys, *stdout_, *write, *flush;
};
const Names &names() {
    static const Names n = {PyUnicode_InternFromString("current"), PyUnicode_InternFromString("total"),
                            PyUnicode_InternFromString("desc"),    PyUnicode_InternFromString("sys"),
                            PyUnicode_InternFromString("stdout"),  PyUnicode_InternFromString("write"),
                            PyUnicode_InternFromString("flush")};
    return n;
}

nb::object attr(nb::handle obj, PyObject *name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// sys.stdout.write(text) and flush(), with the module's `sys` looked up now.
// Best-effort: no stdout (None, which print() skips too), a closed or a full
// one never fails the download that draws the line.
void stdout_line(nb::handle text) {
    const Names &N = names();
    best_effort([&] {
        PyObject *sys_mod =
            PyDict_GetItemWithError(PyModule_GetDict(this_module().ptr()), N.sys);  // borrowed
        nb::object out = attr(sys_mod ? nb::handle(sys_mod) : nb::handle(global("sys")), N.stdout_);
        if (out.is_none()) return;
        PyObject *r = PyObject_CallMethodOneArg(out.ptr(), N.write, text.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        r = PyObject_CallMethodNoArgs(out.ptr(), N.flush);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    });
}

// ".1f" of count / 1048576 for 0 <= count < 2**53. The quotient is exact in
// binary, so rounding its tenths half to even in integers gives the text
// that Python's correctly rounded float formatting gives; other counts are
// left to Python.
bool mb_text(long long count, std::string &out) {
    if (count < 0 || count >= (1LL << 53)) return false;
    const unsigned long long unit = 1048576, scaled = (unsigned long long)count * 10;
    unsigned long long tenths = scaled / unit, rest = scaled % unit;
    if (2 * rest > unit || (2 * rest == unit && (tenths & 1))) ++tenths;
    out.append(std::to_string(tenths / 10)).append(".").append(std::to_string(tenths % 10));
    return true;
}

void append_mb(long long count, std::string &out) {
    if (!mb_text(count, out)) out.append(format((double)count / 1048576.0, ".1f"));
}

// Both counts exact ints well inside 64 bits (the fetch's case).
bool small_int(nb::handle v, long long *out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    const long long lim = 1LL << 56;
    return !overflow && *out <= lim && *out >= -lim;
}

// The figures computed in C++ for small int counts: the same texts as
// Python's arithmetic, without its per-chunk cost. A redraw that looks like
// the previous one reuses its str (a leaked reference, replaced on change).
nb::object draw_ints(long long c, long long t, nb::handle desc) {
    static std::string last_text;
    static PyObject *last_line = nullptr;
    std::string line;
    line.reserve(96);
    line.append("\r").append(utf8(desc)).append(": ");
    append_mb(c, line);
    if (t > 0) {
        long long scaled = c * 100, pct = scaled / t;
        if (scaled % t != 0 && scaled < 0) --pct;  // floor division, as Python's //
        line.append("/");
        append_mb(t, line);
        line.append(" MB (");
        line.append(std::to_string(pct)).append("%)");
    } else {
        line.append(" MB");
    }
    if (!last_line || line != last_text) {
        nb::str fresh = to_str(line);
        Py_XDECREF(last_line);
        last_line = fresh.release().ptr();
        last_text.swap(line);
    }
    return nb::borrow(last_line);
}

nb::object draw_objects(nb::handle current, nb::handle total, nb::handle desc) {
    nb::object zero = nb::int_(0);
    int above = PyObject_RichCompareBool(total.ptr(), zero.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    std::string line = "\r" + format(desc, "") + ": " + format(mb_of(current), ".1f");
    if (above) {
        nb::object pct = binop(PyNumber_FloorDivide, binop(PyNumber_Multiply, current, nb::int_(100)), total);
        line += "/" + format(mb_of(total), ".1f") + " MB (" + format(pct, "") + "%)";
    } else {
        line += " MB";
    }
    return to_str(line);
}

void pb_update(nb::handle self, nb::handle n) {
    const Names &N = names();
    long long c = 0, k = 0, t = 0;
    nb::object current = attr(self, N.current);
    // The sum stays within 2**56 too, so that its percentage product fits 64 bits.
    bool small = small_int(current, &c) && small_int(n, &k) && std::llabs(c + k) <= (1LL << 56);
    current = small ? nb::steal(PyLong_FromLongLong(c += k)) : binop(PyNumber_InPlaceAdd, current, n);
    set_attr(self, N.current, current);
    nb::object total = attr(self, N.total);
    nb::object desc = attr(self, N.desc);
    stdout_line(small && small_int(total, &t) && is_exact_str(desc) ? draw_ints(c, t, desc)
                                                                    : draw_objects(current, total, desc));
}

void pb_close(nb::handle /*self*/) { stdout_line(nb::str("\n")); }

nb::object make_progress_bar_class(nb::handle module_name) {
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "_ProgressBar";
    ns["__doc__"] = "One line of standard output showing how far a download has come.";
    ns["__init__"] = instance_method(nb::cpp_function(&pb_init, nb::name("__init__"), "self"_a.none(),
                                                      "total"_a.none() = 0, "unit"_a.none() = "B",
                                                      "unit_scale"_a.none() = true, "desc"_a.none() = ""));
    nb::object update = nb::cpp_function(&pb_update, nb::name("update"), "self"_a.none(), "n"_a.none());
    g_update_fn = update.ptr();
    Py_INCREF(g_update_fn);
    ns["update"] = instance_method(update);
    ns["close"] = instance_method(nb::cpp_function(&pb_close, nb::name("close"), "self"_a.none()));
    nb::handle type_type((PyObject *)&PyType_Type);
    return type_type("_ProgressBar", nb::tuple(), ns);
}

// ------------------------------------------------------- cache and fetch --
// Console lines are best-effort: a daemon has no stdout, and a closed or full
// one must not turn a fetch into a failure.
struct Reporter {
    int32_t verbose;
    void operator()(std::string_view msg) const {
        if (verbose > 0) best_effort([&] { console_line(kColor, kTag, msg); });
    }
};

// Whole MiB, truncated, with one decimal: the cache and update messages.
std::string mib(int32_t n) { return format((double)(n / 1048576), ".1f"); }

nb::object get_data_dir() {
    nb::object os = global("os");
    nb::object path = os.attr("path");
    nb::object dir = path.attr("join")(path.attr("expanduser")("~"), ".velkaron", "velkaron_anpr_data");
    os.attr("makedirs")(dir, "exist_ok"_a = true);
    return dir;
}

// A header value as text, "" when missing or empty.
nb::object header(nb::handle resp, const char *name) {
    nb::object v = resp.attr("headers").attr("get")(name);
    if (v.is_none() || !truthy(v)) return nb::str("");
    return v;
}

// Last-Modified with surrounding white space stripped, as the sidecar keeps
// it: a stray space is not a new version.
nb::object last_modified_of(nb::handle resp) { return header(resp, "last-modified").attr("strip")(); }

// Content-Length as a Python int, 0 when missing or empty; `announced` tells which.
nb::object content_length(nb::handle resp, bool *announced = nullptr) {
    nb::object v = header(resp, "content-length");
    bool present = PyObject_Length(v.ptr()) > 0;
    if (announced) *announced = present;
    return present ? py_int(v) : nb::object(nb::int_(0));
}

struct HeadAnswer {
    int32_t size = 0;
    nb::object last_modified;
};

constexpr int kHeadTimeout = 5;        // seconds, for each socket operation of the HEAD
constexpr double kHeadDeadline = 5.0;  // seconds, for the whole HEAD exchange

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return check(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

[[noreturn]] void raise_timeout() { reraise(import("socket").attr("timeout")("timed out")); }

// The classes of the HEAD's deadline (made once, leaked: a static nb::object
// would be released after finalisation). Not module attributes.
struct HeadClasses {
    PyObject *reader = nullptr;  // io.RawIOBase over the socket, deadline-bound reads
    PyObject *http = nullptr;    // urllib.request.HTTPHandler, deadline-bound connections
    PyObject *https = nullptr;   // the same for HTTPSHandler; null without ssl
};

// Every read of the answer waits at most for the time left before the
// deadline; at the deadline the socket is closed and the read fails as a
// socket timeout.
nb::object head_readinto(nb::handle self, nb::handle buffer) {
    nb::object sock = self.attr("_sock");
    double left = to_f64(self.attr("_deadline")) - steady_seconds();
    if (left <= 0) {
        best_effort([&] { sock.attr("close")(); });
        raise_timeout();
    }
    sock.attr("settimeout")(left);
    try {
        return sock.attr("recv_into")(buffer);
    } catch (nb::python_error &e) {
        if (e.matches(import("socket").attr("timeout"))) best_effort([&] { sock.attr("close")(); });
        throw;
    }
}

// response_class(sock, ...) of a deadline-bound connection: the answer reads
// through a reader over `sock` instead of sock.makefile("rb").
nb::object deadline_response(nb::handle response_class, nb::handle deadline, nb::handle sock, nb::handle args,
                             nb::handle kwargs);

// do_open(http_class, req, **kw) of the deadline-bound handlers: each
// connection gets the time left as its socket timeout, and its answers read
// through deadline-bound readers.
nb::object head_do_open(nb::handle self, nb::handle http_class, nb::handle req, nb::kwargs kw) {
    nb::object deadline = self.attr("_deadline");
    nb::object connect =
        nb::cpp_function([http_class = nb::borrow(http_class), deadline](nb::args args, nb::kwargs ckw) {
            double left = to_f64(deadline) - steady_seconds();
            if (left <= 0) raise_timeout();
            nb::object given = ckw.contains("timeout") ? nb::object(ckw["timeout"]) : nb::object(nb::none());
            // No number (the client's default-timeout sentinel): the time left.
            double timeout = PyFloat_Check(given.ptr()) || PyLong_Check(given.ptr())
                                 ? std::min(to_f64(given), left)
                                 : left;
            ckw["timeout"] = py_float(timeout);
            nb::object conn = call(http_class, args, ckw);
            nb::object response_class = conn.attr("response_class");
            conn.attr("response_class") =
                nb::cpp_function([response_class, deadline](nb::handle sock, nb::args rargs, nb::kwargs rkw) {
                    return deadline_response(response_class, deadline, sock, rargs, rkw);
                });
            return conn;
        });
    nb::object base = global("urllib").attr("request").attr("AbstractHTTPHandler").attr("do_open");
    nb::object args = nb::make_tuple(self, connect, req);
    return call(base, args, kw);
}

const HeadClasses &head_classes() {
    static HeadClasses c;
    if (c.reader) return c;
    nb::handle type_type((PyObject *)&PyType_Type);
    nb::object module_name = this_module().attr("__name__");
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["readable"] = instance_method(nb::cpp_function([](nb::handle) { return true; }, "self"_a.none()));
    ns["readinto"] = instance_method(nb::cpp_function(&head_readinto, "self"_a.none(), "b"_a.none()));
    ns["fileno"] = instance_method(nb::cpp_function(
        [](nb::handle self) { return self.attr("_sock").attr("fileno")(); }, "self"_a.none()));
    nb::object reader = type_type("_HeadReader", nb::make_tuple(import("io").attr("RawIOBase")), ns);
    nb::object request = import("urllib.request");
    auto handler = [&](const char *name, nb::handle base) {
        nb::dict hns;
        hns["__module__"] = module_name;
        hns["do_open"] = instance_method(nb::cpp_function(
            &head_do_open, "self"_a.none(), "http_class"_a.none(), "req"_a.none(), nb::arg("kwargs")));
        return type_type(name, nb::make_tuple(base), hns);
    };
    nb::object http = handler("_HeadHTTPHandler", request.attr("HTTPHandler"));
    nb::object https = attr_or_null(request, "HTTPSHandler");
    if (https.is_valid()) https = handler("_HeadHTTPSHandler", https);
    c.https = https.is_valid() ? https.release().ptr() : nullptr;
    c.http = http.release().ptr();
    c.reader = reader.release().ptr();
    return c;
}

nb::object deadline_response(nb::handle response_class, nb::handle deadline, nb::handle sock, nb::handle args,
                             nb::handle kwargs) {
    nb::object reader = nb::handle(head_classes().reader)();
    reader.attr("_sock") = sock;
    reader.attr("_deadline") = deadline;
    nb::object buffered = import("io").attr("BufferedReader")(reader);
    nb::object makefile = nb::cpp_function([buffered](nb::args, nb::kwargs) { return buffered; });
    nb::object shim = import("types").attr("SimpleNamespace")("makefile"_a = makefile);
    nb::object all_args = check(PySequence_Concat(nb::make_tuple(shim).ptr(), args.ptr()));
    return call(response_class, all_args, kwargs);
}

// The HEAD request, on the caller's thread. The client's timeout holds for
// each socket operation, so a server that trickles its answer a byte at a
// time could hold the update check (and its offline fallback) for minutes:
// the exchange goes through urllib's default handler chain (proxies, TLS,
// redirects) with connections whose every read waits at most for the time
// left, and fails as a timeout at the deadline with its socket closed.
nb::object head_request(const nb::str &url) {
    nb::object request = global("urllib").attr("request");
    nb::object req = request.attr("Request")(url, "method"_a = "HEAD");
    const HeadClasses &c = head_classes();
    nb::object deadline = py_float(steady_seconds() + kHeadDeadline);
    nb::object http = nb::handle(c.http)();
    http.attr("_deadline") = deadline;
    nb::object opener;
    if (c.https) {
        nb::object https = nb::handle(c.https)();
        https.attr("_deadline") = deadline;
        opener = request.attr("build_opener")(http, https);
    } else {
        opener = request.attr("build_opener")(http);
    }
    return opener.attr("open")(req, "timeout"_a = kHeadTimeout);
}

// The two headers of a HEAD answer, which is closed afterwards (also when a
// header cannot be converted).
HeadAnswer head_headers(nb::handle resp) {
    HeadAnswer a;
    try {
        a.size = to_int32(content_length(resp));
        a.last_modified = last_modified_of(resp);
    } catch (...) {
        best_effort([&] { resp.attr("close")(); });
        throw;
    }
    resp.attr("close")();
    return a;
}

// open(path, mode), then fn(file); the file is closed also when fn fails.
template <class F>
nb::object with_file(nb::handle path, const char *mode, F &&fn) {
    nb::object fh = global("open")(path, mode);
    nb::object result;
    try {
        result = fn(fh);
    } catch (...) {
        best_effort([&] { fh.attr("close")(); });
        throw;
    }
    fh.attr("close")();
    return result;
}

std::string prefix20(nb::handle s) { return utf8(str_prefix(s, 20)); }

bool path_exists(nb::handle p) { return truthy(global("os").attr("path").attr("exists")(p)); }

// `<path>.<pid>.<random hex>.part`: a name beside `path` that no other
// download uses; the leftover sweep knows it by this form.
nb::object temp_name(nb::handle path) {
    nb::object os = global("os");
    std::string suffix =
        "." + utf8(nb::str(os.attr("getpid")())) + "." + utf8(os.attr("urandom")(4).attr("hex")()) + ".part";
    return binop(PyNumber_Add, path, to_str(suffix));
}

bool regular_file(nb::handle st) { return (nb::cast<long>(st.attr("st_mode")) & S_IFMT) == S_IFREG; }

bool same_file(nb::handle a, nb::handle b) {
    return nb::handle(a.attr("st_ino")).equal(b.attr("st_ino")) &&
           nb::handle(a.attr("st_dev")).equal(b.attr("st_dev"));
}

// Flags for os.open of a file that is only looked at: no blocking on a FIFO.
constexpr int kPeekFlags = O_RDONLY
#ifdef O_NONBLOCK
                           | O_NONBLOCK
#endif
#ifdef O_BINARY
                           | O_BINARY
#endif
    ;

// ---------------------------------------------------- download locks --
// A download holds an exclusive flock on its temporary file for as long as it
// runs. The kernel drops it when the process ends, however it ends, and it is
// seen from every pid namespace (containers that share a home volume), which
// a pid is not.

// fcntl, or a null object where there is none (Windows).
nb::object fcntl_module() {
    try {
        return import("fcntl");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// An OSError that says the filesystem gives no locks.
bool no_locks_error(nb::python_error &e) {
    if (!e.matches(PyExc_OSError)) return false;
    nb::object code = exception_value(e).attr("errno");
    if (code.is_none()) return false;
    int err = nb::cast<int>(code);
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

// The lock on the new temporary file `name`, taken through a descriptor of
// its own (an flock belongs to the open file, so `open` may give any file
// object): the descriptor as a Python int; None where the filesystem gives no
// locks; a null object when a sweep removed the file before the lock was had.
nb::object lock_new_file(nb::handle name) {
    nb::object fcntl = fcntl_module();
    if (!fcntl.is_valid()) return nb::none();
    nb::object os = global("os");
    nb::object fd;
    try {
        fd = os.attr("open")(name, nb::int_(O_RDONLY));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError)) return nb::object();
        throw;
    }
    try {
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
        } catch (nb::python_error &e) {
            if (!no_locks_error(e)) throw;
            os.attr("close")(fd);
            return nb::none();
        }
        // A sweep removes a file only while it holds the lock: if it came
        // first, the name no longer leads to this file.
        nb::object here;
        try {
            here = os.attr("stat")(name);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (here.is_valid() && same_file(here, os.attr("fstat")(fd))) return fd;
        os.attr("close")(fd);
        return nb::object();
    } catch (...) {
        best_effort([&] { os.attr("close")(fd); });
        throw;
    }
}

// A new temporary file beside `path` (`open(name, mode)`), locked.
struct LockedTemp {
    nb::object name, file, lock;  // lock: a descriptor, or None

    // Drops the lock (after the file has taken its place or been removed).
    void unlock() {
        if (lock.is_valid() && !lock.is_none()) {
            nb::object fd = lock;
            lock = nb::none();
            global("os").attr("close")(fd);
        }
    }
};

LockedTemp create_locked(nb::handle path, const char *mode) {
    nb::object os = global("os");
    for (int attempt = 0;; ++attempt) {
        LockedTemp t;
        t.name = temp_name(path);
        t.file = global("open")(t.name, mode);
        try {
            t.lock = lock_new_file(t.name);
        } catch (...) {
            best_effort([&] { t.file.attr("close")(); });
            best_effort([&] { os.attr("remove")(t.name); });
            throw;
        }
        if (t.lock.is_valid()) return t;
        best_effort([&] { t.file.attr("close")(); });
        if (attempt == 3) raise_plain(PyExc_OSError, "temporary file removed before it could be locked");
    }
}

// ----------------------------------------------------------- sidecar --
constexpr Py_ssize_t kSidecarLimit = 4096;  // bytes; an HTTP date takes 29

// The sidecar's value, white space stripped. False when there is none or it
// cannot be used: not a regular file (a FIFO would block the check, a device
// would read without end), longer than any date, not text, no permission. The
// update check then compares sizes, as without a sidecar.
bool read_sidecar(nb::handle path, std::string &value) {
    if (!path_exists(path)) return false;
    bool found = false;
    best_effort([&] {
        nb::object os = global("os");
        if (!regular_file(os.attr("stat")(path))) return;
        nb::object fd = os.attr("open")(path, nb::int_(kPeekFlags));
        nb::object raw = nb::bytes("", 0);
        try {
            if (regular_file(os.attr("fstat")(fd))) {
                for (;;) {
                    Py_ssize_t got = PyBytes_GET_SIZE(raw.ptr());
                    if (got > kSidecarLimit) break;
                    nb::object chunk = os.attr("read")(fd, kSidecarLimit + 1 - got);
                    if (!PyBytes_Check(chunk.ptr()) || PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
                    raw = binop(PyNumber_Add, raw, chunk);
                }
            } else {
                raw = nb::object();
            }
        } catch (...) {
            best_effort([&] { os.attr("close")(fd); });
            throw;
        }
        os.attr("close")(fd);
        if (!raw.is_valid() || PyBytes_GET_SIZE(raw.ptr()) > kSidecarLimit) return;
        // Decoded as open(path, "r") decodes.
        nb::object io = import("io");
        nb::object text = io.attr("TextIOWrapper")(io.attr("BytesIO")(raw)).attr("read")();
        value = utf8(text.attr("strip")());
        found = true;
    });
    return found;
}

// Through a temporary file and os.replace, so a full disk never leaves an
// empty or half-written sidecar. False when it could not be written.
bool write_sidecar(nb::handle path, nb::handle value) {
    LockedTemp t;
    try {
        t = create_locked(path, "x");
        nb::object fh = t.file;
        try {
            fh.attr("write")(value);
        } catch (...) {
            best_effort([&] { fh.attr("close")(); });
            throw;
        }
        fh.attr("close")();
        global("os").attr("replace")(t.name, path);
        best_effort([&] { t.unlock(); });
        return true;
    } catch (...) {
        if (t.name.is_valid()) best_effort([&] { global("os").attr("remove")(t.name); });
        best_effort([&] { t.unlock(); });
        caught_exception();
        return false;
    }
}

// Whether process `pid` still runs on this machine; a pid that can't be
// asked about counts as running.
bool process_alive(long pid) {
#ifdef _WIN32
    (void)pid;
    return true;
#else
    if (pid <= 0 || pid > INT_MAX) return true;
    return ::kill((pid_t)pid, 0) == 0 || errno != ESRCH;
#endif
}

bool all_of(std::string_view s, int (*test)(int)) {
    for (char c : s)
        if (!test((unsigned char)c)) return false;
    return !s.empty();
}

// The pid in the middle of a temporary name ("<pid>.<hex>", or
// "last_modified.<pid>.<hex>" for the sidecar's); 0 when it has none.
long leftover_pid(std::string_view middle) {
    std::string_view sidecar = "last_modified.";
    if (middle.substr(0, sidecar.size()) == sidecar) middle.remove_prefix(sidecar.size());
    size_t dot = middle.find('.');
    if (dot == std::string_view::npos || dot > 9) return 0;
    std::string_view pid = middle.substr(0, dot), hex = middle.substr(dot + 1);
    if (!all_of(pid, isdigit) || !all_of(hex, isxdigit)) return 0;
    return std::stol(std::string(pid));
}

constexpr double kLeftoverAge = 24 * 3600.0;  // seconds

// Whether a download holds the lock on `full` (the file that lstat gave as
// `st`). Free: the lock is now `fd`'s, to be held while the file is removed,
// so that a download that has just created it sees it gone (lock_new_file).
enum class Lock { Held, Free, NoLocks };

Lock probe_lock(nb::handle full, nb::handle st, nb::object &fd) {
    nb::object fcntl = fcntl_module();
    if (!fcntl.is_valid()) return Lock::NoLocks;
    nb::object os = global("os");
    try {
        fd = os.attr("open")(full, nb::int_(kPeekFlags
#ifdef O_NOFOLLOW
                                            | O_NOFOLLOW
#endif
                                            ));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return Lock::NoLocks;  // can't be opened: its age alone decides
    }
    if (!same_file(st, os.attr("fstat")(fd))) return Lock::Held;  // replaced meanwhile: not ours to judge
    try {
        fcntl.attr("flock")(fd, binop(PyNumber_Or, fcntl.attr("LOCK_EX"), fcntl.attr("LOCK_NB")));
        return Lock::Free;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_BlockingIOError)) return Lock::Held;
        if (!e.matches(PyExc_OSError)) throw;
        return Lock::NoLocks;
    }
}

// A download killed mid-body (SIGKILL, a stop signal) leaves its temporary
// file, and such files would pile up until the disk is full. At the start of
// each fetch, those of the same cached name that no download holds locked are
// removed when their process is gone or they are older than a day. Where the
// filesystem gives no locks, the age alone decides: a pid says nothing about
// a process in another pid namespace.
void sweep_leftovers(nb::handle file_path) {
    best_effort([&] {
        nb::object os = global("os"), path = os.attr("path");
        nb::object dir = path.attr("dirname")(file_path);
        std::string stem = utf8(path.attr("basename")(file_path)) + ".";
        const std::string_view tail = ".part";
        double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        for (nb::handle entry : os.attr("listdir")(dir)) {
            best_effort([&] {
                std::string name = utf8(entry);
                if (name.size() <= stem.size() + tail.size() || name.compare(0, stem.size(), stem) != 0 ||
                    name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                    return;
                nb::object full = path.attr("join")(dir, entry);
                nb::object st = os.attr("lstat")(full);
                if (!regular_file(st)) return;
                std::string_view middle(name.data() + stem.size(), name.size() - stem.size() - tail.size());
                long pid = leftover_pid(middle);
                bool old = now - to_f64(st.attr("st_mtime")) > kLeftoverAge;
                nb::object fd;
                try {
                    Lock lock = probe_lock(full, st, fd);
                    bool gone = lock == Lock::Free && pid > 0 && !process_alive(pid);
                    if (lock != Lock::Held && (old || gone)) os.attr("remove")(full);
                } catch (...) {
                    if (fd.is_valid()) best_effort([&] { os.attr("close")(fd); });
                    throw;
                }
                if (fd.is_valid()) os.attr("close")(fd);
            });
        }
    });
}

// ------------------------------------------------------ model file rule --
nb::bytes read_whole(nb::handle path) {
    nb::object data = with_file(path, "rb", [](nb::handle fh) { return fh.attr("read")(); });
    if (!PyBytes_Check(data.ptr())) raise_plain(PyExc_TypeError, "file content is not bytes");
    return nb::borrow<nb::bytes>(data);
}

// The installed library allows the version-2 form unless its leading version
// number reads below 2; an unreadable version does not rule it out.
bool library_allows_v2() {
    try {
        nb::object version = import("velkaron_tessaly").attr("__version__");
        nb::object major = py_int(version.attr("split")(".")[0]);
        nb::object two = nb::int_(2);
        int r = PyObject_RichCompareBool(major.ptr(), two.ptr(), Py_GE);
        if (r < 0) throw nb::python_error();
        return r == 1;
    } catch (...) {
        caught_exception();  // an interrupt must reach the caller, not decide the form
        return true;
    }
}

// The plain content of the model file stored at `content_path` under the
// name `name_path`: the version test, the key parts and (version 2) the base
// name all follow the name. decrypt_file reads a file under its own name; a
// download is checked under the cached name it is about to take. Empty bytes
// for a library answer of None.
nb::bytes decrypt_stored(nb::handle content_path, nb::handle name_path) {
    std::string key = decode_embedded_string(kKeyFirst);
    std::string key_second = decode_embedded_string(kKeySecond);
    nb::bytes content = read_whole(content_path);
    std::string marker = decode_embedded_string(kMarker);
    bool v2 = (size_t)content.size() >= marker.size() &&
              std::memcmp(content.c_str(), marker.data(), marker.size()) == 0;
    v2 = v2 && library_allows_v2();
    if (v2) key += key_second;
    nb::object cipher = global("zv_tessaly")(to_str(key));
    nb::object result =
        v2 ? cipher.attr("decrypt_data")(content, global("os").attr("path").attr("basename")(name_path))
           : cipher.attr("decrypt_data")(content);
    if (result.is_none()) return nb::bytes("", 0);
    if (!is_exact_bytes(result))
        raise_plain(PyExc_TypeError, "Expected bytes, got " + velkaron::type_name(result));
    return nb::borrow<nb::bytes>(result);
}

// A downloaded body takes the cached name only if it opens as the model file
// of that name: an error page answered with 200, a body cut without any
// error, or one shorter than the server sent, does not. The failure takes the
// path of any other download error.
void check_model_file(nb::handle body_path, nb::handle cached_path) {
    try {
        nb::bytes plain = decrypt_stored(body_path, cached_path);
        if (plain.size() == 0) raise_plain(PyExc_ValueError, "empty content");
    } catch (...) {
        nb::object exc = caught_exception();
        raise_in_handler(PyExc_ValueError,
                         "downloaded file is not a model file (" + utf8(str_prefix(exc, 50)) + ")", exc);
    }
}

// One download (the GET), into a temporary file beside `file_path` that takes
// the cached name only once the whole body has arrived and opens as the model
// file, so the cached name never holds a partial or foreign file. Throws on
// failure, after removing the temporary file.
struct Download {
    Reporter say;
    nb::str url, file_name;
    nb::object file_path, timestamp_path;
    nb::object last_modified;  // from HEAD, or "" (then taken from the GET answer)
    nb::object total_size = nb::int_(0);

    void run() {
        nb::object os = global("os");
        nb::object time_mod = global("time");
        os.attr("makedirs")(os.attr("path").attr("dirname")(file_path), "exist_ok"_a = true);
        say("Downloading from server...");
        nb::object t0;
        if (say.verbose > 0) t0 = time_mod.attr("time")();

        nb::object resp, fh, tmp;
        LockedTemp part;
        bool replaced = false;
        try {
            resp = global("urllib").attr("request").attr("urlopen")(url, "timeout"_a = 30);
            bool announced = false;
            total_size = content_length(resp, &announced);
            if (!truthy(last_modified)) last_modified = last_modified_of(resp);
            nb::object bar = global("_ProgressBar")("total"_a = total_size, "desc"_a = file_name);

            part = create_locked(file_path, "xb");
            tmp = part.name;
            fh = part.file;
            // One 8192-byte buffer, refilled for every chunk and written out
            // before the next read.
            nb::object buffer = nb::steal(PyByteArray_FromStringAndSize(nullptr, kChunk));
            if (!buffer.is_valid()) throw nb::python_error();
            nb::object view = nb::steal(PyMemoryView_FromObject(buffer.ptr()));
            if (!view.is_valid()) throw nb::python_error();
            nb::object readinto = resp.attr("readinto"), write = fh.attr("write"),
                       update = bar.attr("update");
            // Our own, unpatched update method is called without the Python call layer.
            bool own_update = PyMethod_Check(update.ptr()) &&
                              PyMethod_GET_FUNCTION(update.ptr()) == g_update_fn &&
                              PyMethod_GET_SELF(update.ptr()) == bar.ptr();
            long long received = 0;
            for (;;) {
                Py_ssize_t n = PyLong_AsSsize_t(readinto(view).ptr());
                if (n == -1 && PyErr_Occurred()) throw nb::python_error();
                if (n <= 0) break;
                nb::object count = nb::int_(n);
                if (own_update) {
                    pb_update(bar, count);
                } else {
                    update(count);
                }
                if (n == kChunk) {
                    write(view);
                } else {
                    nb::object part = nb::steal(PySequence_GetSlice(view.ptr(), 0, n));
                    if (!part.is_valid()) throw nb::python_error();
                    write(part);
                }
                received += n;
            }
            nb::object tmp_fh = fh;
            fh = nb::object();
            tmp_fh.attr("close")();
            // A connection closed early reads as a normal end: count the bytes.
            nb::object got = nb::steal(PyLong_FromLongLong(received));
            if (announced && !got.equal(total_size)) {
                std::string msg = "retrieval incomplete: got only " + utf8(nb::str(got)) + " out of " +
                                  utf8(nb::str(total_size)) + " bytes";
                nb::object err =
                    global("urllib").attr("error").attr("ContentTooShortError")(to_str(msg), nb::none());
                reraise(err);
            }
            check_model_file(tmp, file_path);
            os.attr("replace")(tmp, file_path);
            replaced = true;
            best_effort([&] { part.unlock(); });
            bar.attr("close")();
            nb::object r = resp;
            resp = nb::object();
            r.attr("close")();
        } catch (...) {
            if (fh.is_valid()) best_effort([&] { fh.attr("close")(); });
            if (tmp.is_valid() && !replaced) best_effort([&] { os.attr("remove")(tmp); });
            best_effort([&] { part.unlock(); });
            if (resp.is_valid()) best_effort([&] { resp.attr("close")(); });
            throw;
        }

        // The download is complete and checked; a sidecar that can't be
        // written doesn't undo that. The earlier value no longer describes
        // the copy: without it, the next check compares sizes.
        if (truthy(last_modified) && !write_sidecar(timestamp_path, last_modified))
            best_effort([&] {
                if (path_exists(timestamp_path)) os.attr("remove")(timestamp_path);
            });
        if (say.verbose > 0) {
            nb::object elapsed = binop(PyNumber_Subtract, time_mod.attr("time")(), t0);
            nb::object mb = mb_of(total_size);
            // A coarse clock can report no time at all for a fast download:
            // that must not turn a finished download into a failed one.
            double secs = to_f64(elapsed), size_mb = to_f64(mb);
            nb::object speed =
                secs != 0 ? binop(PyNumber_TrueDivide, mb, elapsed) : py_float(size_mb > 0 ? HUGE_VAL : 0.0);
            say("✓ Download complete: " + format(mb, ".1f") + " MB in " + format(elapsed, ".2f") +
                " seconds");
            say("Speed: " + format(speed, ".1f") + " MB/s");
        }
    }
};

nb::str internal_download_file(nb::handle file_name_in) {
    nb::object environ = global("os").attr("environ");
    Reporter say{env_int32(environ, "VELKARON_VERBOSE")};
    int32_t skip_update = env_int32(environ, "VELKARON_ANPR_SKIP_UPDATE");
    if (file_name_in.is_none() || !truthy(file_name_in)) return nb::str("");
    nb::str file_name = nb::borrow<nb::str>(file_name_in);
    std::string name = utf8(file_name);

    say("Processing: " + name);
    nb::str url = to_str(decode_embedded_string(kBaseUrl) + name);
    nb::object path = global("os").attr("path");
    nb::object data_dir = get_data_dir();
    nb::object file_path = path.attr("join")(data_dir, file_name);
    nb::object timestamp_path = path.attr("join")(data_dir, to_str(name + ".last_modified"));
    sweep_leftovers(file_path);

    // Cache check: any failure here only means the copy is not usable.
    bool file_valid = false;
    int32_t local_size = 0;
    if (path_exists(file_path)) {
        try {
            local_size = to_int32(path.attr("getsize")(file_path));
            if (local_size > 0) {
                say("Found cached file: " + name + " (" + mib(local_size) + " MB)");
                file_valid = true;
            } else if (local_size == 0) {
                say("Cached file is empty, will redownload");
            }
        } catch (...) {
            caught_exception();  // an interrupt reaches the caller
            file_valid = false;
            say("Error checking cached file, will redownload");
        }
    } else {
        say("File not cached locally");
    }

    Download dl{say, url, file_name, file_path, timestamp_path, nb::str("")};
    if (file_valid && skip_update != 0) {
        say("Skip update check enabled, using cached file");
        return nb::borrow<nb::str>(file_path);
    }

    if (!file_valid) {
        say("File not found locally, must download");
        try {
            HeadAnswer a = head_headers(head_request(url));
            dl.last_modified = a.last_modified;
            say("Server file: " + mib(a.size) + " MB");
        } catch (...) {
            nb::object exc = caught_exception();
            say("Can't reach server: " + utf8(str_prefix(exc, 50)));
            return nb::str("");
        }
    } else {
        try {
            say("Checking server for updates...");
            nb::object t0;
            if (say.verbose > 0) t0 = global("time").attr("time")();
            nb::object resp = head_request(url);
            if (say.verbose > 0) {
                nb::object secs = binop(PyNumber_Subtract, global("time").attr("time")(), t0);
                say("Server check took " + format(secs, ".2f") + " seconds");
            }
            // Headers are converted once the answer has been timed.
            HeadAnswer a = head_headers(resp);
            dl.last_modified = a.last_modified;
            say("Server: size=" + mib(a.size) + " MB, last-modified=" + prefix20(a.last_modified) + "...");
            std::string local;
            if (read_sidecar(timestamp_path, local)) {
                say("Local: last-modified=" + prefix20(to_str(local)) + "...");
                if (local == utf8(a.last_modified)) {
                    say("✓ File is up to date, using cached version");
                    return nb::borrow<nb::str>(file_path);
                }
                say("⚠ Server has newer version, will download");
            } else {
                say("No timestamp file, comparing sizes...");
                if (local_size == a.size) {
                    say("✓ Size matches (" + mib(a.size) + " MB), assuming up to date");
                    if (truthy(a.last_modified)) write_sidecar(timestamp_path, a.last_modified);
                    return nb::borrow<nb::str>(file_path);
                }
                say("⚠ Size mismatch (local: " + mib(local_size) + " MB, server: " + mib(a.size) + " MB)");
            }
        } catch (...) {
            nb::object exc = caught_exception();
            say("Server unreachable: " + utf8(str_prefix(exc, 50)));
            say("✓ Using cached file (offline mode)");
            return nb::borrow<nb::str>(file_path);
        }
    }

    try {
        dl.run();
        return nb::borrow<nb::str>(file_path);
    } catch (...) {
        nb::object exc = caught_exception();
        say("Download error: " + utf8(str_prefix(exc, 100)));
        if (file_valid) {
            say("Using cached file instead");
            return nb::borrow<nb::str>(file_path);
        }
        // Nothing to clean up under the cached name: the body went to a
        // temporary file of this call's own, which is gone, and whatever the
        // cached name holds is another fetch's finished copy (or this call's
        // own checked one).
        return nb::str("");
    }
}

// ------------------------------------------------ catalogue and functions --
template <size_t N>
bool in_catalogue(const std::string &name, const char *const (&names)[N]) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

const char *const kLegacyDetector[] = {"v10_nano",  "v10_small",  "v10_middle", "v10_large", "v10_xlarge",
                                       "v11_nano",  "v11_small",  "v11_middle", "v11_large", "v13_nano",
                                       "v13_small", "v13_middle", "v13_large"};
const char *const kLegacyReader[] = {
    "eu",      "kr",      "euplus",      "univ",       "v11_eu",  "v11_kr", "v11_euplus", "v11_univ",
    "v11_cn",  "v11_jp",  "v13_univ",    "v13_euplus", "v13_eu",  "v13_kr", "v13_cn",     "test",
    "test_eu", "test_kr", "test_euplus", "test_univ",  "test_cn", "test_jp"};
const char *const kDetectorV14[] = {
    "pico_320p_fp32",   "pico_320p_fp16",  "pico_640p_fp32",   "pico_640p_fp16",   "micro_320p_fp32",
    "micro_320p_fp16",  "micro_640p_fp32", "micro_640p_fp16",  "small_320p_fp32",  "small_320p_fp16",
    "small_640p_fp32",  "small_640p_fp16", "medium_320p_fp32", "medium_320p_fp16", "medium_640p_fp32",
    "medium_640p_fp16", "large_320p_fp32", "large_320p_fp16",  "large_640p_fp32",  "large_640p_fp16"};
const char *const kReaderV14[] = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"};
const char *const kReaderV15[] = {"pico_fp32",  "pico_int8",   "micro_fp32",  "micro_int8", "small_fp32",
                                  "small_int8", "medium_fp32", "medium_int8", "large_fp32", "large_int8"};

// The workers take exactly a str; a subclass is refused on entry.
void require_exact_str(nb::handle value, const char *param) {
    if (!is_exact_str(value)) raise_arg_type(param, "str", value);
}

std::string worker_name(nb::handle name, const char *param) {
    require_exact_str(name, param);
    return utf8(name);
}

bool ends_with(const std::string &s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fetch each name in order (all of them, even after an empty answer); the
// list of paths when every one arrived, else an empty list.
nb::list fetch_all(std::initializer_list<std::string> names) {
    nb::list paths;
    bool complete = true;
    try {
        for (const std::string &n : names) {
            nb::str p = internal_download_file(to_str(n));
            if (PyUnicode_GET_LENGTH(p.ptr()) == 0) complete = false;
            paths.append(p);
        }
    } catch (...) {
        caught_exception();
        return nb::list();
    }
    return complete ? paths : nb::list();
}

nb::str fetch_one(const std::string &name) {
    try {
        return internal_download_file(to_str(name));
    } catch (...) {
        caught_exception();
        return nb::str("");
    }
}

nb::object worker_detector(nb::handle arg) {
    std::string name = worker_name(arg, "file_name");
    if (!in_catalogue(name, kLegacyDetector)) return nb::str("");
    return fetch_one("velkaron_anpr_d_" + name + ".dat");
}

nb::object worker_ocr(nb::handle arg) {
    std::string name = worker_name(arg, "file_name");
    if (!in_catalogue(name, kLegacyReader)) return nb::list();
    std::string base = "velkaron_anpr_r_" + name;
    return fetch_all({base + "_configure.dat", base + "_decoder_model.dat", base + "_encoder_model.dat",
                      base + "_preprocessor_config.dat"});
}

nb::object worker_detector_v14(nb::handle arg) {
    std::string name = worker_name(arg, "model_name");
    if (name.compare(0, 4, "v14_") == 0) name.erase(0, 4);
    if (ends_with(name, ".dat")) name.erase(name.size() - 4);
    if (!in_catalogue(name, kDetectorV14)) return nb::str("");
    return fetch_one("velkaron_anpr_d_v14_" + name + ".dat");
}

nb::object worker_ocr_v14(nb::handle arg) {
    std::string name = worker_name(arg, "model_name");
    if (!in_catalogue(name, kReaderV14)) return nb::list();
    return fetch_all({"velkaron_anpr_r_v14_" + name + ".dat", "velkaron_anpr_r_v14_" + name + "_config.dat"});
}

nb::object worker_ocr_v15(nb::handle arg) {
    std::string name = worker_name(arg, "model_name");
    if (!in_catalogue(name, kReaderV15)) return nb::list();
    return fetch_all(
        {"v15/velkaron_anpr_r_v15_" + name + ".dat", "v15/velkaron_anpr_r_v15_" + name + "_config.dat"});
}

// A non-str argument becomes str(arg) when true and "" when false.
nb::object convert_argument(nb::handle arg) {
    if (PyUnicode_Check(arg.ptr())) return nb::borrow(arg);
    return truthy(arg) ? nb::object(nb::str(arg)) : nb::object(nb::str(""));
}

bool empty_answer(nb::handle r) { return r.is_none() || !truthy(r); }

// The public layer: every failure is the family's one ValueError, from None.
template <nb::object (*Worker)(nb::handle)>
nb::object public_download(nb::handle arg, const char *text) {
    try {
        nb::object answer = Worker(convert_argument(arg));
        if (empty_answer(answer)) raise_plain(PyExc_ValueError, text);
        return answer;
    } catch (...) {
        nb::object exc = caught_exception();
        raise_from_none(PyExc_ValueError, text, exc);
    }
}

constexpr const char *kDetectorText = "Operation failed (dadm)";
constexpr const char *kOcrText = "Operation failed (daom)";
constexpr const char *kDetectorV14Text = "Download failed (dadmv14)";
constexpr const char *kOcrV14Text = "Download failed (daomv14)";
constexpr const char *kOcrV15Text = "Download failed (daomv15)";
constexpr const char *kDecryptText = "Operation failed (df)";

// --------------------------------------------------------------- decrypt --
nb::bytes internal_decrypt_file(nb::handle path_in) {
    require_exact_str(path_in, "dat_file_path");
    if (PyUnicode_GET_LENGTH(path_in.ptr()) == 0) return nb::bytes("", 0);
    return decrypt_stored(path_in, path_in);
}

nb::object decrypt_file(nb::handle path) {
    try {
        nb::bytes plain = internal_decrypt_file(convert_argument(path));
        if (plain.size() == 0) raise_plain(PyExc_ValueError, kDecryptText);
        return plain;
    } catch (...) {
        nb::object exc = caught_exception();
        raise_from_none(PyExc_ValueError, kDecryptText, exc);
    }
}

}  // namespace

VELKARON_MODULE(velkaron_anpr_p, m) {
    m.doc() =
        "Model provisioning: per-user model cache, download with update check and offline\n"
        "fallback, and in-memory decryption of cached model files.";

    m.attr("os") = import("os");
    import("urllib.request");
    import("urllib.error");
    m.attr("urllib") = import("urllib");
    m.attr("time") = import("time");
    m.attr("sys") = import("sys");

    m.attr("_ProgressBar") = make_progress_bar_class(m.attr("__name__"));

    m.attr("zv_tessaly") = from_import("velkaron_tessaly", "zv_tessaly");

    nb::list all;
    for (const char *n : {"decrypt_file", "download_anpr_detector_model", "download_anpr_detector_v14_model",
                          "download_anpr_ocr_model", "download_anpr_ocr_v14_model"})
        all.append(n);
    m.attr("__all__") = all;

    nb::list entries;
    for (int i = 0; i < embedded::kEntryCount; ++i) entries.append(nb::bytes(embedded::kEntries[i]));
    g_embedded = entries.release().ptr();

    m.def(
        "download_anpr_ocr_v15_model",
        [](nb::handle a) { return public_download<worker_ocr_v15>(a, kOcrV15Text); }, "model_name"_a.none(),
        nb::sig("def download_anpr_ocr_v15_model(model_name: object) -> list[str]"),
        "download_anpr_ocr_v15_model(model_name) -> [model path, configuration path]");
    m.def("decrypt_file", &decrypt_file, "dat_file_path"_a.none(),
          nb::sig("def decrypt_file(dat_file_path: object) -> bytes"),
          "decrypt_file(dat_file_path) -> bytes: the plain content of a cached model file.");
    m.def(
        "download_anpr_detector_model",
        [](nb::handle a) { return public_download<worker_detector>(a, kDetectorText); }, "file_name"_a.none(),
        nb::sig("def download_anpr_detector_model(file_name: object) -> str"),
        "download_anpr_detector_model(file_name) -> model path");
    m.def(
        "download_anpr_ocr_model", [](nb::handle a) { return public_download<worker_ocr>(a, kOcrText); },
        "file_name"_a.none(), nb::sig("def download_anpr_ocr_model(file_name: object) -> list[str]"),
        "download_anpr_ocr_model(file_name) -> [configuration, decoder, encoder, preprocessor "
        "configuration]");
    m.def(
        "download_anpr_detector_v14_model",
        [](nb::handle a) { return public_download<worker_detector_v14>(a, kDetectorV14Text); },
        "model_name"_a.none(), nb::sig("def download_anpr_detector_v14_model(model_name: object) -> str"),
        "download_anpr_detector_v14_model(model_name) -> model path");
    m.def(
        "download_anpr_ocr_v14_model",
        [](nb::handle a) { return public_download<worker_ocr_v14>(a, kOcrV14Text); }, "model_name"_a.none(),
        nb::sig("def download_anpr_ocr_v14_model(model_name: object) -> list[str]"),
        "download_anpr_ocr_v14_model(model_name) -> [model path, configuration path]");
}
