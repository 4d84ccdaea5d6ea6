// The verification executable: runs the registered checks.

#include <array>
#include <optional>

#include "common/motion_command_names.hpp"
#include "runner/runner.hpp"

namespace {

namespace mcn = common::motion_command_names;

// Ascending by name, which is also the order the checks start in.
constexpr std::array kRegistry{
    runner::CheckDescriptor{
        .name = "common::motion_command_names::tests::classify_known_commands",
        .ignored = false,
        .ignore_message = std::nullopt,
        .should_fail = runner::ShouldFail::No,
        .expected_message = {},
        .source = mcn::tests::CLASSIFY_KNOWN_COMMANDS_SPAN,
        .compile_fail = false,
        .no_run = false,
        .kind = runner::CheckKind::Integration,
        .body = &mcn::tests::classify_known_commands,
    },
    runner::CheckDescriptor{
        .name = "common::motion_command_names::tests::lookup_known_commands",
        .ignored = false,
        .ignore_message = std::nullopt,
        .should_fail = runner::ShouldFail::No,
        .expected_message = {},
        .source = mcn::tests::LOOKUP_KNOWN_COMMANDS_SPAN,
        .compile_fail = false,
        .no_run = false,
        .kind = runner::CheckKind::Integration,
        .body = &mcn::tests::lookup_known_commands,
    },
    runner::CheckDescriptor{
        .name = "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
        .ignored = false,
        .ignore_message = std::nullopt,
        .should_fail = runner::ShouldFail::No,
        .expected_message = {},
        .source = mcn::tests::TABLE_IS_STRICTLY_SORTED_FOR_BINARY_SEARCH_SPAN,
        .compile_fail = false,
        .no_run = false,
        .kind = runner::CheckKind::Integration,
        .body = &mcn::tests::table_is_strictly_sorted_for_binary_search,
    },
};

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, kRegistry); }
