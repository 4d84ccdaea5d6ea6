// Fuzzes the expansion of compressed payloads: on every input the fast
// decoder must give exactly what the plain one-byte-at-a-time decoder gives,
// and never more than the declared output size; so must the form that writes
// into a caller's vector, which here keeps what earlier inputs left in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/utils.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto fast = quarnel_dat::utils::decompress_lrs(input);
    const auto plain = quarnel_dat::testkit::reference_decompress_lrs(input);
    if (fast != plain)
        std::abort();
    static std::vector<std::uint8_t> reused;
    quarnel_dat::utils::decompress_lrs_into(input, reused);
    if (reused != plain)
        std::abort();
    if (size >= 4) {
        const std::uint32_t declared = static_cast<std::uint32_t>(data[0]) |
                                       (static_cast<std::uint32_t>(data[1]) << 8) |
                                       (static_cast<std::uint32_t>(data[2]) << 16) |
                                       (static_cast<std::uint32_t>(data[3]) << 24);
        if (fast.size() > declared)
            std::abort();
    }
    return 0;
}
