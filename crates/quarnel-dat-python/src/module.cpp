// quarnel_dat for Python: the library's public API as the extension module
// quarnel_dat._quarnel_dat, which the package quarnel_dat re-exports.
//
// Reads release the GIL around the library call and copy the result into a
// Python object afterwards, so threads reading one archive run in parallel.
// Every call takes its own reference to the open database before it lets go
// of the GIL; close() only drops the archive's reference, so a read that is
// under way finishes on a database that stays open until it is done.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/database.hpp>
#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/file_id.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/file_type/file_type.hpp>
#include <quarnel_dat/version.hpp>

#include "archive.hpp"
#include "entries.hpp"
#include "errors.hpp"

namespace py = pybind11;
namespace qd = quarnel_dat;

namespace quarnel_py {

/// A file id argument: any int from 0 to 0xFFFFFFFF (an out-of-range value
/// is an OverflowError, not a mismatched signature).
struct FileId {
    // Filled in by the type_caster below, or directly from file_id_value in the fast read methods.
    std::uint32_t value = 0;
};

// Accepts any object with __index__ and either returns the id or throws with a Python error set.
// Example: 2**32 fits a long long but fails id > 0xFFFFFFFF, -1 fails id < 0, and 2**70 sets
// overflow; all three raise OverflowError.
std::uint32_t file_id_value(PyObject* value) {
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "file id must be an int, not %s", Py_TYPE(value)->tp_name);
        throw pybind11::error_already_set();
    }
    // PyNumber_Index returns a new reference or nullptr; stealing it releases the object on every
    // exit path.
    auto number = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value));
    if (!number)
        throw pybind11::error_already_set();
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is also a valid result, so only an error set by the call marks failure.
    if (id == -1 && PyErr_Occurred())
        throw pybind11::error_already_set();
    if (overflow != 0 || id < 0 || id > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_OverflowError, "file id %R is outside 0 to 0xFFFFFFFF", number.ptr());
        throw pybind11::error_already_set();
    }
    return static_cast<std::uint32_t>(id);
}

}  // namespace quarnel_py

namespace pybind11::detail {

template <>
struct type_caster<quarnel_py::FileId> {
    // const_name("int") makes pybind11 signatures and argument errors show int.
    PYBIND11_TYPE_CASTER(quarnel_py::FileId, const_name("int"));

    // Non-integers are declined so pybind11 reports a signature mismatch; an integer has already
    // matched, so a range error thrown by file_id_value escapes instead of trying another
    // overload.
    bool load(handle source, bool /*convert*/) {
        if (!PyIndex_Check(source.ptr()))
            return false;
        value.value = quarnel_py::file_id_value(source.ptr());
        return true;
    }

    // Returned to Python as a plain int.
    static handle cast(quarnel_py::FileId id, return_value_policy, handle) {
        return PyLong_FromUnsignedLong(id.value);
    }
};

}  // namespace pybind11::detail

