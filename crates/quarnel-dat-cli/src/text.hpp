#pragma once

// Texts the subcommands share: ids, type names, times, the error line, and a
// buffered writer for large listings.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quarnel_dat/file_type/file_type.hpp>

namespace quarnel_cli {

/// "0x" and eight upper-case hexadecimal digits.
std::string hex_id(std::uint32_t id);
/// The same, appended without building a string of its own.
void append_hex_id(std::string& out, std::uint32_t id);

/// An id as given on the command line: "0x" (or "0X") and 1 to 8 hexadecimal
/// digits, or a decimal number below 2^32. Nothing else: no sign, no spaces.
std::optional<std::uint32_t> parse_id(std::string_view text);

/// Every variant of DatFileType, in declaration order.
std::span<const quarnel_dat::DatFileType> all_file_types() noexcept;
/// The variant named `name`, compared without regard to case.
std::optional<quarnel_dat::DatFileType> parse_type(std::string_view name);
/// "Model, SetupModel, ...": the names `parse_type` accepts.
std::string type_names_list();
/// The variant name; a value that is no variant shows as its number.
std::string type_name(quarnel_dat::DatFileType type);

/// `seconds` since 1970 as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_time(std::uint32_t seconds);

/// Appends `value` in decimal.
void append_decimal(std::string& out, std::uint64_t value);

/// Collects output and writes it to `file` in large pieces: a listing of
/// 100,000 lines costs a few dozen write calls instead of one per line.
class Writer {
  public:
    explicit Writer(std::FILE* file) : file_(file) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { flush(); }

    std::string& buffer() noexcept { return buffer_; }
    /// Writes out the buffer when it has grown large.
    void maybe_flush() {
        if (buffer_.size() >= kChunk)
            flush();
    }
    /// Writes out everything; false when the file refused some of it.
    bool flush();

  private:
    static constexpr std::size_t kChunk = 64 * 1024;
    std::FILE* file_;
    std::string buffer_;
    bool failed_ = false;
};

}  // namespace quarnel_cli
