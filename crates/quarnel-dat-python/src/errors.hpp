#pragma once

// The library's errors as Python exceptions: quarnel_dat.DatError and one
// subclass per DatError variant, each raised with the library's message as
// its text.

#include <pybind11/pybind11.h>

#include <string_view>

#include <quarnel_dat/error.hpp>

namespace quarnel_py {

/// Creates DatError and its subclasses and adds them to `module`.
void register_errors(pybind11::module_& module);

/// The variant name of `kind` ("NotFound").
std::string_view variant_name(quarnel_dat::DatError::Kind kind) noexcept;

/// The Python exception for `error`, not raised: the subclass of its
/// variant, the library's message as its text, the variant name as `kind`
/// and the payload as attributes (`file_id`, `path`, `errno`). Needs the GIL.
pybind11::object make_dat_error(const quarnel_dat::DatError& error);

/// Raises `make_dat_error(error)`. Needs the GIL.
[[noreturn]] void raise_dat_error(const quarnel_dat::DatError& error);

/// A Python str from UTF-8 bytes that may hold invalid sequences (replaced
/// by U+FFFD): library texts must never turn into a decoding error.
pybind11::str lossy_str(std::string_view utf8);

}  // namespace quarnel_py
