/*
 * Turns the library's three error types into text in two forms: message() for people and debug()
 * as a structural dump with quoted strings. IoError is either an unexpected end of file with fixed
 * text or an OS code described by the platform layer. ReaderError carries a cause plus context
 * lines added by chained calls, and DatError is a variant whose renderings visit each alternative
 * and nest the IoError and ReaderError texts.
 */
#include "quarnel_dat/error.hpp"

#include <ostream>

#include "detail/format.hpp"
#include "platform/platform.hpp"

namespace quarnel_dat {

using detail::debug_quote;
using detail::format;
using detail::hex8;

namespace {

// Fixed texts returned by message() and quoted by debug(), so both forms agree.
constexpr std::string_view kUnexpectedEof = "failed to fill whole buffer";
constexpr std::string_view kNotEnoughBytes = "not enough bytes in reader";

std::string path_text(const std::filesystem::path& path) {
    return detail::lossy_utf8(platform::path_text(path));
}

}  // namespace

// ---- IoError -------------------------------------------------------------------------------

IoError IoError::last_os_error() {
    return from_os(platform::last_error());
}

// Any kind other than UnexpectedEof falls out of the switch and is described by the platform's
// text for code_.
std::string IoError::message() const {
    switch (kind_) {
        case Kind::UnexpectedEof:
            return std::string(kUnexpectedEof);
        case Kind::Os:
            break;
    }
    return platform::error_text(code_);
}

std::string IoError::debug() const {
    switch (kind_) {
        case Kind::UnexpectedEof:
            return "UnexpectedEof { message: " + debug_quote(kUnexpectedEof) + " }";
        case Kind::Os:
            break;
    }
    return format("Os { code: %d, message: ", code_) + debug_quote(platform::error_text(code_)) +
           " }";
}

// ---- ReaderError ---------------------------------------------------------------------------

ReaderError ReaderError::not_enough_bytes() {
    // Keeps an UnexpectedEof IoError alongside the kind, but cause_message and debug branch on the
    // kind and show only the fixed not-enough-bytes text.
    return ReaderError(Kind::NotEnoughBytes, IoError::unexpected_eof());
}

// Example: field size in record Header adds the context While parsing field 'size' in Header.
// Returns *this so calls can be chained onto a returned error.
ReaderError& ReaderError::with_field_context(std::string_view field, std::string_view record) {
    std::string context = "While parsing field '";
    context += field;
    context += "' in ";
    context += record;
    return with_context(std::move(context));
}

ReaderError& ReaderError::with_context(std::string context) {
    // Contexts keep the order they were added, which is the order message() and debug() print
    // them.
    contexts_.push_back(std::move(context));
    return *this;
}

std::string ReaderError::cause_message() const {
    switch (kind_) {
        case Kind::NotEnoughBytes:
            return std::string(kNotEnoughBytes);
        case Kind::Io:
            break;
    }
    return io_.message();
}

// Cause first, then each context on its own line indented four spaces, e.g. not enough bytes in
// reader, a newline, four spaces, While parsing field 'size' in Header.
std::string ReaderError::message() const {
    std::string out = cause_message();
    for (const auto& context : contexts_) {
        out += "\n    ";
        out += context;
    }
    return out;
}

std::string ReaderError::debug() const {
    std::string out = "ReaderError { cause: ";
    switch (kind_) {
        case Kind::NotEnoughBytes:
            out += "NotEnoughBytes";
            break;
        case Kind::Io:
            out += "Io(" + io_.debug() + ")";
            break;
    }
    out += ", context: [";
    // Comma-separated and each quoted; no contexts gives context: [].
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += debug_quote(contexts_[i]);
    }
    out += "] }";
    return out;
}

// ---- DatError ------------------------------------------------------------------------------

namespace {

// Inherits every lambda's call operator so std::visit picks the one whose parameter matches the
// held alternative; the guide deduces the base types from the lambdas.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// std::visit needs a lambda for every alternative of value, so a new alternative fails to compile
// until both message() and debug() handle it.
std::string DatError::message() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return "IO error: " + e.error.message(); },
            [](const BinRead& e) { return "Binary read error: " + e.error.message(); },
            [](const NotFound& e) {
                // File ids appear as hex8 digits here but in decimal in debug(), e.g. 255 prints
                // as NotFound(255).
                return "File ID " + hex8(e.file_id) + " not found in provider";
            },
            [](const DuplicateId& e) {
                return "Duplicate File ID " + hex8(e.file_id) + " detected";
            },
            [](const DuplicateNamespacedId& e) {
                return "Duplicate namespaced file " + e.namespace_name + ":" + hex8(e.file_id) +
                       " detected";
            },
            [](const InvalidMagic& e) { return "Invalid magic for format: " + e.format; },
            [](const UnsupportedVersion& e) {
                return format("Unsupported version: %u", e.version);
            },
            [](const InvalidNamespace& e) { return "Invalid namespace: " + e.name; },
            [](const Corruption& e) { return "Corruption detected: " + e.description; },
            [](const DecompressionFailed& e) {
                return "Failed to recover compressed file " + hex8(e.file_id);
            },
            [](const PathError& e) {
                // Shows the path through lossy_utf8 and appends the source IoError's message.
                return "Failed to open file at " + path_text(e.path) + ": " + e.source.message();
            },
            [](const Other& e) { return "Other error: " + e.text; },
        },
        value);
}

std::string DatError::debug() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
            [](const BinRead& e) { return "BinRead(" + e.error.debug() + ")"; },
            [](const NotFound& e) { return format("NotFound(%u)", e.file_id); },
            [](const DuplicateId& e) { return format("DuplicateId(%u)", e.file_id); },
            [](const DuplicateNamespacedId& e) {
                return "DuplicateNamespacedId { namespace: " + debug_quote(e.namespace_name) +
                       format(", file_id: %u }", e.file_id);
            },
            [](const InvalidMagic& e) { return "InvalidMagic(" + debug_quote(e.format) + ")"; },
            [](const UnsupportedVersion& e) { return format("UnsupportedVersion(%u)", e.version); },
            [](const InvalidNamespace& e) {
                return "InvalidNamespace(" + debug_quote(e.name) + ")";
            },
            [](const Corruption& e) { return "Corruption(" + debug_quote(e.description) + ")"; },
            [](const DecompressionFailed& e) {
                return format("DecompressionFailed(%u)", e.file_id);
            },
            [](const PathError& e) {
                // The path is quoted straight from the platform text, where message() passes it
                // through lossy_utf8 first.
                return "PathError { path: " + debug_quote(platform::path_text(e.path)) +
                       ", source: " + e.source.debug() + " }";
            },
            [](const Other& e) { return "Other(" + debug_quote(e.text) + ")"; },
        },
        value);
}

// All three stream operators print message(), never debug().
std::ostream& operator<<(std::ostream& out, const DatError& error) {
    return out << error.message();
}
std::ostream& operator<<(std::ostream& out, const IoError& error) {
    return out << error.message();
}
std::ostream& operator<<(std::ostream& out, const ReaderError& error) {
    return out << error.message();
}

}  // namespace quarnel_dat