namespace quarnel_py {

namespace {

// Copies into a new bytes object, so it needs the GIL.
py::bytes to_bytes(std::span<const std::uint8_t> data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Joins the names with ", "; no names gives an empty string.
std::string names_list(auto&& names) {
    std::string out;
    for (const std::string_view name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

// Exact, case-sensitive match against each kind's variant name; the names gathered along the way
// only feed the error text.
qd::DatKind kind_from_name(std::string_view name) {
    constexpr qd::DatKind kinds[] = {qd::DatKind::Portal, qd::DatKind::Cell, qd::DatKind::Local,
                                     qd::DatKind::Unknown};
    std::vector<std::string_view> names;
    for (const qd::DatKind kind : kinds) {
        if (qd::variant_name(kind) == name)
            return kind;
        names.push_back(qd::variant_name(kind));
    }
    raise(PyExc_ValueError,
          "unknown archive kind '" + std::string(name) + "'; valid kinds: " + names_list(names));
}

// A linear scan of DAT_FILE_TYPES; the list of valid names is built only once nothing matched.
qd::DatFileType file_type_from_name(std::string_view name) {
    for (const qd::DatFileTypeRow& row : qd::DAT_FILE_TYPES) {
        if (row.name == name)
            return row.type;
    }
    std::vector<std::string_view> names;
    for (const qd::DatFileTypeRow& row : qd::DAT_FILE_TYPES)
        names.push_back(row.name);
    raise(PyExc_ValueError,
          "unknown file type '" + std::string(name) + "'; valid types: " + names_list(names));
}

py::str type_name(qd::DatFileType type) {
    const std::string_view name = qd::variant_name(type);
    return py::str(name.data(), name.size());
}

/// A buffer borrowed from a Python object for the length of a call. The
/// export keeps a bytearray or an array from being resized meanwhile, so the
/// memory stays valid while the GIL is released.
class BorrowedBuffer {
  public:
    BorrowedBuffer(py::handle object, bool writable, const char* what) {
        // A read-only request asks only for C-contiguity, so bytes and read-only memoryviews are
        // accepted; the writable request adds PyBUF_WRITABLE, which bytes refuses.
        const int flags = writable ? (PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) : PyBUF_C_CONTIGUOUS;
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
            // A TypeError as the standard library gives for readinto(), with
            // the exporter's own reason as its cause.
            const std::string message =
                std::string(what) + " must be a " + (writable ? "writable" : "readable") +
                ", C-contiguous bytes-like object, not " + Py_TYPE(object.ptr())->tp_name;
            // raise_from sets the TypeError with the exporter's pending error as its cause; the
            // throw carries it out of the constructor.
            py::raise_from(PyExc_TypeError, message.c_str());
            throw py::error_already_set();
        }
    }
    // Releasing the view is what lets a bytearray be resized again; when GetBuffer fails the
    // constructor throws, so this never runs on an unfilled view.
    ~BorrowedBuffer() { PyBuffer_Release(&view_); }
    // Not copyable, so the view is released exactly once.
    BorrowedBuffer(const BorrowedBuffer&) = delete;
    BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

    // Points into the exporter's memory and is valid only while this object lives.
    std::span<std::uint8_t> bytes() const noexcept {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

  private:
    Py_buffer view_{};
};

// ---- values -------------------------------------------------------------------------------

struct Header {
    // A copy of the header, so a Header stays usable after its archive is closed.
    qd::DatHeader header;
};

// The decoded record converted into Python dicts up front, which needs the GIL.
struct Mapper {
    std::uint32_t id = 0;
    std::uint8_t client_id_numbering_type = 0;
    std::uint8_t client_name_numbering_type = 0;
    std::uint8_t server_id_numbering_type = 0;
    std::uint8_t server_name_numbering_type = 0;
    py::dict client_enum_to_id;
    py::dict client_enum_to_name;
    py::dict server_enum_to_id;
    py::dict server_enum_to_name;
    // How many bytes from the start of the input the decode read.
    std::size_t consumed = 0;
};

// Sorts pointers to the map's items by key and inserts them in that order, so the dict iterates
// ascending whatever order the source keeps. Example: keys 5, 1, 3 give a dict ordered 1, 3, 5.
template <class Map>
py::dict sorted_dict(const Map& map, auto&& convert) {
    std::vector<const typename Map::value_type*> items;
    items.reserve(map.size());
    for (const auto& item : map)
        items.push_back(&item);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    py::dict out;
    for (const auto* item : items)
        out[py::int_(item->first)] = convert(item->second);
    return out;
}

// Ids become ints and names go through lossy_str, so a name holding invalid UTF-8 gets U+FFFD
// instead of raising.
Mapper to_mapper(const qd::DualDidMapper& record, std::size_t consumed) {
    const auto id_value = [](std::uint32_t value) { return py::int_(value); };
    const auto name_value = [](const std::string& value) { return lossy_str(value); };
    Mapper out;
    out.id = record.id;
    out.client_id_numbering_type = record.client_id_numbering_type;
    out.client_name_numbering_type = record.client_name_numbering_type;
    out.server_id_numbering_type = record.server_id_numbering_type;
    out.server_name_numbering_type = record.server_name_numbering_type;
    out.client_enum_to_id = sorted_dict(record.client_enum_to_id, id_value);
    out.client_enum_to_name = sorted_dict(record.client_enum_to_name, name_value);
    out.server_enum_to_id = sorted_dict(record.server_enum_to_id, id_value);
    out.server_enum_to_name = sorted_dict(record.server_enum_to_name, name_value);
    out.consumed = consumed;
    return out;
}

// ---- the archive --------------------------------------------------------------------------

struct Skipped {
    std::uint32_t offset;
    std::uint32_t parent_offset;
    // A made, not raised, exception instance from make_dat_error.
    py::object error;
};

// PyOS_FSPath accepts str, bytes or os.PathLike and returns a str or bytes; that value, not the
// caller's object, becomes Archive.path.
ArchivePtr open_archive(const py::object& path, bool salvage) {
    py::object given = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!given)
        throw py::error_already_set();
    // Converted while the GIL is still held; only the open itself runs without it.
    const auto fs_path = given.cast<std::filesystem::path>();
    qd::Result<qd::DatDatabase> opened = [&] {
        py::gil_scoped_release release;
        return qd::DatDatabase::open(fs_path, qd::OpenOptions{.salvage = salvage});
    }();
    if (!opened)
        raise_dat_error(opened.error());
    // A shared_ptr to const: each call takes its own reference, so close() only drops the
    // Archive's.
    return std::make_shared<Archive>(
        std::make_shared<const qd::DatDatabase>(std::move(opened).value()), given);
}

// Each node's error becomes an exception object without being raised, so every skipped node can be
// listed.
py::list skipped_nodes(const Archive& archive) {
    const auto db = archive.require();
    py::list out;
    for (const qd::SkippedNode& node : db->skipped_nodes())
        out.append(Skipped{node.offset, node.parent_offset, make_dat_error(node.error)});
    return out;
}

// Reads go into a buffer kept per thread and are copied out of it, so a loop
// over many files allocates for the Python object alone. Buffers grown for
// a large file are let go afterwards.
constexpr std::size_t kKeptBuffer = std::size_t{4} << 20;

// One vector per thread, so reads on different threads never share one; a read uses it only until
// its bytes are copied out.
std::vector<std::uint8_t>& thread_buffer() {
    thread_local std::vector<std::uint8_t> buffer;
    return buffer;
}

// Keeps up to 4194304 bytes of capacity for the next read and frees anything larger by swapping
// with an empty vector. Example: after a 10 MiB file the memory is released; after a 3 MiB file it
// is kept.
void trim(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() > kKeptBuffer)
        std::vector<std::uint8_t>().swap(buffer);
}

// Reads of fewer stored bytes than this keep the GIL. Reading a small file
// takes about a microsecond, less than handing the GIL to a thread that
// waits for it and taking it back costs; threads that read many small files
// and let go of the GIL for each one spend their time passing it around, and
// together run several times slower than one thread alone.
constexpr std::uint64_t kReleaseFrom = 64 * 1024;

/// Runs `read`, with the GIL released when `stored` bytes are worth it.
template <class Read>
qd::Result<void> run_read(std::uint64_t stored, Read&& read) {
    // Example: a 4 KiB file is read with the GIL held; a 200 KiB file lets it go.
    if (stored < kReleaseFrom)
        return read();
    // The guard's destructor takes the GIL back before the result is returned.
    py::gil_scoped_release release;
    return read();
}

/// The stored size of file `id`; 0 when there is none (the read says so).
std::uint64_t stored_size(const qd::DatDatabase& db, std::uint32_t id) {
    const qd::DatFileEntry* entry = db.files.find(id);
    return entry == nullptr ? 0 : entry->size;
}

/// `read(db, buffer)`, with the GIL released for a large file, then the
/// buffer as bytes.
template <class Read>
py::bytes read_bytes(const Archive& archive, std::uint64_t stored, Read&& read) {
    // Takes its own reference before any release of the GIL, so a close() on another thread leaves
    // the database open until this read returns.
    const auto db = archive.require();
    std::vector<std::uint8_t>& buffer = thread_buffer();
    qd::Result<void> result = run_read(stored, [&] { return read(*db, buffer); });
    if (!result) {
        // Trimmed before raising, since raise_dat_error never returns.
        trim(buffer);
        raise_dat_error(result.error());
    }
    // One call that allocates and copies: no Python code runs in between
    // that could read on this thread and refill the buffer.
    py::bytes out = to_bytes(buffer);
    trim(buffer);
    return out;
}

// The stored size is looked up with the GIL held; a missing id therefore keeps the GIL, and the
// checked read reports NotFoundError.
py::bytes read(const Archive& archive, FileId id) {
    // This reference lasts only for the lookup; read_bytes takes its own for the read itself.
    const std::uint64_t stored = stored_size(*archive.require(), id.value);
    return read_bytes(archive, stored,
                      [&](const qd::DatDatabase& db, std::vector<std::uint8_t>& out) {
                          return db.get_file_checked_into(id.value, out);
                      });
}

// Raises NotFoundError here because read_raw needs the entry's offset and size before it can read
// anything.
const qd::DatFileEntry& entry_of(const qd::DatDatabase& db, std::uint32_t id) {
    const qd::DatFileEntry* entry = db.files.find(id);
    if (entry == nullptr)
        raise_dat_error(qd::DatError(qd::DatError::NotFound{id}));
    return *entry;
}

py::bytes read_raw(const Archive& archive, FileId id) {
    // The entry is copied, so the offset and size stay valid while read_bytes runs without the
    // GIL.
    const qd::DatFileEntry entry = entry_of(*archive.require(), id.value);
    return read_bytes(archive, entry.size,
                      [&](const qd::DatDatabase& db, std::vector<std::uint8_t>& out) {
                          // Reads the stored bytes at the entry's offset without expanding or
                          // checking them.
                          return db.read_file_data_into(entry.offset, entry.size, out);
                      });
}

// The target is borrowed before the archive is required, so a bad buffer raises TypeError even on
// a closed archive.
std::size_t read_into(const Archive& archive, FileId id, py::handle target) {
    BorrowedBuffer buffer(target, true, "read_into() argument 'buffer'");
    const auto db = archive.require();
    const std::span<std::uint8_t> out = buffer.bytes();
    std::vector<std::uint8_t>& data = thread_buffer();
    bool fits = false;
    // The copy into the caller's buffer happens inside the read, so for a large file it also runs
    // without the GIL; the buffer export keeps that memory in place meanwhile.
    qd::Result<void> result = run_read(stored_size(*db, id.value), [&] {
        auto read = db->get_file_checked_into(id.value, data);
        // fits is false both for a failed read and for a buffer that is too small; result tells
        // the two apart below.
        fits = read && data.size() <= out.size();
        // Skips memcpy for an empty file, whose data pointer may be null.
        if (fits && !data.empty())
            std::memcpy(out.data(), data.data(), data.size());
        return read;
    });
    // Taken before trim, which may free the vector.
    const std::size_t length = data.size();
    trim(data);
    if (!result)
        raise_dat_error(result.error());
    // Example: a 300-byte file and a 256-byte bytearray raise ValueError naming 300 and 256, and
    // the bytearray is left untouched.
    if (!fits) {
        raise(PyExc_ValueError, "read_into(): file " + qd::hex_id(id.value) +
                                    " needs a buffer of " + std::to_string(length) +
                                    " bytes; this one holds " + std::to_string(out.size()));
    }
    return length;
}

// Many files at once, for threads: the reads, and the copies into the new
// bytes objects, run with the GIL released; only making the objects holds
// it. Threads that each read many small files with read() spend more time
// passing the GIL around than reading; with read_many they read side by
// side.
py::list read_many(const Archive& archive, const py::iterable& ids) {
    // Every id is converted before any read, so a bad id raises TypeError or OverflowError with
    // nothing read.
    const auto db = archive.require();
    std::vector<std::uint32_t> wanted;
    for (const py::handle id : ids)
        wanted.push_back(file_id_value(id.ptr()));

    // One vector per id, in order, since each file becomes its own bytes object.
    std::vector<std::vector<std::uint8_t>> files(wanted.size());
    std::optional<qd::DatError> failure;
    {
        py::gil_scoped_release release;
        // Stops at the first failure; ids after it are not read.
        for (std::size_t i = 0; i < wanted.size() && !failure; ++i) {
            if (auto r = db->get_file_checked_into(wanted[i], files[i]); !r)
                failure = std::move(r).error();
        }
    }
    // Checked twice: the first block frees the files without the GIL, and the second raises once
    // the guard has taken it back, as raise_dat_error needs the GIL.
    if (failure) {
        py::gil_scoped_release release;  // letting go of what was read
        files = {};
    }
    if (failure)
        raise_dat_error(*failure);

    std::vector<py::bytes> out;
    out.reserve(files.size());
    for (const std::vector<std::uint8_t>& file : files) {
        // Each bytes object is allocated uninitialized while the GIL is held, so the copy into it
        // can run later without the GIL.
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(file.size()));
        if (bytes == nullptr)
            throw py::error_already_set();
        out.push_back(py::reinterpret_steal<py::bytes>(bytes));
    }
    {
        // The objects are this call's alone until it returns them.
        py::gil_scoped_release release;
        // Empty files skip memcpy; their bytes objects already have length 0.
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!files[i].empty())
                std::memcpy(PyBytes_AS_STRING(out[i].ptr()), files[i].data(), files[i].size());
        }
        // Frees the read vectors before the GIL is taken back.
        files = {};
    }
    // The list keeps the order of the ids given.
    py::list list(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        list[i] = std::move(out[i]);
    return list;
}

// ---- the read methods, called once per file ----------------------------------------------
//
// Bound to Archive as plain vectorcall methods rather than through pybind11's
// dispatcher, whose per-call work (an argument tuple, a call record, a type
// lookup by name) is a good part of what a loop over small files spends
// outside the library.

const py::detail::type_info* g_archive_type = nullptr;

// Loads self through pybind11's generic caster for Archive, which needs g_archive_type set by
// add_read_methods; any other object raises TypeError. The returned reference points into self,
// which the interpreter keeps alive for the call.
const Archive& self_archive(PyObject* self) {
    py::detail::type_caster_generic caster(g_archive_type);
    if (!caster.load(self, false))
        raise(PyExc_TypeError, "a method of quarnel_dat.Archive called on another object");
    return *static_cast<const Archive*>(caster.value);
}

/// The call's arguments in the order of `names`, given by position or keyword.
template <std::size_t N>
std::array<PyObject*, N> method_args(const char* method, const std::array<const char*, N>& names,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // nullptr marks a parameter not yet given.
    std::array<PyObject*, N> out{};
    // Example: read(1, 2) has nargs 2 against N 1 and raises "read() takes 1 arguments (2 given)".
    if (nargs > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu arguments (%zd given)", method, N, nargs);
        throw py::error_already_set();
    }
    // Positional arguments fill the first slots in order.
    std::copy(args, args + nargs, out.begin());
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const auto slot = std::find_if(names.begin(), names.end(), [&](const char* wanted) {
            return PyUnicode_CompareWithASCIIString(name, wanted) == 0;
        });
        if (slot == names.end()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method,
                         name);
            throw py::error_already_set();
        }
        PyObject*& value = out[static_cast<std::size_t>(slot - names.begin())];
        // A slot already filled by position or by an earlier keyword means the argument was given
        // twice.
        if (value != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method,
                         *slot);
            throw py::error_already_set();
        }
        // With vectorcall, keyword values follow the positional ones in args, in kwnames order.
        value = args[nargs + k];
    }
    // There are no defaults: every parameter is required.
    for (std::size_t i = 0; i < N; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method, names[i]);
            throw py::error_already_set();
        }
    }
    return out;
}

