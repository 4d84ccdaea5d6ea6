// The renderings of the library's errors: one message line per DatError
// variant, the structural form, the wrapped I/O and reader errors, and the two
// implicit conversions.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <quarnel_dat/error.hpp>

#include "support/system_errors.hpp"

namespace {

namespace system_errors = quarnel_test::system_errors;

using quarnel_dat::DatError;
using quarnel_dat::IoError;
using quarnel_dat::ReaderError;

// with_field_context changes the error in place. The result renders as the cause followed by
// "While parsing field 'magic' in DatHeader".
ReaderError magic_cut_short() {
    ReaderError error = ReaderError::unexpected_eof();
    error.with_field_context("magic", "DatHeader");
    return error;
}

// Each case gives the expected kind, message and structural form. The stream output of the error
// must equal message, not debug.
struct Case {
    const char* name;
    DatError error;
    DatError::Kind kind;
    std::string message;
    std::string debug;
};

std::vector<Case> cases() {
    // The same end-of-file rendering appears bare inside Io(...) and again as the cause of the
    // reader error. A ReaderError therefore shows its IoError cause unchanged.
    const std::string eof_debug = R"(UnexpectedEof { message: "failed to fill whole buffer" })";
    // OS texts are read from the platform at run time, so the expected strings follow whatever
    // wording the system uses. The structural forms embed the numeric code next to that text.
    const std::string not_found = system_errors::text(system_errors::kNotFound);
    const std::string denied = system_errors::text(system_errors::kAccessDenied);
    const std::string enoent_debug = "Os { code: " + std::to_string(system_errors::kNotFound) +
                                     ", message: \"" + not_found + "\" }";
    const std::string denied_debug = "Os { code: " + std::to_string(system_errors::kAccessDenied) +
                                     ", message: \"" + denied + "\" }";
    // File ids appear in messages as eight uppercase hex digits and in structural forms as
    // decimal. For example, 0x131 shows as 00000131 and 305, and 0xFFFFFFFF as FFFFFFFF and
    // 4294967295.
    return {
        {"io eof", DatError(IoError::unexpected_eof()), DatError::Kind::Io,
         "IO error: failed to fill whole buffer", "Io(" + eof_debug + ")"},
        {"io os", DatError(IoError::from_os(system_errors::kNotFound)), DatError::Kind::Io,
         "IO error: " + not_found, "Io(" + enoent_debug + ")"},
        {"binread with context", DatError(magic_cut_short()), DatError::Kind::BinRead,
         "Binary read error: failed to fill whole buffer\n"
         "    While parsing field 'magic' in DatHeader",
         "BinRead(ReaderError { cause: Io(" + eof_debug +
             R"(), context: ["While parsing field 'magic' in DatHeader"] }))"},
        {"binread short byte field", DatError(ReaderError::not_enough_bytes()),
         DatError::Kind::BinRead, "Binary read error: not enough bytes in reader",
         "BinRead(ReaderError { cause: NotEnoughBytes, context: [] })"},
        {"not found", DatError(DatError::NotFound{0x131}), DatError::Kind::NotFound,
         "File ID 00000131 not found in provider", "NotFound(305)"},
        {"not found zero", DatError(DatError::NotFound{0}), DatError::Kind::NotFound,
         "File ID 00000000 not found in provider", "NotFound(0)"},
        {"not found max", DatError(DatError::NotFound{0xFFFFFFFF}), DatError::Kind::NotFound,
         "File ID FFFFFFFF not found in provider", "NotFound(4294967295)"},
        {"duplicate id", DatError(DatError::DuplicateId{0xABCDEF01}), DatError::Kind::DuplicateId,
         "Duplicate File ID ABCDEF01 detected", "DuplicateId(2882400001)"},
        {"duplicate namespaced", DatError(DatError::DuplicateNamespacedId{"cell", 0x1A}),
         DatError::Kind::DuplicateNamespacedId, "Duplicate namespaced file cell:0000001A detected",
         R"(DuplicateNamespacedId { namespace: "cell", file_id: 26 })"},
        {"duplicate namespaced empty", DatError(DatError::DuplicateNamespacedId{"", 7}),
         DatError::Kind::DuplicateNamespacedId, "Duplicate namespaced file :00000007 detected",
         R"(DuplicateNamespacedId { namespace: "", file_id: 7 })"},
        {"invalid magic", DatError(DatError::InvalidMagic{"DatHeader"}),
         DatError::Kind::InvalidMagic, "Invalid magic for format: DatHeader",
         R"(InvalidMagic("DatHeader"))"},
        {"unsupported version", DatError(DatError::UnsupportedVersion{7}),
         DatError::Kind::UnsupportedVersion, "Unsupported version: 7", "UnsupportedVersion(7)"},
        {"unsupported version max", DatError(DatError::UnsupportedVersion{4294967295U}),
         DatError::Kind::UnsupportedVersion, "Unsupported version: 4294967295",
         "UnsupportedVersion(4294967295)"},
        {"invalid namespace", DatError(DatError::InvalidNamespace{"a b"}),
         DatError::Kind::InvalidNamespace, "Invalid namespace: a b", R"(InvalidNamespace("a b"))"},
        // Texts go into messages verbatim and into structural forms escaped.
        {"corruption", DatError(DatError::Corruption{"bad \"node\"\n\\"}),
         DatError::Kind::Corruption, "Corruption detected: bad \"node\"\n\\",
         R"(Corruption("bad \"node\"\n\\"))"},
        {"decompression failed", DatError(DatError::DecompressionFailed{0xA}),
         DatError::Kind::DecompressionFailed, "Failed to recover compressed file 0000000A",
         "DecompressionFailed(10)"},
        {"path error",
         DatError(DatError::PathError{"/no/such.dat", IoError::from_os(system_errors::kNotFound)}),
         DatError::Kind::PathError, "Failed to open file at /no/such.dat: " + not_found,
         R"(PathError { path: "/no/such.dat", source: )" + enoent_debug + " }"},
#ifdef _WIN32
        // Windows paths are UTF-16: an unpaired surrogate is what cannot be
        // shown, and both forms show U+FFFD for it.
        {"path error not utf16",
         DatError(DatError::PathError{std::filesystem::path(L"/tmp/a\xD800"
                                                            L"b"),
                                      IoError::from_os(system_errors::kAccessDenied)}),
         DatError::Kind::PathError,
         "Failed to open file at /tmp/a\xEF\xBF\xBD"
         "b: " +
             denied,
         "PathError { path: \"/tmp/a\xEF\xBF\xBD"
         "b\", source: " +
             denied_debug + " }"},
#else
        {"path error not utf8",
         DatError(DatError::PathError{"/tmp/a\xFF"
                                      "b",
                                      IoError::from_os(system_errors::kAccessDenied)}),
         DatError::Kind::PathError,
         "Failed to open file at /tmp/a\xEF\xBF\xBD"
         "b: " +
             denied,
         R"(PathError { path: "/tmp/a\xffb", source: )" + denied_debug + " }"},
#endif
        {"other", DatError(DatError::Other{"something"}), DatError::Kind::Other,
         "Other error: something", R"(Other("something"))"},
        // A control character goes into the message as it is and into the
        // structural form escaped, C1 controls included.
        {"other with a control character", DatError(DatError::Other{"a\xC2\x85z"}),
         DatError::Kind::Other, "Other error: a\xC2\x85z", R"(Other("a\u{85}z"))"},
    };
}

