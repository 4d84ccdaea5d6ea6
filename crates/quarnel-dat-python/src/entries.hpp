#pragma once

// Directory entries and the iterator over an archive's directory as types
// written against the C API: a loop over a whole directory creates one of
// each per file, and pybind11's generic instances and call dispatch cost
// several times what the entry itself does.

#include <pybind11/pybind11.h>

#include <quarnel_dat/file_type/file_type.hpp>
#include <quarnel_dat/records.hpp>

#include "archive.hpp"

namespace quarnel_py {

/// Creates quarnel_dat.Entry and the directory iterator's type; adds Entry to
/// `module`.
void register_entry_types(pybind11::module_& module);

/// A new Entry: `entry` as found in an archive of `kind` (which its `type`
/// depends on). nullptr with a Python error set on failure.
PyObject* new_entry(const quarnel_dat::DatFileEntry& entry, quarnel_dat::DatKind kind) noexcept;

/// An iterator over the directory of `archive`, ascending by id; it raises
/// ValueError once the archive is closed.
pybind11::object new_files_iterator(ArchivePtr archive);

}  // namespace quarnel_py