/// Runs `body` and hands its result to the interpreter, or its exception as
/// the Python error pybind11 would raise for it.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        // release() hands the new reference to the interpreter without dropping it.
        return body().release().ptr();
    } catch (py::error_already_set& error) {
        // Puts the Python error that error_already_set fetched back as the current error.
        error.restore();
    } catch (const py::builtin_exception& error) {
        // pybind11's builtin exceptions set their matching Python type themselves.
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        // Any other C++ exception becomes a RuntimeError carrying its what() text.
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    // nullptr with an error set tells the interpreter that the call raised.
    return nullptr;
}

PyObject* archive_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto [id] = method_args<1>("read", {"id"}, args, nargs, kwnames);
        // The argument arrives raw from vectorcall, so file_id_value applies the same TypeError
        // and OverflowError rules the caster does.
        return py::object(read(self_archive(self), FileId{file_id_value(id)}));
    });
}

PyObject* archive_read_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&] {
        const auto [id] = method_args<1>("read_raw", {"id"}, args, nargs, kwnames);
        return py::object(read_raw(self_archive(self), FileId{file_id_value(id)}));
    });
}

PyObject* archive_read_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&] {
        const auto [id, buffer] =
            method_args<2>("read_into", {"id", "buffer"}, args, nargs, kwnames);
        // Converted up front, which fixes the order: a bad id is reported before self is checked
        // or the buffer is borrowed.
        const std::uint32_t file_id = file_id_value(id);
        return py::object(
            py::int_(read_into(self_archive(self), FileId{file_id}, py::handle(buffer))));
    });
}

