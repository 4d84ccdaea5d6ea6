// Fuzzes the streaming decoder: the payload handed over in pieces of
// fuzzer-chosen sizes must expand to exactly what the plain decoder gives for
// it whole, done() must never turn back, and nothing may come out after it.
//
// Input: one byte k, then k % 16 bytes of piece sizes (each byte b a piece of
// b + 1 bytes, taken in turn, the last over and over), then the payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/testkit/compressor.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> sizes(data + 1, count);
    const std::span<const std::uint8_t> payload(data + 1 + count, size - 1 - count);

    quarnel_dat::utils::LrsDecoder decoder;
    std::vector<std::uint8_t> out;
    const auto drain = [&] {
        const bool was_done = decoder.done();
        for (auto piece = decoder.next(); !piece.empty(); piece = decoder.next()) {
            if (was_done)
                std::abort();
            out.insert(out.end(), piece.begin(), piece.end());
        }
        if (decoder.produced() != out.size() || (was_done && !decoder.done()))
            std::abort();
    };
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < payload.size(); ++i) {
        const std::size_t piece =
            sizes.empty() ? payload.size() : std::size_t{sizes[std::min(i, count - 1)]} + 1;
        const std::size_t take = std::min(piece, payload.size() - fed);
        decoder.feed(payload.subspan(fed, take));
        fed += take;
        drain();
        if (decoder.declared_size().has_value() != (fed >= 4))
            std::abort();
    }
    decoder.finish();
    drain();
    if (!decoder.done())
        std::abort();
    if (out != quarnel_dat::testkit::reference_decompress_lrs(payload))
        std::abort();
    return 0;
}
