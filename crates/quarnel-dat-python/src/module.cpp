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
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/database.hpp>
#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/file_type/file_type.hpp>
#include <quarnel_dat/version.hpp>

#include "errors.hpp"

namespace py = pybind11;
namespace qd = quarnel_dat;

namespace quarnel_py {

/// A file id argument: any int from 0 to 0xFFFFFFFF (an out-of-range value
/// is an OverflowError, not a mismatched signature).
struct FileId {
    std::uint32_t value = 0;
};

}  // namespace quarnel_py

namespace pybind11::detail {

template <>
struct type_caster<quarnel_py::FileId> {
    PYBIND11_TYPE_CASTER(quarnel_py::FileId, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        if (!PyIndex_Check(source.ptr()))
            return false;
        auto number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!number)
            throw error_already_set();
        int overflow = 0;
        const long long id = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (id == -1 && PyErr_Occurred())
            throw error_already_set();
        if (overflow != 0 || id < 0 || id > 0xFFFFFFFFLL) {
            PyErr_Format(PyExc_OverflowError, "file id %R is outside 0 to 0xFFFFFFFF",
                         number.ptr());
            throw error_already_set();
        }
        value.value = static_cast<std::uint32_t>(id);
        return true;
    }

    static handle cast(quarnel_py::FileId id, return_value_policy, handle) {
        return PyLong_FromUnsignedLong(id.value);
    }
};

}  // namespace pybind11::detail

namespace quarnel_py {

namespace {

std::string hex_id(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, id);
    return text;
}

py::bytes to_bytes(std::span<const std::uint8_t> data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string names_list(auto&& names) {
    std::string out;
    for (const std::string_view name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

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
        const int flags = writable ? (PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) : PyBUF_C_CONTIGUOUS;
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
            // A TypeError as the standard library gives for readinto(), with
            // the exporter's own reason as its cause.
            const std::string message =
                std::string(what) + " must be a " + (writable ? "writable" : "readable") +
                ", C-contiguous bytes-like object, not " + Py_TYPE(object.ptr())->tp_name;
            py::raise_from(PyExc_TypeError, message.c_str());
            throw py::error_already_set();
        }
    }
    ~BorrowedBuffer() { PyBuffer_Release(&view_); }
    BorrowedBuffer(const BorrowedBuffer&) = delete;
    BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

    std::span<std::uint8_t> bytes() const noexcept {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

  private:
    Py_buffer view_{};
};

// ---- values -------------------------------------------------------------------------------

struct Entry {
    qd::DatFileEntry entry;
    qd::DatKind kind;

    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Header {
    qd::DatHeader header;
};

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
    std::size_t consumed = 0;
};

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

class Archive {
  public:
    Archive(std::shared_ptr<const qd::DatDatabase> db, py::object path)
        : db_(std::move(db)), path_(std::move(path)) {}

    /// The open database, for one call; ValueError once closed.
    std::shared_ptr<const qd::DatDatabase> require() const {
        if (!db_)
            raise(PyExc_ValueError, "I/O operation on closed archive");
        return db_;
    }
    void close() noexcept { db_.reset(); }
    bool closed() const noexcept { return db_ == nullptr; }
    const py::object& path() const noexcept { return path_; }

  private:
    std::shared_ptr<const qd::DatDatabase> db_;
    py::object path_;
};

using ArchivePtr = std::shared_ptr<Archive>;

struct Skipped {
    std::uint32_t offset;
    std::uint32_t parent_offset;
    py::object error;
};

ArchivePtr open_archive(const py::object& path, bool salvage) {
    py::object given = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!given)
        throw py::error_already_set();
    const auto fs_path = given.cast<std::filesystem::path>();
    qd::Result<qd::DatDatabase> opened = [&] {
        py::gil_scoped_release release;
        return qd::DatDatabase::open(fs_path, qd::OpenOptions{.salvage = salvage});
    }();
    if (!opened)
        raise_dat_error(opened.error());
    return std::make_shared<Archive>(
        std::make_shared<const qd::DatDatabase>(std::move(opened).value()), given);
}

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

std::vector<std::uint8_t>& thread_buffer() {
    thread_local std::vector<std::uint8_t> buffer;
    return buffer;
}

void trim(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() > kKeptBuffer)
        std::vector<std::uint8_t>().swap(buffer);
}

