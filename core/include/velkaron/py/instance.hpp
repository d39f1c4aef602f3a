// One state pattern for every extension class.
//
// The C++ state T of an instance is made once, in its pre-construction form
// (T(), which must run no Python code), the first time anything reaches the
// instance: its constructor, or any method of an instance that `cls.__new__`
// alone made. It lives until the instance is freed. Nothing makes it again over
// live fields or destroys it early, and fields are only ever assigned, so no
// field can hold an object that nobody stored.
//
// T derives from Lifecycle, which holds the construction state. A constructor
// runs its steps through construct(): `initialized` is false while they run
// and after a failure, true once they complete. Steps that run Python code
// (download and decryption hooks, replaced module attributes, a caller's
// iterables) may call __init__ again on the same object: that nested call is
// refused with RuntimeError, so the outer construction completes with its own
// fields or fails cleanly.
//
// T names the object fields that can take part in a reference cycle (the
// containers, sessions and engines it holds) once, in a constexpr array of
// member pointers; the GC slots (traverse, clear) are made from that list, and
// traverse reports exactly those fields (None is not reported):
//
//     constexpr nb::object Reader::*kReaderObjects[] = {&Reader::session, ...};
//     using ReaderClass = ExtensionClass<Reader, kReaderObjects>;
//     nb::class_<Reader>(m, "name", nb::type_slots(ReaderClass::slots), ...)
#pragma once

#include <new>
#include <string>
#include <utility>
#include <velkaron/py/arguments.hpp>
#include <velkaron/py/errors.hpp>

namespace velkaron::py {

struct Lifecycle {
    bool initialized = false;   // the last construction completed
    bool constructing = false;  // a construction of this object is running
};

// The text of a refused nested construction.
inline constexpr const char *kConstructionRunning =
    "the object is being initialized: __init__ cannot run again meanwhile";

template <class T, const auto &Objects>
struct ExtensionClass {
    // The state of `self`, made on first use; `self` must be an instance of the
    // class (already checked by the caller).
    static T &state(nb::handle self) {
        if (!nb::inst_ready(self)) {
            new (nb::inst_ptr<T>(self)) T();
            nb::inst_mark_ready(self);
        }
        return *nb::inst_ptr<T>(self);
    }

    // The same for a method that takes `self` unchecked (so that a bare
    // instance reaches it): a foreign object is refused first, with Python's
    // text for a descriptor applied to the wrong type.
    static T &state(nb::handle self, const char *method) {
        check_self(self, nb::type<T>(), method);
        return state(self);
    }

    // The state of an instance whose construction has completed; otherwise
    // RuntimeError with the class's "not initialized" text.
    static T &initialized(nb::handle self, const char *method, const char *not_initialized) {
        T &s = state(self, method);
        if (!s.initialized) raise_plain(PyExc_RuntimeError, not_initialized);
        return s;
    }

    // Runs a constructor on the instance (see above): a nested one is refused
    // first; then checks() (the steps before the object counts as not
    // initialized: argument checks, settings read); then build(state).
    template <class C, class F>
    static void construct(nb::handle self, C &&checks, F &&build) {
        T &s = state(self);
        if (s.constructing) raise_plain(PyExc_RuntimeError, kConstructionRunning);
        struct Running {
            T &s;
            explicit Running(T &s) : s(s) { s.constructing = true; }
            ~Running() { s.constructing = false; }
        } running(s);
        checks();
        s.initialized = false;
        build(s);
        s.initialized = true;
    }

    template <class F>
    static void construct(nb::handle self, F &&build) {
        construct(self, [] {}, std::forward<F>(build));
    }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        T *t = nb::inst_ptr<T>(self);
        for (auto field : Objects)
            if (!(t->*field).is_none()) Py_VISIT((t->*field).ptr());
        return 0;
    }

    static int clear(PyObject *self) {
        if (!nb::inst_ready(self)) return 0;
        T *t = nb::inst_ptr<T>(self);
        for (auto field : Objects) {
            nb::object old = std::move(t->*field);
            t->*field = nb::none();
        }  // each reference drops after its field holds None
        return 0;
    }

    inline static PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)&traverse}, {Py_tp_clear, (void *)&clear}, {0, nullptr}};
};

// ------------------------------------------------------- field properties --
// A read/write/delete property over one field of the state: the built-in
// property over a getter, a setter and a deleter made here. `rule` says what
// each access does with the field; the default holds any object, and
// deleting stores None. A module's own rule (a type check, a conversion, a
// refused delete) has the same three members:
//     nb::object get(const F &field);  void set(F &field, nb::handle value);
//     void del(F &field);
struct AnyObject {
    nb::object get(const nb::object &field) const { return field; }
    void set(nb::object &field, nb::handle value) const { field = nb::borrow(value); }
    void del(nb::object &field) const { field = nb::none(); }
};

// What a field property shows: its docstring, the getter's and the setter's
// signatures for the type stub (empty: nanobind's own), and the names under
// which a foreign `self` is refused (the property's name, or "__get__",
// "__set__" and "__delete__" as a slot wrapper names them).
struct PropertyText {
    const char *doc;
    std::string get_sig, set_sig;
    bool slot_names;
    PropertyText(const char *doc = nullptr, std::string get_sig = {}, std::string set_sig = {},
                 bool slot_names = false)
        : doc(doc), get_sig(std::move(get_sig)), set_sig(std::move(set_sig)), slot_names(slot_names) {}
};

template <class Class, auto Field, class Rule = AnyObject>
nb::object field_property(const char *name, PropertyText text = {}, Rule rule = {}) {
    const char *get_as = text.slot_names ? "__get__" : name, *set_as = text.slot_names ? "__set__" : name,
               *del_as = text.slot_names ? "__delete__" : name;
    auto getter = [get_as, rule](nb::handle self) { return rule.get(Class::state(self, get_as).*Field); };
    auto setter = [set_as, rule](nb::handle self, nb::handle value) {
        rule.set(Class::state(self, set_as).*Field, value);
    };
    nb::object fget = text.get_sig.empty()
                          ? nb::cpp_function(getter, nb::is_method())
                          : nb::cpp_function(getter, nb::is_method(), nb::sig(text.get_sig.c_str()));
    nb::object fset = text.set_sig.empty()
                          ? nb::cpp_function(setter, nb::is_method(), nb::arg("value").none())
                          : nb::cpp_function(setter, nb::is_method(), nb::arg("value").none(),
                                             nb::sig(text.set_sig.c_str()));
    nb::object fdel = nb::cpp_function(
        [del_as, rule](nb::handle self) { rule.del(Class::state(self, del_as).*Field); }, nb::is_method());
    return make_property(fget, fset, fdel, text.doc);
}

}  // namespace velkaron::py
