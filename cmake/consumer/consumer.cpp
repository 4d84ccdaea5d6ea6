// Opens an archive with the library and prints how many entries its
// directory holds and how many of them are dual data-id mapper records that
// decode to the last byte.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <utility>

#include <quarnel_dat/quarnel_dat.hpp>
#include <quarnel_dat/version.hpp>

// The static_assert ties the packed version number to its three parts: version 1.2.3 must read
// 10203, or the consumer does not build.
static_assert(QUARNEL_DAT_VERSION == QUARNEL_DAT_VERSION_MAJOR * 10000 +
                                         QUARNEL_DAT_VERSION_MINOR * 100 +
                                         QUARNEL_DAT_VERSION_PATCH);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer ARCHIVE\n";
        return 2;
    }
    auto db = quarnel_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::cerr << "consumer: " << db.error() << '\n';
        return 1;
    }
    std::size_t records = 0;
    for (const quarnel_dat::DatFileEntry& entry : db->files) {
        const std::uint32_t id = entry.id;
        // Only entries whose id this archive's kind maps to the dual data-id mapper type are read;
        // every other entry is skipped without fetching its bytes.
        if (quarnel_dat::from_id_in_dat(id, db->dat_kind()) !=
            quarnel_dat::DatFileType::DualDataIDMapper)
            continue;
        auto bytes = db->get_file(id);
        if (!bytes) {
            std::cerr << "consumer: " << bytes.error() << '\n';
            return 1;
        }
        // The size is taken before the vector is moved into the cursor, which leaves `bytes` moved
        // from.
        const std::size_t size = bytes->size();
        quarnel_dat::Cursor cursor(std::move(*bytes));
        auto mapper = quarnel_dat::DualDidMapper::read_le(cursor);
        // A record counts only when it decodes and the cursor stops exactly at its last byte, so
        // trailing bytes fail the run just as a decode error does.
        if (!mapper || cursor.position() != size) {
            std::cerr << "consumer: record " << id << " does not decode\n";
            return 1;
        }
        ++records;
    }
    std::cout << "quarnel_dat " << quarnel_dat::version_string << ": " << db->files.size()
              << " entries, " << records << " dual data-id mapper records\n";
    return 0;
}