/// `read(db, buffer)` with the GIL released, then the buffer as bytes.
template <class Read>
py::bytes read_bytes(const Archive& archive, Read&& read) {
    const auto db = archive.require();
    std::vector<std::uint8_t>& buffer = thread_buffer();
    qd::Result<void> result = [&] {
        py::gil_scoped_release release;
        return read(*db, buffer);
    }();
    if (!result) {
        trim(buffer);
        raise_dat_error(result.error());
    }
    // One call that allocates and copies: no Python code runs in between
    // that could read on this thread and refill the buffer.
    py::bytes out = to_bytes(buffer);
    trim(buffer);
    return out;
}

py::bytes read(const Archive& archive, FileId id) {
    return read_bytes(archive, [&](const qd::DatDatabase& db, std::vector<std::uint8_t>& out) {
        return db.get_file_checked_into(id.value, out);
    });
}

const qd::DatFileEntry& entry_of(const qd::DatDatabase& db, std::uint32_t id) {
    const qd::DatFileEntry* entry = db.files.find(id);
    if (entry == nullptr)
        raise_dat_error(qd::DatError(qd::DatError::NotFound{id}));
    return *entry;
}

py::bytes read_raw(const Archive& archive, FileId id) {
    const qd::DatFileEntry entry = entry_of(*archive.require(), id.value);
    return read_bytes(archive, [&](const qd::DatDatabase& db, std::vector<std::uint8_t>& out) {
        return db.read_file_data_into(entry.offset, entry.size, out);
    });
}

std::size_t read_into(const Archive& archive, FileId id, py::handle target) {
    BorrowedBuffer buffer(target, true, "read_into() argument 'buffer'");
    const auto db = archive.require();
    const std::span<std::uint8_t> out = buffer.bytes();
    std::vector<std::uint8_t>& data = thread_buffer();
    bool fits = false;
    qd::Result<void> result = [&] {
        py::gil_scoped_release release;
        auto read = db->get_file_checked_into(id.value, data);
        fits = read && data.size() <= out.size();
        if (fits && !data.empty())
            std::memcpy(out.data(), data.data(), data.size());
        return read;
    }();
    const std::size_t length = data.size();
    trim(data);
    if (!result)
        raise_dat_error(result.error());
    if (!fits) {
        raise(PyExc_ValueError, "read_into(): file " + hex_id(id.value) + " needs a buffer of " +
                                    std::to_string(length) + " bytes; this one holds " +
                                    std::to_string(out.size()));
    }
    return length;
}

// ---- the directory view -------------------------------------------------------------------

class Files {
  public:
    explicit Files(ArchivePtr archive) : archive_(std::move(archive)) {}
    const ArchivePtr& archive() const noexcept { return archive_; }

  private:
    ArchivePtr archive_;
};

class FilesIterator {
  public:
    explicit FilesIterator(ArchivePtr archive) : archive_(std::move(archive)) {}

    Entry next() {
        const auto db = archive_->require();
        if (index_ >= db->files.size())
            throw py::stop_iteration();
        return Entry{db->files.begin()[index_++], db->dat_kind()};
    }

  private:
    ArchivePtr archive_;
    std::size_t index_ = 0;
};

py::list entries_list(std::span<const qd::DatFileEntry> entries, qd::DatKind kind) {
    py::list out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::cast(Entry{entries[i], kind}).release().ptr());
    return out;
}

