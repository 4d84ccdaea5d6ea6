// The verification executable: runs the registered checks.

#include <array>

#include "runner/runner.hpp"

namespace {

constexpr std::array<runner::CheckDescriptor, 0> kRegistry{};

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, kRegistry); }
