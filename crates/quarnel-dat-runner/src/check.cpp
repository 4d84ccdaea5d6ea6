// The check API: failures, structural forms, printing into the running
// check's capture, thread identities and failure reports.

#include "runner/check.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "runner/internal.hpp"
#include "runner/output.hpp"
#include "runner/text.hpp"

namespace runner {

// ---- failures and forms ------------------------------------------------------------------------

void fail(std::string message, std::source_location location) {
    throw CheckFailure{std::move(message), location};
}

std::string debug_form(bool value) {
    return value ? "true" : "false";
}
std::string debug_form(char value) {
    return text::debug_char(value);
}
std::string debug_form(std::string_view value) {
    return text::debug_quote(value);
}

std::string assertion_message(std::string_view left, std::string_view right) {
    return "assertion `left == right` failed\n  left: " + std::string(left) +
           "\n right: " + std::string(right);
}

std::string assertion_message(std::string_view left, std::string_view right,
                              std::string_view message) {
    return "assertion `left == right` failed: " + std::string(message) +
           "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

// ---- capture -----------------------------------------------------------------------------------

CaptureSink::CaptureSink(Forward forward, std::string fallback_location)
    : forward_(std::move(forward)), fallback_location_(std::move(fallback_location)) {}

void CaptureSink::write(bool to_stderr, std::string_view text) {
    if (forward_) {
        forward_(to_stderr, text);
        return;
    }
    const std::lock_guard lock(mutex_);
    buffer_.append(text);
}

std::string CaptureSink::take_output() {
    const std::lock_guard lock(mutex_);
    return std::exchange(buffer_, std::string());
}

void CaptureSink::record_failure(std::string message) {
    const std::lock_guard lock(mutex_);
    if (!failure_) {
        failure_ = std::move(message);
    }
}

std::optional<std::string> CaptureSink::take_failure() {
    const std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
}

namespace {

// The calling thread's capture: the one its innermost Scope holds. Thread
// locals here are plain pointers into scopes on the thread's stack: a thread
// local that must be destroyed when its thread ends is not safe everywhere
// (where thread locals are emulated, it may be destroyed after its storage
// has been freed).
thread_local const std::shared_ptr<CaptureSink>* t_sink = nullptr;

CaptureSink* current_sink() {
    return t_sink == nullptr ? nullptr : t_sink->get();
}

void emit(bool to_stderr, std::string_view text) {
    if (CaptureSink* sink = current_sink()) {
        sink->write(to_stderr, text);
    } else {
        // Outside any check: nowhere left to report a failure to.
        (void)write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, text);
    }
}

}  // namespace

void print(std::string_view text) {
    emit(false, text);
}
void println(std::string_view text) {
    emit(false, std::string(text) + "\n");
}
void eprint(std::string_view text) {
    emit(true, text);
}
void eprintln(std::string_view text) {
    emit(true, std::string(text) + "\n");
}

CaptureHandle CaptureHandle::current() {
    CaptureHandle handle;
    if (t_sink != nullptr)
        handle.sink_ = *t_sink;
    return handle;
}

CaptureHandle::Scope::Scope(const CaptureHandle& handle) : sink_(handle.sink_), previous_(t_sink) {
    t_sink = &sink_;
}

CaptureHandle::Scope::~Scope() {
    t_sink = previous_;
}

// ---- thread identities -------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_next_thread_id{1};

// The calling thread's number, and its name: the one its innermost
// ThreadIdentityScope holds (plain pointers, as for t_sink above).
struct Identity {
    std::uint64_t id = 0;
    const std::string* name = nullptr;  // none: "<unnamed>"
};
thread_local Identity t_identity;
const std::string kMainThreadName = "main";

// Static initialisation runs on the main thread, before anything else can
// draw a number: the main thread is thread 1.
[[maybe_unused]] const bool g_main_thread_named = [] {
    t_identity.id = g_next_thread_id.fetch_add(1);
    t_identity.name = &kMainThreadName;
    return true;
}();

/// Up to 15 bytes (the system's limit), cut at a character boundary.
std::string os_thread_name(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    std::size_t length = std::min<std::size_t>(name.size(), 15);
    while (length > 0 && length < name.size() &&
           (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    return std::string(name.substr(0, length));
}

}  // namespace

namespace detail {

std::uint64_t next_thread_id() {
    return g_next_thread_id.fetch_add(1);
}

std::uint64_t current_thread_id() {
    if (t_identity.id == 0) {
        t_identity.id = next_thread_id();
    }
    return t_identity.id;
}

std::string current_thread_name() {
    return t_identity.name == nullptr ? "<unnamed>" : *t_identity.name;
}

ThreadIdentityScope::ThreadIdentityScope(std::optional<std::uint64_t> id, std::string name,
                                         bool os_name)
    : previous_id_(t_identity.id), previous_name_(t_identity.name), name_(std::move(name)) {
    if (id) {
        t_identity.id = *id;
    }
    if (os_name) {
        // Only a debugger's or ps's view of the thread; failure changes nothing.
        (void)pthread_setname_np(pthread_self(), os_thread_name(name_).c_str());
    }
    t_identity.name = &name_;
}

ThreadIdentityScope::~ThreadIdentityScope() {
    t_identity.id = previous_id_;
    t_identity.name = previous_name_;
}

std::string location_text(const std::source_location& location) {
    return std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
           std::to_string(location.column());
}

std::string location_text(const SourceSpan& span) {
    const std::string file = span.file.empty() ? "<unknown>" : std::string(span.file);
    return file + ":" + std::to_string(span.start_line) + ":" + std::to_string(span.start_column);
}

namespace {
std::atomic<bool> g_hint_given{false};
}  // namespace

std::string failure_report(std::string_view location, std::string_view message) {
    std::string report = "\nthread '" + current_thread_name() + "' (" +
                         std::to_string(current_thread_id()) + ") panicked at " +
                         std::string(location) + ":\n" + std::string(message) + "\n";
    if (!g_hint_given.exchange(true)) {
        report +=
            "note: for a backtrace, run this program under gdb with `catch throw` (and "
            "`--test-threads 1`), then `bt` where it stops\n";
    }
    return report;
}

CaughtFailure describe_current_exception() {
    try {
        throw;
    } catch (const CheckFailure& failure) {
        return {failure.message, location_text(failure.location), true};
    } catch (const std::exception& error) {
        return {error.what(), {}, true};
    } catch (const std::string& message) {
        return {message, {}, true};
    } catch (const char* message) {
        return {message != nullptr ? message : "", {}, true};
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must run to its end.
        throw;
    } catch (...) {
        std::string type = "an unknown type";
        if (const std::type_info* info = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
            type = "`" +
                   std::string(status == 0 && demangled != nullptr ? demangled : info->name()) +
                   "`";
            std::free(demangled);
        }
        return {"the check threw an exception of type " + type, {}, false};
    }
}

CaughtFailure missing_body() {
    return {"the check has no body to run", {}, true};
}

void report_failure(const CaughtFailure& failure) {
    std::string location = failure.location;
    if (location.empty()) {
        location = current_sink() ? current_sink()->fallback_location() : "<unknown>";
    }
    eprint(failure_report(location, failure.message));
}

void run_spawned(void (*call)(void*), void* context) {
    try {
        call(context);
    } catch (...) {
        const CaughtFailure failure = describe_current_exception();
        report_failure(failure);
        if (CaptureSink* sink = current_sink()) {
            sink->record_failure(failure.message);
        }
    }
}

}  // namespace detail
}  // namespace runner
