/*
 * Gives each test a fresh, uniquely named directory under the system's temporary directory, writes
 * files into it and deletes it with all its contents when destroyed. On Windows the name is drawn
 * at random and retried, and elsewhere mkdtemp makes it.
 */
#include "quarnel_dat/testkit/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quarnel_dat::testkit {

#ifdef _WIN32

// No mkdtemp: a random name, made with create_directory, which fails on a
// name that exists, so two tests never share a directory.
TempDir::TempDir() {
    std::random_device seed;
    // Two 32-bit draws from random_device seed the 64-bit engine.
    std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The modulus keeps the suffix to at most twelve decimal digits.
        auto candidate = base / ("quarnel-" + std::to_string(random() % 1000000000000ULL));
        std::error_code error;
        // create_directory returns false without an error when the name exists, which leads to
        // another try. A real error throws at once.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = std::move(candidate);
            return;
        }
        if (error)
            throw std::system_error(error, "create_directory");
    }
    throw std::runtime_error("no free temporary directory name");
}

#else

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnel-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = buffer.data();
}

#endif

// Errors are ignored so that the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Truncates any existing file of that name, and throws when opening or writing failed.
std::filesystem::path TempDir::write(std::string_view name,
                                     std::span<const std::uint8_t> bytes) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quarnel_dat::testkit