// Checks kind(), message(), debug() and the stream operator for every case. Only the stream output
// has to equal message().
TEST(DatErrorTest, MessageAndStructuralFormOfEveryVariant) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        std::ostringstream shown;
        shown << c.error;
        EXPECT_EQ(shown.str(), c.message);
    }
}

// Pins the numeric values of Kind: Io is 0, PathError is 10 and Other is 11. Reordering the enum
// fails this test.
TEST(DatErrorTest, KindsFollowDeclarationOrder) {
    EXPECT_EQ(static_cast<int>(DatError(IoError::unexpected_eof()).kind()), 0);
    EXPECT_EQ(static_cast<int>(DatError(DatError::Other{"x"}).kind()), 11);
    EXPECT_EQ(static_cast<int>(DatError(DatError::PathError{"p", IoError::from_os(1)}).kind()), 10);
}

TEST(DatErrorTest, IoErrorConvertsUnchanged) {
    const IoError io = IoError::from_os(system_errors::kIo);
    // Converts implicitly from IoError, with no explicit constructor call.
    const DatError error = io;  // implicit
    ASSERT_EQ(error.kind(), DatError::Kind::Io);
    // get_if returns a pointer to the Io alternative. It must not be null, because the kind is Io.
    const auto* wrapped = error.get_if<DatError::Io>();
    ASSERT_NE(wrapped, nullptr);
    // The wrapped error compares equal to the original, and its OS code survives the conversion.
    EXPECT_EQ(wrapped->error, io);
    EXPECT_EQ(error.message(), "IO error: " + io.message());
    EXPECT_EQ(io.message(), system_errors::text(system_errors::kIo));
    EXPECT_EQ(io.raw_os_error(), system_errors::kIo);
}

