// The fetch of one file: the update check (a HEAD bound by a deadline), the
// download (the GET) into a locked temporary file, and the choice between
// the cached copy, a new one and the offline fallback.
#include "provisioning.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

namespace velkaron::provisioning {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *kColor = "\x1b[96m";
constexpr const char *kTag = "[DOWNLOAD] ";
constexpr Py_ssize_t kChunk = 8192;

// --------------------------------------------------------------- the HEAD --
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

// ----------------------------------------------------------- the download --
std::string prefix20(nb::handle s) { return utf8(str_prefix(s, 20)); }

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
            const bool own = own_update(update, bar);
            long long received = 0;
            for (;;) {
                Py_ssize_t n = PyLong_AsSsize_t(readinto(view).ptr());
                if (n == -1 && PyErr_Occurred()) throw nb::python_error();
                if (n <= 0) break;
                nb::object count = nb::int_(n);
                if (own) {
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

}  // namespace

nb::str internal_download_file(nb::handle file_name_in) {
    Reporter say{module_verbosity()};
    int32_t skip_update = env_int32(global("os").attr("environ"), "VELKARON_ANPR_SKIP_UPDATE");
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

}  // namespace velkaron::provisioning
