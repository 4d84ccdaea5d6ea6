// What a C++ program does to read every file of an archive: open it, then
// read every entry in directory order, the way Archive.read() does (checked
// reads), into a new vector each or into one reused vector. bench_read.py
// times them beside the same loop written in Python against quarnel_dat.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quarnel_dat/database.hpp>

namespace py = pybind11;

namespace {

/// Opens the archive and reads every file with `read(db, id)`; returns the
/// bytes and files read.
template <class Read>
std::pair<std::uint64_t, std::uint64_t> read_all(const std::filesystem::path& path, Read&& read) {
    py::gil_scoped_release release;
    auto db = quarnel_dat::DatDatabase::open(path);
    if (!db)
        throw std::runtime_error(db.error().message());
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    for (const quarnel_dat::DatFileEntry& entry : db->files) {
        if (const auto size = read(*db, entry.id)) {
            bytes += *size;
            ++files;
        }
    }
    return {bytes, files};
}

}  // namespace

PYBIND11_MODULE(_quarnel_dat_bench, m) {
    m.doc() = "The C++ baselines of bench_read.py.";
    m.def(
        "get_file_loop",
        [](const std::filesystem::path& path) {
            return read_all(path, [](const quarnel_dat::DatDatabase& db, std::uint32_t id) {
                auto content = db.get_file_checked(id);
                return content ? std::optional<std::size_t>(content->size()) : std::nullopt;
            });
        },
        py::arg("path"),
        "get_file_checked for every file, a new vector each: (bytes, files).");
    m.def(
        "get_file_into_loop",
        [](const std::filesystem::path& path) {
            std::vector<std::uint8_t> buffer;
            return read_all(path, [&](const quarnel_dat::DatDatabase& db, std::uint32_t id) {
                auto read = db.get_file_checked_into(id, buffer);
                return read ? std::optional<std::size_t>(buffer.size()) : std::nullopt;
            });
        },
        py::arg("path"),
        "get_file_checked_into one reused vector for every file: (bytes, files).");
}
