/*
 * Builds the Python exception hierarchy for the library's errors: a DatError base and one subclass
 * per variant, some of which also derive from OSError or KeyError. error_classes is the one table
 * of variant names, class names, extra bases and docs, indexed by the variant's position.
 * register_errors fills g_classes in that order, and make_dat_error picks a class by error.kind(),
 * so register_errors must run before any error is made or raised. make_dat_error also copies each
 * variant's payload onto the instance as attributes.
 */
#include "errors.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include <pybind11/stl/filesystem.h>

namespace py = pybind11;
using quarnel_dat::DatError;

namespace quarnel_py {

namespace {

// variant is what an exception's kind attribute reports and what variant_name returns.
struct ErrorClass {
    std::string_view variant;
    const char* qualified_name;
    PyObject* extra_base;  // besides DatError; nullptr for none
    const char* doc;
};

// One row per DatError variant, in the variant's declaration order.
constexpr std::size_t kVariants = std::variant_size_v<DatError::Variant>;

// Row i must describe the alternative at index i of DatError::Variant, since the class lookup and
// variant_name both index by kind.
std::array<ErrorClass, kVariants> error_classes() {
    return {{
        {"Io", "quarnel_dat.IoError", PyExc_OSError,
         "An operating-system read failed, or the archive ended before a read was complete\n"
         "(\"failed to fill whole buffer\"). Also an OSError; ``errno`` is set when the\n"
         "system reported one."},
        {"BinRead", "quarnel_dat.BinReadError", nullptr,
         "A fixed record (the header, a directory node) or a dual data-id mapper record\n"
         "could not be decoded: too few bytes. The text names the field where the record\n"
         "has one."},
        {"NotFound", "quarnel_dat.NotFoundError", PyExc_KeyError,
         "The directory holds no entry for ``file_id``. Also a KeyError."},
        {"DuplicateId", "quarnel_dat.DuplicateIdError", nullptr,
         "An id occurs twice where ids must be unique (``file_id``)."},
        {"DuplicateNamespacedId", "quarnel_dat.DuplicateNamespacedIdError", nullptr,
         "An id occurs twice within one namespace (``namespace``, ``file_id``)."},
        {"InvalidMagic", "quarnel_dat.InvalidMagicError", nullptr, "A signature check failed."},
        {"UnsupportedVersion", "quarnel_dat.UnsupportedVersionError", nullptr,
         "A format version that is not handled."},
        {"InvalidNamespace", "quarnel_dat.InvalidNamespaceError", nullptr, "An unknown namespace."},
        {"Corruption", "quarnel_dat.CorruptionError", nullptr,
         "The archive's structure is damaged (a directory node named twice, a block size\n"
         "with no room for data, ...)."},
        {"DecompressionFailed", "quarnel_dat.DecompressionFailedError", nullptr,
         "A file stored compressed does not expand to the bytes the archive describes\n"
         "(``file_id``)."},
        {"PathError", "quarnel_dat.PathError", PyExc_OSError,
         "The archive file could not be opened. Also an OSError: ``errno``, ``filename``\n"
         "and ``path`` (a pathlib.Path) are set."},
        {"Other", "quarnel_dat.OtherError", nullptr, "Any other failure."},
    }};
}

// Owned by the module for the life of the process: a module built into the
// interpreter is never unloaded.
std::array<PyObject*, kVariants> g_classes{};

// Gives the file_id of whichever alternative holds one, and 0 for the rest; it is only called for
// variants known to carry one.
std::uint32_t file_id_of(const DatError& error) {
    return std::visit(
        [](const auto& value) -> std::uint32_t {
            // The requires-expression checks at compile time, separately for each alternative,
            // whether it has a file_id member.
            if constexpr (requires { value.file_id; })
                return value.file_id;
            else
                return 0;
        },
        error.value);
}

}  // namespace

// The table is built once on first use, even if first calls run concurrently, and the kind is cast
// straight to its row index.
std::string_view variant_name(DatError::Kind kind) noexcept {
    static const auto classes = error_classes();
    return classes[static_cast<std::size_t>(kind)].variant;
}

// PyUnicode_DecodeUTF8 returns a new reference that is stolen into the str; nullptr means an error
// such as running out of memory.
py::str lossy_str(std::string_view utf8) {
    PyObject* text =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (text == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void register_errors(py::module_& module) {
    // The exception's text is the library's message, also for the classes
    // that are a KeyError or an OSError (whose own __str__ would quote it or
    // prefix an errno).
    py::dict base_dict;
    // Set on DatError, which comes first in every subclass's bases, so the MRO finds it before
    // KeyError.__str__ or OSError.__str__.
    base_dict["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
    // None on the base itself; each subclass replaces it with its variant name.
    base_dict["kind"] = py::none();
    PyObject* base = PyErr_NewExceptionWithDoc(
        "quarnel_dat.DatError",
        "Base class of the library's errors. ``str(error)`` is the library's message;\n"
        "``kind`` names the variant (\"NotFound\", \"Io\", ...).",
        PyExc_Exception, base_dict.ptr());
    if (base == nullptr)
        throw py::error_already_set();
    module.add_object("DatError", py::handle(base));

    const auto classes = error_classes();
    for (std::size_t i = 0; i < kVariants; ++i) {
        const ErrorClass& row = classes[i];
        // DatError is listed first so its __str__ and kind take precedence over the extra base.
        py::tuple bases = row.extra_base != nullptr
                              ? py::make_tuple(py::handle(base), py::handle(row.extra_base))
                              : py::make_tuple(py::handle(base));
        py::dict dict;
        dict["kind"] = py::str(row.variant.data(), row.variant.size());
        PyObject* type =
            PyErr_NewExceptionWithDoc(row.qualified_name, row.doc, bases.ptr(), dict.ptr());
        if (type == nullptr)
            throw py::error_already_set();
        // g_classes keeps the reference from PyErr_NewExceptionWithDoc; the module gets its own
        // through add_object.
        g_classes[i] = type;
        const std::string_view qualified = row.qualified_name;
        // The attribute name is what follows the first dot: quarnel_dat.NotFoundError becomes
        // NotFoundError.
        const std::string name(qualified.substr(qualified.find('.') + 1));
        module.add_object(name.c_str(), py::handle(type));
    }
}

// The class is called with one argument, the message, so args is (message,) and the inherited
// __str__ returns it unchanged.
py::object make_dat_error(const DatError& error) {
    py::handle type(g_classes[static_cast<std::size_t>(error.kind())]);
    py::object exception = type(lossy_str(error.message()));

    if (const auto* io = error.get_if<DatError::Io>()) {
        // errno is set only for operating-system failures; otherwise it keeps the default OSError
        // gives it.
        if (io->error.kind() == quarnel_dat::IoError::Kind::Os)
            exception.attr("errno") = io->error.raw_os_error();
    } else if (const auto* path = error.get_if<DatError::PathError>()) {
        // Cast once and used twice, so path and filename are the same pathlib.Path object.
        py::object as_path = py::cast(path->path);
        exception.attr("path") = as_path;
        exception.attr("filename") = as_path;
        if (path->source.kind() == quarnel_dat::IoError::Kind::Os)
            exception.attr("errno") = path->source.raw_os_error();
    } else if (const auto* named = error.get_if<DatError::DuplicateNamespacedId>()) {
        exception.attr("namespace") = lossy_str(named->namespace_name);
        exception.attr("file_id") = named->file_id;
    } else if (error.get_if<DatError::NotFound>() != nullptr ||
               error.get_if<DatError::DuplicateId>() != nullptr ||
               error.get_if<DatError::DecompressionFailed>() != nullptr) {
        // One branch for the three variants whose payload is a plain file_id.
        exception.attr("file_id") = file_id_of(error);
    }
    return exception;
}

void raise_dat_error(const DatError& error) {
    const py::object exception = make_dat_error(error);
    // Raised with the instance's own subclass, so except clauses for KeyError or OSError also
    // match where that class derives from them.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

}  // namespace quarnel_py
