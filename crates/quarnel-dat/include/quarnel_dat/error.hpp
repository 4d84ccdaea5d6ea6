#pragma once

// Error values of the library: the operating system's I/O error, the binary
// reader's error (a cause plus the fields it was parsing), and DatError, the
// single error type of every operation on an opened archive.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

/// An I/O failure: an operating-system error number, or a read that met the
/// end of the file before its buffer was full.
/// The number is errno's on POSIX systems and GetLastError()'s on Windows.
class IoError {
  public:
    enum class Kind : std::uint8_t {
        Os,             ///< the operating system reported `raw_os_error()`
        UnexpectedEof,  ///< "failed to fill whole buffer"
    };

    static IoError from_os(int code) { return IoError(Kind::Os, code); }
    /// The error the system reported last on this thread (errno, GetLastError()).
    static IoError last_os_error();
    static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, 0); }

    Kind kind() const noexcept { return kind_; }
    /// The system's error number for `Kind::Os`, 0 otherwise.
    int raw_os_error() const noexcept { return code_; }

    /// The system's text for the error ("No such file or directory"), or
    /// "failed to fill whole buffer" for an early end of file.
    std::string message() const;
    /// e.g. `Os { code: 2, message: "No such file or directory" }`.
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;

  private:
    IoError(Kind kind, int code) : kind_(kind), code_(code) {}

    Kind kind_;
    int code_;
};

/// The binary reader's error: an underlying cause, and the field contexts that
/// fixed-record readers attach on the way out ("While parsing field 'magic' in
/// DatHeader"), innermost first.
class ReaderError {
  public:
    enum class Kind : std::uint8_t {
        Io,              ///< an I/O failure, including a short read
        NotEnoughBytes,  ///< a fixed-count byte field was cut short
    };

    /// A read that needed more bytes than the source holds.
    static ReaderError unexpected_eof() { return ReaderError(IoError::unexpected_eof()); }
    /// A fixed-count byte field that the source cannot fill.
    static ReaderError not_enough_bytes();

    explicit ReaderError(IoError cause) : kind_(Kind::Io), io_(cause) {}

    Kind kind() const noexcept { return kind_; }
    /// The I/O cause; meaningful for `Kind::Io`.
    const IoError& io_error() const noexcept { return io_; }
    const std::vector<std::string>& contexts() const noexcept { return contexts_; }

    /// Attaches the context of the field being parsed.
    ReaderError& with_field_context(std::string_view field, std::string_view record);
    ReaderError& with_context(std::string context);

    /// The cause's message alone ("failed to fill whole buffer").
    std::string cause_message() const;
    /// The cause's message followed by one line per context. Without contexts
    /// it is exactly the cause's message.
    std::string message() const;
    std::string debug() const;

    friend bool operator==(const ReaderError&, const ReaderError&) = default;

  private:
    ReaderError(Kind kind, IoError io) : kind_(kind), io_(io) {}

    Kind kind_;
    IoError io_;
    std::vector<std::string> contexts_;
};

/// The library's single error type.
struct DatError {
    struct Io {
        IoError error;
    };
    struct BinRead {
        ReaderError error;
    };
    struct NotFound {
        std::uint32_t file_id;
    };
    struct DuplicateId {
        std::uint32_t file_id;
    };
    struct DuplicateNamespacedId {
        std::string namespace_name;
        std::uint32_t file_id;
    };
    struct InvalidMagic {
        std::string format;
    };
    struct UnsupportedVersion {
        std::uint32_t version;
    };
    struct InvalidNamespace {
        std::string name;
    };
    struct Corruption {
        std::string description;
    };
    struct DecompressionFailed {
        std::uint32_t file_id;
    };
    struct PathError {
        std::filesystem::path path;
        IoError source;
    };
    struct Other {
        std::string text;
    };

    /// Declaration order of the variants; `kind()` returns the index.
    enum class Kind : std::uint8_t {
        Io,
        BinRead,
        NotFound,
        DuplicateId,
        DuplicateNamespacedId,
        InvalidMagic,
        UnsupportedVersion,
        InvalidNamespace,
        Corruption,
        DecompressionFailed,
        PathError,
        Other,
    };

    using Variant = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId,
                                 InvalidMagic, UnsupportedVersion, InvalidNamespace, Corruption,
                                 DecompressionFailed, PathError, Other>;

    template <class V>
    static constexpr bool is_variant_v =
        std::is_same_v<V, Io> || std::is_same_v<V, BinRead> || std::is_same_v<V, NotFound> ||
        std::is_same_v<V, DuplicateId> || std::is_same_v<V, DuplicateNamespacedId> ||
        std::is_same_v<V, InvalidMagic> || std::is_same_v<V, UnsupportedVersion> ||
        std::is_same_v<V, InvalidNamespace> || std::is_same_v<V, Corruption> ||
        std::is_same_v<V, DecompressionFailed> || std::is_same_v<V, PathError> ||
        std::is_same_v<V, Other>;

    // The two implicit conversions: an I/O error becomes Io, a reader error BinRead.
    DatError(IoError error) : value(Io{error}) {}
    DatError(ReaderError error) : value(BinRead{std::move(error)}) {}

    // Any variant, built explicitly by the code that detects the condition:
    // `DatError(DatError::NotFound{id})`.
    template <class V>
    requires(is_variant_v<std::remove_cvref_t<V>>) DatError(V&& variant)
        : value(std::forward<V>(variant)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    /// One line of human-readable text ("File ID 00000131 not found in provider").
    std::string message() const;
    /// The variant name with its payload ("NotFound(305)").
    std::string debug() const;

    Variant value;
};

/// Writes the message form.
std::ostream& operator<<(std::ostream& out, const DatError& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);
std::ostream& operator<<(std::ostream& out, const ReaderError& error);

}  // namespace quarnel_dat
