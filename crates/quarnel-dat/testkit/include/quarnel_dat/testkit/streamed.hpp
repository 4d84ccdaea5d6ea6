#pragma once

// A file read whole through the library's stream, for comparing with the
// other reads.

#include <cstdint>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>

namespace quarnel_dat::testkit {

struct Streamed {
    /// The pieces put together, or the error the stream ended with.
    Result<std::vector<std::uint8_t>> bytes;
    /// Empty, or what the stream did wrong besides: an empty piece before
    /// the end, anything after it, or a size that is not what it handed out.
    std::string misbehaviour;
};

Streamed stream_whole(const DatDatabase& db, std::uint32_t id, ReadForm form);

/// A read's outcome as one text: "bytes ..." or "error " and the error's
/// structural form, so that two reads compare with ==.
std::string read_outcome(const Result<std::vector<std::uint8_t>>& read);

}  // namespace quarnel_dat::testkit
