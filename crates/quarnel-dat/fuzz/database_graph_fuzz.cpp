// Fuzzes the directory walk on directories drawn as graphs by the testkit
// (see archive_recipe.hpp): trees, children shared by several parents,
// cycles, long chains of nodes, and nodes naming the same children over and
// over, a few mutated bytes apart. The walk must visit nodes in the order of
// the plain recursive walk and end the same way: the same directory, or the
// same error (an over-full node, a chain past the end of the file, or a node
// named a second time), and every entry must read as the plain reader reads it.

#include <cstddef>
#include <cstdint>
#include <span>

#include <quarnel_dat/testkit/archive_recipe.hpp>

#include "archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarnel_fuzz::ScratchFile scratch;
    const auto image =
        quarnel_dat::testkit::build_directory_graph(std::span<const std::uint8_t>(data, size));
    quarnel_fuzz::check_archive(scratch, image);
    return 0;
}
