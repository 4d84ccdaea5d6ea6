/*
 * Implements Entry and the directory iterator as heap types built from PyType_Spec with the C API.
 * register_entry_types must run first: it creates both types into the globals that new_entry and
 * new_files_iterator allocate from. An Entry holds a copy of one directory entry plus the
 * archive's kind, so its fields stay readable after the archive closes, and its members are read
 * straight out of that copy by offset. The iterator holds a shared reference to the Archive and an
 * index into its directory, and checks on every step whether the archive was closed.
 */
#include "entries.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file_id.hpp>

namespace py = pybind11;
namespace qd = quarnel_dat;

namespace quarnel_py {

namespace {

// ---- Entry --------------------------------------------------------------------------------

struct EntryObject {
    // The entry is copied by value, so no pointer into the database is kept; kind is stored
    // because an id's type depends on the archive's kind.
    PyObject_HEAD qd::DatFileEntry entry;
    qd::DatKind kind;
};

// Set once by register_entry_types; new_entry and the type check in entry_richcompare both read
// it, so neither may run before registration.
PyTypeObject* g_entry_type = nullptr;

EntryObject& entry_of(PyObject* self) {
    return *reinterpret_cast<EntryObject*>(self);
}

// The type is read before tp_free because the object's memory is gone afterwards; the reference
// that every heap-type instance holds on its type is dropped last.
void entry_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Classifies the id under the stored kind on each access and returns the name as a new str.
PyObject* entry_type(PyObject* self, void*) {
    const EntryObject& e = entry_of(self);
    const std::string_view name = qd::variant_name(qd::from_id_in_dat(e.entry.id, e.kind));
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* entry_compressed(PyObject* self, void*) {
    return PyBool_FromLong(entry_of(self).entry.is_compressed() ? 1 : 0);
}

// Only == and != against another Entry are answered; ordering, or any other type, gives
// NotImplemented so Python tries the reflected operation.
PyObject* entry_richcompare(PyObject* a, PyObject* b, int op) {
    if (!PyObject_TypeCheck(b, g_entry_type) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    const bool equal =
        entry_of(a).entry == entry_of(b).entry && entry_of(a).kind == entry_of(b).kind;
    // Comparing (op == Py_EQ) with equal answers both operators: for Py_NE an equal pair gives
    // False.
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

// Hashes a tuple of every field entry_richcompare compares, so equal entries hash equally; a
// failed tuple build returns -1 with the error set, as tp_hash requires.
Py_hash_t entry_hash(PyObject* self) {
    const EntryObject& e = entry_of(self);
    const qd::DatFileEntry& f = e.entry;
    PyObject* fields = Py_BuildValue("(IIIIIIi)", f.id, f.bit_flags, f.offset, f.size, f.timestamp,
                                     f.version, static_cast<int>(e.kind));
    if (fields == nullptr)
        return -1;
    const Py_hash_t hash = PyObject_Hash(fields);
    Py_DECREF(fields);
    return hash;
}

// Shows the derived type and compressed next to the stored fields, with the id written through
// hex_id.
PyObject* entry_repr(PyObject* self) {
    const EntryObject& e = entry_of(self);
    const qd::DatFileEntry& f = e.entry;
    const std::string text = "Entry(id=" + qd::hex_id(f.id) + ", type='" +
                             std::string(qd::variant_name(qd::from_id_in_dat(f.id, e.kind))) +
                             "', size=" + std::to_string(f.size) +
                             ", compressed=" + (f.is_compressed() ? "True" : "False") +
                             ", offset=" + std::to_string(f.offset) +
                             ", timestamp=" + std::to_string(f.timestamp) +
                             ", version=" + std::to_string(f.version) +
                             ", bit_flags=" + std::to_string(f.bit_flags) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// PyMemberDef needs offsets from the start of the whole object, so an offset inside DatFileEntry
// is shifted by where entry sits in EntryObject.
constexpr Py_ssize_t field_at(std::size_t field) {
    return static_cast<Py_ssize_t>(offsetof(EntryObject, entry) + field);
}

// T_UINT reads each field as a C unsigned int directly from the object; READONLY makes assignment
// raise.
PyMemberDef entry_members[] = {
    {"id", T_UINT, field_at(offsetof(qd::DatFileEntry, id)), READONLY, "The file's id."},
    {"size", T_UINT, field_at(offsetof(qd::DatFileEntry, size)), READONLY,
     "Bytes stored (for a compressed file, the compressed length)."},
    {"offset", T_UINT, field_at(offsetof(qd::DatFileEntry, offset)), READONLY,
     "File offset of the first block of the file's chain."},
    {"timestamp", T_UINT, field_at(offsetof(qd::DatFileEntry, timestamp)), READONLY, "As stored."},
    {"version", T_UINT, field_at(offsetof(qd::DatFileEntry, version)), READONLY, "As stored."},
    {"bit_flags", T_UINT, field_at(offsetof(qd::DatFileEntry, bit_flags)), READONLY,
     "As stored; bit 0 set means stored compressed."},
    {nullptr, 0, 0, 0, nullptr},
};

// Neither attribute has a setter, so both are read-only.
PyGetSetDef entry_getset[] = {
    {"type", entry_type, nullptr,
     "The file's type: the DatFileType name its id classifies as under the archive's kind "
     "(\"Texture\", \"DualDataIDMapper\", ...).",
     nullptr},
    {"compressed", entry_compressed, nullptr,
     "Whether the file is stored compressed (bit 0 of bit_flags).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Made by the module only, and not changed after: like the library's values.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kValueTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
// Older interpreters lack both flags, so only the default flags are set there.
constexpr unsigned long kValueTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

// tp_richcompare and tp_hash are installed together so that equality and hashing agree.
PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&entry_dealloc)},
    {Py_tp_members, entry_members},
    {Py_tp_getset, entry_getset},
    {Py_tp_richcompare, reinterpret_cast<void*>(&entry_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&entry_hash)},
    {Py_tp_repr, reinterpret_cast<void*>(&entry_repr)},
    {Py_tp_doc, const_cast<char*>("One directory entry. Entries compare and hash by value.")},
    {0, nullptr},
};

PyType_Spec entry_spec = {"quarnel_dat.Entry", sizeof(EntryObject), 0, kValueTypeFlags,
                          entry_slots};

// ---- the directory iterator ---------------------------------------------------------------

struct FilesIteratorObject {
    // The shared ArchivePtr keeps the Archive alive for as long as the iterator lives;
    // PyObject_New runs no C++ constructor, so new_files_iterator builds it with placement new.
    PyObject_HEAD ArchivePtr archive;
    // Next directory position to yield; it only grows.
    std::size_t index;
};

PyTypeObject* g_iterator_type = nullptr;

FilesIteratorObject& iterator_of(PyObject* self) {
    return *reinterpret_cast<FilesIteratorObject*>(self);
}

// Runs the shared_ptr's destructor by hand, matching the placement new, before the memory is
// freed.
void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    iterator_of(self).archive.~ArchivePtr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* iterator_next(PyObject* self) {
    FilesIteratorObject& it = iterator_of(self);
    // get() rather than require(): the GIL is held throughout, and a closed archive must raise on
    // every next().
    const qd::DatDatabase* db = it.archive->get();
    if (db == nullptr) {
        PyErr_SetString(PyExc_ValueError, Archive::kClosed);
        return nullptr;
    }
    // Once the index has passed the end, every later call stops as well.
    if (it.index >= db->files.size())
        return nullptr;  // the end, without an exception
    // The index advances before new_entry runs, so if an object cannot be made, its entry is
    // skipped by the next call.
    return new_entry(db->files.begin()[it.index++], db->dat_kind());
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"quarnel_dat._FilesIterator", sizeof(FilesIteratorObject), 0,
                             kValueTypeFlags, iterator_slots};

// PyType_FromSpec returns a new reference that the globals keep; on failure the Python error stays
// set and becomes a C++ exception.
PyTypeObject* new_type(PyType_Spec& spec) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr)
        throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

void register_entry_types(py::module_& module) {
    g_entry_type = new_type(entry_spec);
    g_iterator_type = new_type(iterator_spec);
    // Only Entry gets a module name; the iterator type is reached through Files.__iter__ alone.
    module.add_object("Entry", py::handle(reinterpret_cast<PyObject*>(g_entry_type)));
}

// PyObject_New leaves the fields uninitialized, so both are assigned before the object is
// returned.
PyObject* new_entry(const qd::DatFileEntry& entry, qd::DatKind kind) noexcept {
    EntryObject* object = PyObject_New(EntryObject, g_entry_type);
    if (object == nullptr)
        return nullptr;
    object->entry = entry;
    object->kind = kind;
    return reinterpret_cast<PyObject*>(object);
}

py::object new_files_iterator(ArchivePtr archive) {
    FilesIteratorObject* object = PyObject_New(FilesIteratorObject, g_iterator_type);
    if (object == nullptr)
        throw py::error_already_set();
    // Placement new because PyObject_New only allocates; iterator_dealloc ends this lifetime.
    new (&object->archive) ArchivePtr(std::move(archive));
    object->index = 0;
    // Adopts the reference from PyObject_New without adding one.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

}  // namespace quarnel_py