template <class Method>
PyCFunction as_cfunction(Method method) {
    // The interpreter calls it with the signature its flags name.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

// The text before "--\n\n" is the signature help() and inspect show. The array has no null
// sentinel because add_read_methods walks it as a fixed-size array; it is global, so each
// PyMethodDef outlives the descriptors that point to it.
PyMethodDef g_read_methods[] = {
    {"read", as_cfunction(&archive_read), METH_FASTCALL | METH_KEYWORDS,
     "read($self, /, id)\n--\n\n"
     "The bytes of file `id`, expanded when stored compressed, exactly as the\n"
     "archive describes them. NotFoundError when the directory has no such file,\n"
     "DecompressionFailedError when a compressed file does not expand to its\n"
     "declared size, IoError when the archive cannot supply the bytes."},
    {"read_raw", as_cfunction(&archive_read_raw), METH_FASTCALL | METH_KEYWORDS,
     "read_raw($self, /, id)\n--\n\nThe bytes of file `id` as stored."},
    {"read_into", as_cfunction(&archive_read_into), METH_FASTCALL | METH_KEYWORDS,
     "read_into($self, /, id, buffer)\n--\n\n"
     "Reads file `id` (expanded and checked, as read() does) into `buffer`, a\n"
     "writable C-contiguous buffer (bytearray, memoryview, numpy array), from its\n"
     "start; returns the number of bytes written. ValueError, naming the size\n"
     "needed, when it is too small."},
};

// get_type_info finds the record pybind11 made for Archive, so this must run after its py::class_
// exists. PyDescr_NewMethod makes ordinary method descriptors, which bind self on attribute
// access.
void add_read_methods(py::handle archive_class) {
    g_archive_type = py::detail::get_type_info(typeid(Archive));
    auto* type = reinterpret_cast<PyTypeObject*>(archive_class.ptr());
    for (PyMethodDef& method : g_read_methods) {
        auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &method));
        if (!descriptor)
            throw py::error_already_set();
        archive_class.attr(method.ml_name) = descriptor;
    }
}

