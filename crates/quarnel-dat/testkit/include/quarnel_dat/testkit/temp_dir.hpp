#pragma once

// A directory of its own for a test's files, removed with everything in it
// when the value goes away.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quarnel_dat::testkit {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    /// Writes `bytes` to `name` inside the directory and returns its path.
    std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> bytes) const;
    std::filesystem::path write(std::string_view name, std::string_view text) const;

  private:
    std::filesystem::path path_;
};

}  // namespace quarnel_dat::testkit
