// What a C++ program does to read every file of an archive: open it, then
// read every entry in directory order, the way Archive.read() does (checked
// reads), into a new vector each or into one reused vector; and on an
// archive held open, on one thread or shared out to several. bench_read.py
// times them beside the same loops written in Python against quarnel_dat.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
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

/// An archive kept open between calls, for passes that leave the open out.
std::unique_ptr<quarnel_dat::DatDatabase> held;

void hold(const std::filesystem::path& path) {
    auto db = quarnel_dat::DatDatabase::open(path);
    if (!db)
        throw std::runtime_error(db.error().message());
    held = std::make_unique<quarnel_dat::DatDatabase>(std::move(db).value());
}

/// Reads every file of the held archive on `threads` threads, thread k
/// taking every k-th entry, each into its own reused vector; returns the
/// bytes read.
std::uint64_t read_held(unsigned threads) {
    if (!held)
        throw std::runtime_error("no archive held");
    py::gil_scoped_release release;
    const quarnel_dat::DatDatabase& db = *held;
    std::vector<std::uint64_t> bytes(threads);
    const auto work = [&](unsigned k) {
        std::vector<std::uint8_t> buffer;
        for (std::size_t i = k; i < db.files.size(); i += threads) {
            if (db.get_file_checked_into(db.files.begin()[i].id, buffer))
                bytes[k] += buffer.size();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned k = 1; k < threads; ++k)
        workers.emplace_back(work, k);
    work(0);
    for (std::thread& worker : workers)
        worker.join();
    return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0});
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
        py::arg("path"), "get_file_checked for every file, a new vector each: (bytes, files).");
    m.def(
        "get_file_into_loop",
        [](const std::filesystem::path& path) {
            std::vector<std::uint8_t> buffer;
            return read_all(path, [&](const quarnel_dat::DatDatabase& db, std::uint32_t id) {
                auto read = db.get_file_checked_into(id, buffer);
                return read ? std::optional<std::size_t>(buffer.size()) : std::nullopt;
            });
        },
        py::arg("path"), "get_file_checked_into one reused vector for every file: (bytes, files).");
    m.def("hold", &hold, py::arg("path"), "Opens the archive and keeps it open.");
    m.def("read_held", &read_held, py::arg("threads"),
          "Every file of the held archive, shared out to `threads` threads: bytes.");
}