// ---- the directory view -------------------------------------------------------------------

class Files {
  public:
    // Holds the ArchivePtr rather than the database, so it sees close() and raises ValueError
    // afterwards.
    explicit Files(ArchivePtr archive) : archive_(std::move(archive)) {}
    const ArchivePtr& archive() const noexcept { return archive_; }

  private:
    ArchivePtr archive_;
};

// Turns new_entry's nullptr-with-error into a C++ exception and adopts the new reference.
py::object entry_object(const qd::DatFileEntry& entry, qd::DatKind kind) {
    PyObject* object = new_entry(entry, kind);
    if (object == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::list entries_list(std::span<const qd::DatFileEntry> entries, qd::DatKind kind) {
    // PyList_SET_ITEM steals each new reference into the presized list; slots not yet set are
    // null.
    py::list out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        entry_object(entries[i], kind).release().ptr());
    }
    return out;
}

py::list of_type(const Files& files, std::string_view type_name_text) {
    // The type name is checked first, so an unknown name raises ValueError even on a closed
    // archive.
    const qd::DatFileType wanted = file_type_from_name(type_name_text);
    const auto db = files.archive()->require();
    const qd::DatKind kind = db->dat_kind();
    // Classified id by id: a type need not be one range of ids (Texture has
    // two top bytes; a cell archive's types go by the low half).
    std::vector<qd::DatFileEntry> matching;
    // Scans the whole directory, so the cost grows with the archive, not with the number of
    // matches.
    for (const qd::DatFileEntry& entry : db->files) {
        if (qd::from_id_in_dat(entry.id, kind) == wanted)
            matching.push_back(entry);
    }
    return entries_list(matching, kind);
}

