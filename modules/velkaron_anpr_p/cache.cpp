// The cache files: the per-user folder, temporary files locked while a
// download writes them, the Last-Modified sidecar, and the sweep of what
// killed downloads left.
#include "provisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#endif

namespace velkaron::provisioning {

namespace nb = nanobind;
using namespace nb::literals;

// ------------------------------------------------------------- the folder --
nb::object get_data_dir() {
    nb::object os = global("os");
    nb::object path = os.attr("path");
    nb::object dir = path.attr("join")(path.attr("expanduser")("~"), ".velkaron", "velkaron_anpr_data");
    os.attr("makedirs")(dir, "exist_ok"_a = true);
    return dir;
}

bool path_exists(nb::handle p) { return truthy(global("os").attr("path").attr("exists")(p)); }

namespace {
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

// --------------------------------------------------------- download locks --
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

}  // namespace

void LockedTemp::unlock() {
    if (lock.is_valid() && !lock.is_none()) {
        nb::object fd = lock;
        lock = nb::none();
        global("os").attr("close")(fd);
    }
}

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

// ---------------------------------------------------------------- sidecar --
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

namespace {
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

}  // namespace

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

}  // namespace velkaron::provisioning