py::list of_type(const Files& files, std::string_view type_name_text) {
    const qd::DatFileType wanted = file_type_from_name(type_name_text);
    const auto db = files.archive()->require();
    const qd::DatKind kind = db->dat_kind();
    // Classified id by id: a type need not be one range of ids (Texture has
    // two top bytes; a cell archive's types go by the low half).
    std::vector<qd::DatFileEntry> matching;
    for (const qd::DatFileEntry& entry : db->files) {
        if (qd::from_id_in_dat(entry.id, kind) == wanted)
            matching.push_back(entry);
    }
    return entries_list(matching, kind);
}

std::string header_repr(const qd::DatHeader& h) {
    std::string out = "Header(magic=" + hex_id(h.magic);
    const std::pair<const char*, std::uint32_t> fields[] = {{"block_size", h.block_size},
                                                            {"file_size", h.file_size},
                                                            {"dataset", h.dataset},
                                                            {"subset", h.subset},
                                                            {"free_head", h.free_head},
                                                            {"free_tail", h.free_tail},
                                                            {"free_count", h.free_count},
                                                            {"root_offset", h.root_offset},
                                                            {"new_lru", h.new_lru},
                                                            {"old_lru", h.old_lru},
                                                            {"use_lru", h.use_lru},
                                                            {"master_map_id", h.master_map_id},
                                                            {"engine_version", h.engine_version},
                                                            {"game_version", h.game_version}};
    for (const auto& [name, value] : fields)
        out += std::string(", ") + name + "=" + std::to_string(value);
    out += ", version_string=";
    out += py::repr(to_bytes(h.version_string)).cast<std::string>();
    out += ", version_minor=" + std::to_string(h.version_minor) + ")";
    return out;
}

std::string entry_repr(const Entry& e) {
    const std::string_view type = qd::variant_name(qd::from_id_in_dat(e.entry.id, e.kind));
    return "Entry(id=" + hex_id(e.entry.id) + ", type='" + std::string(type) +
           "', size=" + std::to_string(e.entry.size) +
           ", compressed=" + (e.entry.is_compressed() ? "True" : "False") +
           ", offset=" + std::to_string(e.entry.offset) +
           ", timestamp=" + std::to_string(e.entry.timestamp) +
           ", version=" + std::to_string(e.entry.version) +
           ", bit_flags=" + std::to_string(e.entry.bit_flags) + ")";
}

// Classes and functions show as quarnel_dat.X, where users find them.
void public_name(py::handle object) {
    object.attr("__module__") = "quarnel_dat";
}

}  // namespace

