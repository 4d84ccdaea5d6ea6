// The verification executable: runs the registered checks.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file_id.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/file_type/file_type.hpp>

#include "common/mod.hpp"
#include "common/motion_command_names.hpp"
#include "runner/check.hpp"
#include "runner/runner.hpp"

namespace {

using quarnel_dat::hex_id;

// Every dual data-id mapper record of the archive must decode, name its own
// file id, and be consumed to its last byte.
constexpr std::uint32_t kParityCheckLine = __LINE__ + 1;
void all_retail_dual_did_mappers_parse() {
    using quarnel_dat::DatFileType;

    const auto path = common::get_portal_dat_path();
    if (!path) {
        runner::println("Skipping DualDidMapper parity: portal.dat not found");
        return;
    }

    auto opened = quarnel_dat::DatDatabase::open(*path);
    if (!opened)
        runner::fail("open portal.dat: " + opened.error().debug());
    const quarnel_dat::DatDatabase& database = *opened;
    const quarnel_dat::DatKind kind = database.dat_kind();

    // The directory is ascending by id, so the ids come out in order.
    std::vector<std::uint32_t> ids;
    for (const quarnel_dat::DatFileEntry& entry : database.files) {
        if (quarnel_dat::from_id_in_dat(entry.id, kind) == DatFileType::DualDataIDMapper) {
            ids.push_back(entry.id);
        }
    }
    if (ids.empty())
        runner::fail("expected at least one DualDidMapper record in portal.dat");

    std::size_t total_id_entries = 0;
    std::size_t total_name_entries = 0;
    // One buffer for every record's bytes; each decoded record goes at the
    // end of its iteration.
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t id : ids) {
        if (auto read = database.get_file_into(id, bytes); !read)
            runner::fail("read DualDidMapper " + hex_id(id) + ": " + read.error().message());

        const quarnel_dat::DualDidMapperCheck check = quarnel_dat::check_dual_did_mapper(id, bytes);
        if (check.decode_error) {
            runner::fail("parse DualDidMapper " + hex_id(id) + " (" + std::to_string(check.size) +
                         " bytes): " + check.decode_error->message());
        }
        const quarnel_dat::DualDidMapper& mapper = *check.record;
        runner::assert_eq(mapper.id, id, "DualDidMapper " + hex_id(id) + " self-id mismatch");
        runner::assert_eq(check.consumed, check.size,
                          "DualDidMapper " + hex_id(id) + " parser stopped at " +
                              std::to_string(check.consumed) + " of " + std::to_string(check.size));

        total_id_entries += mapper.client_enum_to_id.size() + mapper.server_enum_to_id.size();
        total_name_entries += mapper.client_enum_to_name.size() + mapper.server_enum_to_name.size();
    }

    runner::println("Parsed " + std::to_string(ids.size()) + " DualDidMapper records, " +
                    std::to_string(total_id_entries) + " total id entries, " +
                    std::to_string(total_name_entries) + " total name entries");
}

namespace mcn = common::motion_command_names;

// A registered check: everything but its name, source and body keeps the
// descriptor's defaults (run, expected to pass, an integration check).
constexpr runner::CheckDescriptor check(std::string_view name, runner::SourceSpan source,
                                        void (*body)()) {
    runner::CheckDescriptor descriptor;
    descriptor.name = name;
    descriptor.source = source;
    descriptor.body = body;
    return descriptor;
}

// Ascending by name, which is also the order the checks start in.
const std::array kRegistry{
    check("all_retail_dual_did_mappers_parse",
          common::definition_span("crates/quarnel-dat/tests/dual_did_mapper_parity.cpp",
                                  kParityCheckLine, "all_retail_dual_did_mappers_parse"),
          &all_retail_dual_did_mappers_parse),
    check("common::motion_command_names::tests::classify_known_commands",
          mcn::tests::CLASSIFY_KNOWN_COMMANDS_SPAN, &mcn::tests::classify_known_commands),
    check("common::motion_command_names::tests::lookup_known_commands",
          mcn::tests::LOOKUP_KNOWN_COMMANDS_SPAN, &mcn::tests::lookup_known_commands),
    check("common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
          mcn::tests::TABLE_IS_STRICTLY_SORTED_FOR_BINARY_SEARCH_SPAN,
          &mcn::tests::table_is_strictly_sorted_for_binary_search),
};

}  // namespace

int main(int argc, char** argv) {
    return runner::run_main(argc, argv, kRegistry);
}
