/*
 * Reads the pixels of an RGB Pillow image in place through its Arrow export. src is written only
 * after the whole layout has been checked, and false tells the caller to take another route. The
 * exported capsules own the memory, so they must outlive src.
 */
#include <velkaron/py/convert.hpp>
#include <velkaron/py/pillow.hpp>

#include <string_view>

namespace velkaron::py {

namespace {

// The Arrow C data interface structures, as that interface publishes them.
struct ArrowSchema {
    // Order and width of the fields are a binary layout shared with the exporter, so fields that
    // go unread here must stay too.
    const char *format, *name, *metadata;
    int64_t flags, n_children;
    ArrowSchema **children;
    ArrowSchema *dictionary;
    void (*release)(ArrowSchema *);
    void *private_data;
};
struct ArrowArray {
    int64_t length, null_count, offset, n_buffers, n_children;
    const void **buffers;
    ArrowArray **children;
    ArrowArray *dictionary;
    void (*release)(ArrowArray *);
    void *private_data;
};

}  // namespace

bool pillow_rgb_pixels(nb::handle image, nb::object &exported, kernels::ImageU8 &src) {
    if (!str_equals(nb::getattr(image, "mode", nb::none()), "RGB") ||
        !nb::hasattr(image, "__arrow_c_array__"))
        return false;
    try {
        exported = image.attr("__arrow_c_array__")();
    } catch (nb::python_error &e) {
        // Interrupts and exits do not derive from Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // Pillow refuses (for example rows in several blocks): the copy route
    }
    if (!PyTuple_Check(exported.ptr()) || PyTuple_GET_SIZE(exported.ptr()) != 2) return false;
    PyObject *schema_capsule = PyTuple_GET_ITEM(exported.ptr(), 0);
    PyObject *array_capsule = PyTuple_GET_ITEM(exported.ptr(), 1);
    // The capsule's name is checked here: a different name or object gives null with a Python
    // error set.
    auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
    auto *array =
        schema ? static_cast<ArrowArray *>(PyCapsule_GetPointer(array_capsule, "arrow_array")) : nullptr;
    if (!array) {
        PyErr_Clear();  // not the capsules of the interface
        return false;
    }
    nb::object size = image.attr("size");
    const int64_t w = nb::cast<int64_t>(size[0]), h = nb::cast<int64_t>(size[1]);
    // One fixed-size list of four uint8 per pixel, rows one after the other.
    if (!schema->format || std::string_view(schema->format) != "+w:4" || schema->n_children != 1 ||
        !schema->children || !schema->children[0] || !schema->children[0]->format ||
        std::string_view(schema->children[0]->format) != "C")
        return false;
    // By the interface's convention a null release marks an array already released, whose pointers
    // must not be followed.
    if (!array->release || array->length != w * h || array->null_count != 0 || array->n_children != 1 ||
        !array->children || !array->children[0])
        return false;
    const ArrowArray *bytes = array->children[0];
    // Buffer 0 is the validity bitmap and buffer 1 the values. The list offset counts pixels: 10
    // by 5 pixels at offset 2 need 4 * (2 + 50) = 208 bytes.
    if (bytes->n_buffers != 2 || !bytes->buffers || !bytes->buffers[1] || bytes->null_count != 0 ||
        bytes->length < 4 * (array->offset + w * h))
        return false;
    // The child's offset counts bytes and the list's counts pixels, hence the factor on one alone:
    // 8 and 2 start 16 bytes in.
    const uint8_t *data = static_cast<const uint8_t *>(bytes->buffers[1]) + bytes->offset + 4 * array->offset;
    // Three channels at a pixel stride of 4, so readers step over the fourth byte.
    src = kernels::ImageU8{data, h, w, 3, 4 * w, 4, 1};
    return true;
}

}  // namespace velkaron::py
