/*
 * Drains a file stream into one buffer and checks that the stream behaves after its end.
 */
#include "quarnel_dat/testkit/streamed.hpp"

#include <utility>

namespace quarnel_dat::testkit {

// An empty piece ends the stream, and any failure returns the error with no bytes. One more next()
// must then give another empty piece, and a Checked read must also have handed out exactly size()
// bytes.
Streamed stream_whole(const DatDatabase& db, std::uint32_t id, ReadForm form) {
    auto stream = db.stream_file(id, form);
    if (!stream)
        return {std::move(stream).error(), ""};
    std::vector<std::uint8_t> all;
    while (true) {
        auto piece = stream->next();
        if (!piece)
            return {std::move(piece).error(), ""};
        if (piece->empty())
            break;
        all.insert(all.end(), piece->begin(), piece->end());
    }
    Streamed out{std::vector<std::uint8_t>{}, ""};
    const auto after = stream->next();
    if (!after || !after->empty())
        out.misbehaviour = "the stream went on after its end";
    else if (form == ReadForm::Checked && all.size() != stream->size())
        out.misbehaviour = "the stream's size is not what it handed out";
    out.bytes = std::move(all);
    return out;
}

// Renders either outcome as text, with bytes as raw characters, so that results compare as
// strings.
std::string read_outcome(const Result<std::vector<std::uint8_t>>& read) {
    return read ? "bytes " + std::string(read->begin(), read->end())
                : "error " + read.error().debug();
}

}  // namespace quarnel_dat::testkit
