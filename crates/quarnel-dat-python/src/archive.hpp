#pragma once

// The state behind a Python Archive: the open database, shared with every
// call under way, and the path it was opened with.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include <quarnel_dat/database.hpp>

namespace quarnel_py {

class Archive {
  public:
    Archive(std::shared_ptr<const quarnel_dat::DatDatabase> db, pybind11::object path)
        : db_(std::move(db)), path_(std::move(path)) {}

    /// The open database, held for the length of one call (a close meanwhile
    /// leaves it open until the call is done); ValueError once closed.
    std::shared_ptr<const quarnel_dat::DatDatabase> require() const {
        if (!db_) {
            PyErr_SetString(PyExc_ValueError, kClosed);
            throw pybind11::error_already_set();
        }
        return db_;
    }
    /// The open database or nullptr, for code that holds the GIL throughout.
    const quarnel_dat::DatDatabase* get() const noexcept { return db_.get(); }

    void close() noexcept { db_.reset(); }
    bool closed() const noexcept { return db_ == nullptr; }
    const pybind11::object& path() const noexcept { return path_; }

    static constexpr const char* kClosed = "I/O operation on closed archive";

  private:
    std::shared_ptr<const quarnel_dat::DatDatabase> db_;
    pybind11::object path_;
};

using ArchivePtr = std::shared_ptr<Archive>;

}  // namespace quarnel_py
