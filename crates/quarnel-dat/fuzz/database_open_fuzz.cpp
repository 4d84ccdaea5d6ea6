// Fuzzes opening an archive: the input is the archive file itself, so the
// header at 320, the directory nodes and every block chain are under the
// fuzzer's control. The archive is opened and every entry read with
// get_file; the outcome (errors by kind, the header, the directory, every
// file's bytes) must be what the plain algorithms read from the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarnel_fuzz::ScratchFile scratch;
    quarnel_fuzz::check_archive(scratch, std::span<const std::uint8_t>(data, size));
    return 0;
}
