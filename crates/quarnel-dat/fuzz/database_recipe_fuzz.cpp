// Fuzzes opening an archive laid out by the testkit from a recipe (see
// archive_recipe.hpp): any block size from 8 to 2048, files stored plainly or
// compressed in sequential, reversed, shuffled or gapped chains with
// over-long last blocks and dangling last links, a directory of any fan-out,
// then raw patches over the image. The mutations stay structured, so the
// fuzzer reaches deep into well-formed archives and their near misses. The
// library must agree with the plain algorithms, and an unpatched archive
// must open with every file reading back exactly as given.

#include <cstddef>
#include <cstdint>
#include <span>

#include <quarnel_dat/testkit/archive_recipe.hpp>

#include "archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarnel_fuzz::ScratchFile scratch;
    const auto archive =
        quarnel_dat::testkit::build_recipe(std::span<const std::uint8_t>(data, size));
    quarnel_fuzz::check_archive(scratch, archive.image,
                                archive.patched ? nullptr : &archive.contents);
    return 0;
}