// Walks the library's field table, so the repr lists the same fields in the same order as the
// properties. magic, shown in hex, must be the first row, since every other field is preceded by a
// comma.
std::string header_repr(const qd::DatHeader& h) {
    std::string out = "Header(";
    for (const qd::DatHeaderField& field : qd::kDatHeaderLeadingFields) {
        if (field.member != &qd::DatHeader::magic)
            out += ", ";
        out += field.name;
        out += '=';
        const std::uint32_t value = h.*field.member;
        out += field.member == &qd::DatHeader::magic ? qd::hex_id(value) : std::to_string(value);
    }
    out += ", version_string=";
    // version_string is shown as a Python bytes literal, through repr.
    out += py::repr(to_bytes(h.version_string)).cast<std::string>();
    out += ", version_minor=" + std::to_string(h.version_minor) + ")";
    return out;
}

}  // namespace

void define_module(py::module_& m) {
    m.doc() = "The compiled part of quarnel_dat; import quarnel_dat, which re-exports it.";
    // Classes and functions are named after the module they are made in;
    // they show as quarnel_dat.X, where users find them, in reprs, help and
    // signatures.
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "quarnel_dat";
    m.attr("__version__") = qd::version_string;

    register_errors(m);

    py::class_<Header> header(m, "Header",
                              "The archive's 80-byte header, as read when it was opened.");
    // The header's fields under their names, from the library's table of them.
    for (const qd::DatHeaderField& field : qd::kDatHeaderLeadingFields) {
        const std::string doc = "The header's `" + std::string(field.name) + "`.";
        header.def_property_readonly(
            std::string(field.name).c_str(),
            [member = field.member](const Header& h) { return h.header.*member; }, doc.c_str());
    }
    header.def_property_readonly(
        "version_minor", [](const Header& h) { return h.header.version_minor; },
        "The header's `version_minor`.");
    header
        .def_property_readonly(
            "version_string", [](const Header& h) { return to_bytes(h.header.version_string); },
            "The 16 raw bytes of `version_string`, undecoded.")
        .def("__repr__", [](const Header& h) { return header_repr(h.header); });

    register_entry_types(m);

    py::class_<Files> files(
        m, "Files",
        "The archive's directory: a read-only view of its entries in ascending id order.\n"
        "len(), iteration, files[id] (KeyError when absent: NotFoundError), `id in files`.");
    // Every method of Files requires the archive to be open and raises ValueError after close().
    files.def("__len__", [](const Files& f) { return f.archive()->require()->files.size(); })
        .def("__iter__", [](const Files& f) { return new_files_iterator(f.archive()); })
        .def(
            "__getitem__",
            [](const Files& f, FileId id) {
                const auto db = f.archive()->require();
                // A missing id raises NotFoundError, which is also the KeyError a mapping lookup
                // is expected to raise.
                return entry_object(entry_of(*db, id.value), db->dat_kind());
            },
            py::arg("id"))
        .def(
            "__contains__",
            [](const Files& f, const py::object& id) {
                // Required first, so even a non-int raises ValueError on a closed archive.
                const auto db = f.archive()->require();
                // A non-int, or an int outside 0 to 0xFFFFFFFF, is simply not contained instead of
                // raising as __getitem__ would; bool passes PyLong_Check. Example: -1 in files and
                // 2**40 in files are both False.
                if (!PyLong_Check(id.ptr()))
                    return false;
                int overflow = 0;
                const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
                if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL)
                    return false;
                return db->files.contains(static_cast<std::uint32_t>(value));
            },
            py::arg("id"))
        .def(
            "range",
            [](const Files& f, FileId first, FileId last) {
                const auto db = f.archive()->require();
                // Both ends are included.
                return entries_list(db->files.range(first.value, last.value), db->dat_kind());
            },
            py::arg("first"), py::arg("last"),
            "The entries whose ids lie from `first` to `last`, both included, ascending.")
        .def("of_type", &of_type, py::arg("type"),
             "Every entry whose id classifies as the DatFileType named `type` under the\n"
             "archive's kind, ascending by id. ValueError for an unknown name.")
        .def("__repr__", [](const Files& f) {
            // Checked before require(), so the repr of a closed Files never raises.
            if (f.archive()->closed())
                return std::string("<quarnel_dat.Files of a closed archive>");
            return "<quarnel_dat.Files: " + std::to_string(f.archive()->require()->files.size()) +
                   " entries>";
        });

    // ArchivePtr is the holder: Python owns the Archive through the same shared_ptr that Files and
    // the iterators copy.
    py::class_<Archive, ArchivePtr> archive(
        m, "Archive",
        "An open archive (from quarnel_dat.open). A context manager; close() releases the\n"
        "file. Every operation on a closed archive raises ValueError.");
    archive
        .def_property_readonly(
            "header", [](const Archive& a) { return Header{a.require()->header}; },
            "The archive's header.")
        .def_property_readonly(
            "kind",
            [](const Archive& a) {
                const std::string_view name = qd::variant_name(a.require()->dat_kind());
                return py::str(name.data(), name.size());
            },
            "The archive's kind from its header: \"Portal\", \"Cell\", \"Local\" or "
            "\"Unknown\".")
        .def_property_readonly(
            "files", [](const ArchivePtr& a) { return Files(a); }, "The directory.")
        .def_property_readonly("path", &Archive::path, "The path the archive was opened with.")
        .def_property_readonly("closed", &Archive::closed, "Whether close() was called.")
        .def_property_readonly(
            "skipped", &skipped_nodes,
            "The directory nodes a salvaging open left out (with their subtrees), in the\n"
            "order met: SkippedNode(offset, parent_offset, error). Empty otherwise.")
        .def("close", &Archive::close,
             "Closes the archive. Reads under way in other threads finish first; the file\n"
             "is closed when the last of them is done. Closing twice is allowed.")
        .def("__enter__",
             [](const ArchivePtr& a) {
                 // Raises ValueError when the archive is closed; otherwise returns the same
                 // archive.
                 a->require();
                 return a;
             })
        .def(
            "__exit__",
            [](Archive& a, const py::object&, const py::object&, const py::object&) {
                a.close();
                // Returning False lets any exception from the with block propagate.
                return false;
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            "Closes the archive; exceptions are not suppressed.")
        .def("__repr__", [](const Archive& a) {
            std::string out = "<quarnel_dat.Archive " + py::repr(a.path()).cast<std::string>();
            // A closed archive shows its path and "closed" without touching the database.
            if (a.closed())
                return out + " closed>";
            const auto db = a.require();
            return out + " kind=" + std::string(qd::variant_name(db->dat_kind())) +
                   " files=" + std::to_string(db->files.size()) + ">";
        });
    // Added once the class exists; read, read_raw and read_into then bypass pybind11's dispatcher.
    add_read_methods(archive);
    archive.def("read_many", &read_many, py::arg("ids"),
                "The bytes of every file in ``ids`` (an iterable of ids), as read() gives\n"
                "them, in a list in the same order; the first error raises as read() would.\n"
                "Reads with the GIL released, so threads that each read a share of many\n"
                "small files run side by side, where read() per file would not.");

    py::class_<Skipped> skipped(m, "SkippedNode",
                                "A directory node a salvaging open left out, with its "
                                "subtree.");
    // Plain read-only fields copied from the library's skipped node.
    skipped.def_readonly("offset", &Skipped::offset, "The node's file offset.")
        .def_readonly("parent_offset", &Skipped::parent_offset,
                      "The offset of the node that names it; 0 for the root.")
        .def_readonly("error", &Skipped::error,
                      "Why it was left out: the DatError that reading it would raise.")
        .def("__repr__", [](const Skipped& node) {
            return "SkippedNode(offset=" + std::to_string(node.offset) +
                   ", parent_offset=" + std::to_string(node.parent_offset) +
                   ", error=" + py::repr(node.error).cast<std::string>() + ")";
        });

    py::class_<Mapper> mapper(m, "DualDidMapper",
                              "A decoded dual data-id mapper record; maps are dicts, "
                              "ascending by key.");
    mapper.def_readonly("id", &Mapper::id, "The record's own file id.")
        .def_readonly("client_id_numbering_type", &Mapper::client_id_numbering_type)
        .def_readonly("client_enum_to_id", &Mapper::client_enum_to_id)
        .def_readonly("client_name_numbering_type", &Mapper::client_name_numbering_type)
        .def_readonly("client_enum_to_name", &Mapper::client_enum_to_name)
        .def_readonly("server_id_numbering_type", &Mapper::server_id_numbering_type)
        .def_readonly("server_enum_to_id", &Mapper::server_enum_to_id)
        .def_readonly("server_name_numbering_type", &Mapper::server_name_numbering_type)
        .def_readonly("server_enum_to_name", &Mapper::server_enum_to_name)
        .def_readonly("consumed", &Mapper::consumed,
                      "Bytes the record took; bytes after it are not read.")
        .def("__repr__", [](const Mapper& r) {
            // Example: a map of 1 item shows "<1 entry>", a map of 3 shows "<3 entries>".
            const auto count = [](const py::dict& map) {
                return "<" + std::to_string(map.size()) +
                       (map.size() == 1 ? " entry>" : " entries>");
            };
            return "DualDidMapper(id=" + qd::hex_id(r.id) +
                   ", client_enum_to_id=" + count(r.client_enum_to_id) +
                   ", client_enum_to_name=" + count(r.client_enum_to_name) +
                   ", server_enum_to_id=" + count(r.server_enum_to_id) +
                   ", server_enum_to_name=" + count(r.server_enum_to_name) + ")";
        });

    // kw_only makes salvage keyword-only.
    m.def("open", &open_archive, py::arg("path"), py::kw_only(), py::arg("salvage") = false,
          "Opens the archive at `path` (str, bytes or os.PathLike) and reads its header and\n"
          "whole directory. PathError when the file cannot be opened, another DatError\n"
          "when it is not a readable archive. With `salvage`, directory nodes that cannot\n"
          "be read are left out (listed in Archive.skipped) instead of failing the open.");
    m.def(
        "decompress",
        [](const py::object& data) {
            // Borrowed read-only, so bytes, bytearray and memoryviews all work, and the memory
            // stays in place through the release below.
            BorrowedBuffer input(data, false, "decompress() argument 'data'");
            std::vector<std::uint8_t> out;
            {
                py::gil_scoped_release release;
                out = qd::utils::decompress_lrs(input.bytes());
            }
            return to_bytes(out);
        },
        py::arg("data"),
        "Expands a compressed payload (a little-endian output size, then the token\n"
        "stream). Never fails: damaged input gives a shorter result.");
    m.def(
        "file_type",
        [](FileId id, const std::optional<std::string>& kind) {
            // An unknown kind raises ValueError from kind_from_name before anything is classified;
            // without a kind, from_id goes by the id alone.
            return type_name(kind ? qd::from_id_in_dat(id.value, kind_from_name(*kind))
                                  : qd::from_id(id.value));
        },
        py::arg("id"), py::arg("kind") = py::none(),
        "The DatFileType name of `id`: in an archive of `kind` (\"Portal\", \"Cell\",\n"
        "\"Local\", \"Unknown\") when given, else the best guess from the id alone.");
    m.def(
        "decode_dual_did_mapper",
        [](const py::object& data) {
            BorrowedBuffer input(data, false, "decode_dual_did_mapper() argument 'data'");
            std::size_t consumed = 0;
            qd::Result<qd::DualDidMapper, qd::ReaderError> record = [&] {
                py::gil_scoped_release release;
                // The cursor reads the borrowed memory, which stays valid as long as input lives.
                qd::Cursor cursor(std::span<const std::uint8_t>(input.bytes()));
                auto decoded = qd::DualDidMapper::read_le(cursor);
                // The position is recorded whether or not decoding succeeded, but it is only used
                // on success.
                consumed = cursor.position();
                return decoded;
            }();
            if (!record)
                raise_dat_error(qd::DatError(std::move(record).error()));
            return to_mapper(*record, consumed);
        },
        py::arg("data"),
        "Decodes a dual data-id mapper record from the start of `data`. A record cut\n"
        "short raises BinReadError (\"Binary read error: failed to fill whole buffer\").");
    // Set last, after every class and function has taken quarnel_dat as its module.
    m.attr("__name__") = own_name;
}

}  // namespace quarnel_py

// This name must match the extension file that Python imports as _quarnel_dat.
PYBIND11_MODULE(_quarnel_dat, m) {
    quarnel_py::define_module(m);
}
