// What a C++ program does to read every file of an archive: open it, then
// get_file for every entry in directory order. bench_read.py times it beside
// the same loop written in Python against quarnel_dat.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <quarnel_dat/database.hpp>

namespace py = pybind11;

namespace {

/// Bytes and files read.
std::pair<std::uint64_t, std::uint64_t> read_all(const std::filesystem::path& path) {
    py::gil_scoped_release release;
    auto db = quarnel_dat::DatDatabase::open(path);
    if (!db)
        throw std::runtime_error(db.error().message());
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    for (const quarnel_dat::DatFileEntry& entry : db->files) {
        auto content = db->get_file(entry.id);
        if (content) {
            bytes += content->size();
            ++files;
        }
    }
    return {bytes, files};
}

}  // namespace

PYBIND11_MODULE(_quarnel_dat_bench, m) {
    m.doc() = "The C++ baseline of bench_read.py.";
    m.def("read_all", &read_all, py::arg("path"),
          "Opens the archive and reads every file with get_file; returns (bytes, files).");
}