void define_module(py::module_& m) {
    m.doc() = "The compiled part of quarnel_dat; import quarnel_dat, which re-exports it.";
    m.attr("__version__") = qd::version_string;

    register_errors(m);

    py::class_<Header> header(m, "Header",
                              "The archive's 80-byte header, as read when it was opened.");
#define QUARNEL_PY_HEADER_FIELD(name) \
    header.def_property_readonly(     \
        #name, [](const Header& h) { return h.header.name; }, "The header's `" #name "`.")
    QUARNEL_PY_HEADER_FIELD(magic);
    QUARNEL_PY_HEADER_FIELD(block_size);
    QUARNEL_PY_HEADER_FIELD(file_size);
    QUARNEL_PY_HEADER_FIELD(dataset);
    QUARNEL_PY_HEADER_FIELD(subset);
    QUARNEL_PY_HEADER_FIELD(free_head);
    QUARNEL_PY_HEADER_FIELD(free_tail);
    QUARNEL_PY_HEADER_FIELD(free_count);
    QUARNEL_PY_HEADER_FIELD(root_offset);
    QUARNEL_PY_HEADER_FIELD(new_lru);
    QUARNEL_PY_HEADER_FIELD(old_lru);
    QUARNEL_PY_HEADER_FIELD(use_lru);
    QUARNEL_PY_HEADER_FIELD(master_map_id);
    QUARNEL_PY_HEADER_FIELD(engine_version);
    QUARNEL_PY_HEADER_FIELD(game_version);
    QUARNEL_PY_HEADER_FIELD(version_minor);
#undef QUARNEL_PY_HEADER_FIELD
    header
        .def_property_readonly(
            "version_string", [](const Header& h) { return to_bytes(h.header.version_string); },
            "The 16 raw bytes of `version_string`, undecoded.")
        .def("__repr__", [](const Header& h) { return header_repr(h.header); });
    public_name(header);

    py::class_<Entry> entry(m, "Entry", "One directory entry. Entries compare and hash by value.");
    entry
        .def_property_readonly(
            "id", [](const Entry& e) { return e.entry.id; }, "The file's id.")
        .def_property_readonly(
            "type",
            [](const Entry& e) { return type_name(qd::from_id_in_dat(e.entry.id, e.kind)); },
            "The file's type: the DatFileType name its id classifies as under the "
            "archive's kind (\"Texture\", \"DualDataIDMapper\", ...).")
        .def_property_readonly(
            "size", [](const Entry& e) { return e.entry.size; },
            "Bytes stored (for a compressed file, the compressed length).")
        .def_property_readonly(
            "compressed", [](const Entry& e) { return e.entry.is_compressed(); },
            "Whether the file is stored compressed (bit 0 of `bit_flags`).")
        .def_property_readonly(
            "offset", [](const Entry& e) { return e.entry.offset; },
            "File offset of the first block of the file's chain.")
        .def_property_readonly(
            "timestamp", [](const Entry& e) { return e.entry.timestamp; }, "As stored.")
        .def_property_readonly(
            "version", [](const Entry& e) { return e.entry.version; }, "As stored.")
        .def_property_readonly(
            "bit_flags", [](const Entry& e) { return e.entry.bit_flags; }, "As stored.")
        .def(
            "__eq__",
            [](const Entry& a, py::object b) -> py::object {
                if (!py::isinstance<Entry>(b))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(a == b.cast<const Entry&>());
            },
            py::is_operator())
        .def("__hash__",
             [](const Entry& e) {
                 const qd::DatFileEntry& f = e.entry;
                 return py::hash(py::make_tuple(f.id, f.bit_flags, f.offset, f.size, f.timestamp,
                                                f.version, static_cast<int>(e.kind)));
             })
        .def("__repr__", &entry_repr);
    public_name(entry);

    py::class_<FilesIterator> iterator(m, "_FilesIterator");
    iterator.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FilesIterator::next);
    public_name(iterator);

    py::class_<Files> files(
        m, "Files",
        "The archive's directory: a read-only view of its entries in ascending id order.\n"
        "len(), iteration, files[id] (KeyError when absent: NotFoundError), `id in files`.");
    files.def("__len__", [](const Files& f) { return f.archive()->require()->files.size(); })
        .def("__iter__", [](const Files& f) { return FilesIterator(f.archive()); })
        .def(
            "__getitem__",
            [](const Files& f, FileId id) {
                const auto db = f.archive()->require();
                return Entry{entry_of(*db, id.value), db->dat_kind()};
            },
            py::arg("id"))
        .def(
            "__contains__",
            [](const Files& f, py::handle id) {
                const auto db = f.archive()->require();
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
                return entries_list(db->files.range(first.value, last.value), db->dat_kind());
            },
            py::arg("first"), py::arg("last"),
            "The entries whose ids lie from `first` to `last`, both included, ascending.")
        .def("of_type", &of_type, py::arg("type"),
             "Every entry whose id classifies as the DatFileType named `type` under the\n"
             "archive's kind, ascending by id. ValueError for an unknown name.")
        .def("__repr__", [](const Files& f) {
            if (f.archive()->closed())
                return std::string("<quarnel_dat.Files of a closed archive>");
            return "<quarnel_dat.Files: " + std::to_string(f.archive()->require()->files.size()) +
                   " entries>";
        });
    public_name(files);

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
        .def("read", &read, py::arg("id"),
             "The bytes of file `id`, expanded when stored compressed, exactly as the\n"
             "archive describes them. NotFoundError when the directory has no such file,\n"
             "DecompressionFailedError when a compressed file does not expand to its\n"
             "declared size, IoError when the archive cannot supply the bytes.")
        .def("read_raw", &read_raw, py::arg("id"), "The bytes of file `id` as stored.")
        .def("read_into", &read_into, py::arg("id"), py::arg("buffer"),
             "Reads file `id` (expanded, as read() does) into `buffer`, a writable C-contiguous "
             "buffer\n"
             "(bytearray, memoryview, numpy array), from its start; returns the number of\n"
             "bytes written. ValueError, naming the size needed, when it is too small.")
        .def("close", &Archive::close,
             "Closes the archive. Reads under way in other threads finish first; the file\n"
             "is closed when the last of them is done. Closing twice is allowed.")
        .def("__enter__",
             [](const ArchivePtr& a) {
                 a->require();
                 return a;
             })
        .def("__exit__",
             [](Archive& a, py::handle, py::handle, py::handle) {
                 a.close();
                 return false;
             })
        .def("__repr__", [](const Archive& a) {
            std::string out = "<quarnel_dat.Archive " + py::repr(a.path()).cast<std::string>();
            if (a.closed())
                return out + " closed>";
            const auto db = a.require();
            return out + " kind=" + std::string(qd::variant_name(db->dat_kind())) +
                   " files=" + std::to_string(db->files.size()) + ">";
        });
    public_name(archive);

    py::class_<Skipped> skipped(m, "SkippedNode",
                                "A directory node a salvaging open left out, with its "
                                "subtree.");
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
    public_name(skipped);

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
            return "DualDidMapper(id=" + hex_id(r.id) + ", client_enum_to_id=<" +
                   std::to_string(r.client_enum_to_id.size()) + ">, client_enum_to_name=<" +
                   std::to_string(r.client_enum_to_name.size()) + ">, server_enum_to_id=<" +
                   std::to_string(r.server_enum_to_id.size()) + ">, server_enum_to_name=<" +
                   std::to_string(r.server_enum_to_name.size()) + ">)";
        });
    public_name(mapper);

    m.def("open", &open_archive, py::arg("path"), py::kw_only(), py::arg("salvage") = false,
          "Opens the archive at `path` (str, bytes or os.PathLike) and reads its header and\n"
          "whole directory. PathError when the file cannot be opened, another DatError\n"
          "when it is not a readable archive. With `salvage`, directory nodes that cannot\n"
          "be read are left out (listed in Archive.skipped) instead of failing the open.");
    m.def(
        "decompress",
        [](py::handle data) {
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
            return type_name(kind ? qd::from_id_in_dat(id.value, kind_from_name(*kind))
                                  : qd::from_id(id.value));
        },
        py::arg("id"), py::arg("kind") = py::none(),
        "The DatFileType name of `id`: in an archive of `kind` (\"Portal\", \"Cell\",\n"
        "\"Local\", \"Unknown\") when given, else the best guess from the id alone.");
    m.def(
        "decode_dual_did_mapper",
        [](py::handle data) {
            BorrowedBuffer input(data, false, "decode_dual_did_mapper() argument 'data'");
            std::size_t consumed = 0;
            qd::Result<qd::DualDidMapper, qd::ReaderError> record = [&] {
                py::gil_scoped_release release;
                qd::Cursor cursor(std::span<const std::uint8_t>(input.bytes()));
                auto decoded = qd::DualDidMapper::read_le(cursor);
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
    for (const char* name : {"open", "decompress", "file_type", "decode_dual_did_mapper"})
        public_name(m.attr(name));
}

}  // namespace quarnel_py

PYBIND11_MODULE(_quarnel_dat, m) {
    quarnel_py::define_module(m);
}