TEST(DatErrorTest, ReaderErrorConvertsWithItsContexts) {
    ReaderError reader = ReaderError::unexpected_eof();
    // with_field_context returns the error, so contexts can be chained. They are kept in call
    // order: the formatted field line first, then the free text as given.
    reader.with_field_context("bit_flags", "DatFileEntry").with_context("While reading the root");
    const DatError error = reader;  // implicit
    ASSERT_EQ(error.kind(), DatError::Kind::BinRead);
    const auto* wrapped = error.get_if<DatError::BinRead>();
    ASSERT_NE(wrapped, nullptr);
    const auto& inner = wrapped->error;
    EXPECT_EQ(inner, reader);
    EXPECT_EQ(inner.contexts(),
              (std::vector<std::string>{"While parsing field 'bit_flags' in DatFileEntry",
                                        "While reading the root"}));
    // The message puts the cause after the "Binary read error: " prefix. Each context follows on
    // its own line, indented four spaces, in the order it was added.
    EXPECT_EQ(error.message(),
              "Binary read error: failed to fill whole buffer\n"
              "    While parsing field 'bit_flags' in DatFileEntry\n"
              "    While reading the root");
}

// The system's texts are one line each, without a closing full stop, however
// the system words them.
TEST(DatErrorTest, SystemTextsAreOneLineWithoutFullStop) {
    // These OS texts are embedded after a colon in longer messages. Each must be non-empty, must
    // have no carriage return or line feed, and must not end in a full stop or a space.
    for (const int code : {system_errors::kNotFound, system_errors::kAccessDenied,
                           system_errors::kIo, system_errors::kDirectory}) {
        const std::string text = IoError::from_os(code).message();
        SCOPED_TRACE(text);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_NE(text.back(), '.');
        EXPECT_NE(text.back(), ' ');
    }
}

// Without contexts, a ReaderError's message is just its cause text, with no "Binary read error"
// prefix; DatError adds that prefix. For an OS-error cause, message() and cause_message() both
// equal the system text.
TEST(ReaderErrorTest, CauseAloneWithoutContexts) {
    EXPECT_EQ(ReaderError::unexpected_eof().message(), "failed to fill whole buffer");
    EXPECT_EQ(ReaderError::not_enough_bytes().message(), "not enough bytes in reader");
    const ReaderError os(IoError::from_os(system_errors::kDirectory));
    EXPECT_EQ(os.message(), system_errors::text(system_errors::kDirectory));
    EXPECT_EQ(os.cause_message(), system_errors::text(system_errors::kDirectory));
}

}  // namespace
