// What the provisioning module's files give one another, a section a file.
#pragma once

#include <string>
#include <velkaron/py/py.hpp>

namespace velkaron::provisioning {
using namespace velkaron::py;
namespace nb = nanobind;

// ----------------------------------------------------------- settings.cpp --
// Positions of the settings in the embedded list, as deploy/gen_settings.py
// writes them (2 and 3 are fillers).
constexpr int kBaseUrl = 4, kKeyFirst = 0, kKeySecond = 1, kMarker = 5;

// Keeps the enciphered entries of the generated header (module init).
void keep_embedded_entries();

// The plain text of one setting, or "" when it cannot be had.
std::string decode_embedded_string(int index);

// ----------------------------------------------------------- progress.cpp --
// The _ProgressBar class of the module named `module_name`.
nb::object make_progress_bar_class(nb::handle module_name);

// _ProgressBar.update(self, n), called directly.
void pb_update(nb::handle self, nb::handle n);

// Whether `update` is `bar.update` as made here (not replaced or patched).
bool own_update(nb::handle update, nb::handle bar);

// count / 1048576, as Python divides.
nb::object mb_of(nb::handle count);

// -------------------------------------------------------------- cache.cpp --
// ~/.velkaron/velkaron_anpr_data, made when missing.
nb::object get_data_dir();

bool path_exists(nb::handle p);

// A new temporary file beside `path` (`open(name, mode)`), locked.
struct LockedTemp {
    nb::object name, file, lock;  // lock: a descriptor, or None

    // Drops the lock (after the file has taken its place or been removed).
    void unlock();
};

LockedTemp create_locked(nb::handle path, const char *mode);

// The sidecar's value (white space stripped), false when it has none that can
// be used; its writing, false when it could not be written.
bool read_sidecar(nb::handle path, std::string &value);
bool write_sidecar(nb::handle path, nb::handle value);

// Removes what killed downloads of `file_path` left (best-effort).
void sweep_leftovers(nb::handle file_path);

// --------------------------------------------------------- model_file.cpp --
nb::bytes decrypt_stored(nb::handle content_path, nb::handle name_path);
void check_model_file(nb::handle body_path, nb::handle cached_path);

// -------------------------------------------------------------- fetch.cpp --
// The cached path of `file_name` once current, or "" when it cannot be had.
nb::str internal_download_file(nb::handle file_name);

}  // namespace velkaron::provisioning
