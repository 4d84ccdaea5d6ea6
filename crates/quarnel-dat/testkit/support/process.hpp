#pragma once

// Runs a program as a child process with a changed environment and collects
// its standard output, standard error and exit status: for the end-to-end
// suites.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <string_view>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Environment changes for a run: a value sets the variable, nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

#ifdef _WIN32

namespace process_detail {

inline std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

// One argument as the C runtime's parser reads it back: quoted when it
// holds a space, a tab or a quote (or is empty), with the backslashes before
// a quote doubled.
inline void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

inline bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Reads `pipe` to its end into `out`.
inline void drain(HANDLE pipe, std::string& out) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
}

}  // namespace process_detail

/// Runs `program` with `args`, the current environment changed by `changes`
/// (the runner's own variables are unset unless given), and collects both
/// streams. With `close_stdout_reader` standard output is a pipe nobody reads.
inline Outcome run_process(const std::string& program, const std::vector<std::string>& args,
                           EnvChanges changes = {}, bool close_stdout_reader = false) {
    using process_detail::widen;
    changes.try_emplace("QUARNEL_TEST_THREADS", std::nullopt);
    changes.try_emplace("QUARNEL_TEST_NOCAPTURE", std::nullopt);

    // The environment block: this process's, less the changed names (which
    // Windows compares without regard to case), plus the values given.
    std::wstring block;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Names start after a leading '=' (the per-drive directories).
            const std::wstring_view name = text.substr(0, text.find(L'=', 1));
            bool changed = false;
            for (const auto& [changed_name, value] : changes)
                changed = changed || process_detail::same_name(name, widen(changed_name));
            if (!changed) {
                block += text;
                block += L'\0';
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            block += widen(name + "=" + *value);
            block += L'\0';
        }
    }
    block += L'\0';

    std::wstring command_line;
    process_detail::append_argument(command_line, widen(program));
    for (const std::string& arg : args)
        process_detail::append_argument(command_line, widen(arg));

    // Pipes whose write ends the child inherits; the read ends stay here.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed";
        return {};
    }
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    const HANDLE null_input =
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      OPEN_EXISTING, 0, nullptr);
    if (close_stdout_reader) {
        ::CloseHandle(out_read);
        out_read = nullptr;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const BOOL started =
        ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    if (null_input != INVALID_HANDLE_VALUE)
        ::CloseHandle(null_input);
    Outcome outcome;
    if (!started) {
        ADD_FAILURE() << "cannot start " << program << " (error " << ::GetLastError() << ")";
        if (out_read != nullptr)
            ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        return outcome;
    }
    ::CloseHandle(process.hThread);
    // Both pipes at once, so that a child filling one never waits on the other.
    std::thread err_reader([&] { process_detail::drain(err_read, outcome.err); });
    if (out_read != nullptr) {
        process_detail::drain(out_read, outcome.out);
        ::CloseHandle(out_read);
    }
    err_reader.join();
    ::CloseHandle(err_read);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    outcome.status = static_cast<int>(status);
    return outcome;
}

#else

/// Runs `program` with `args`, the current environment changed by `changes`
/// (the runner's own variables are unset unless given), and collects both
/// streams. With `close_stdout_reader` standard output is a pipe nobody reads.
inline Outcome run_process(const std::string& program, const std::vector<std::string>& args,
                           EnvChanges changes = {}, bool close_stdout_reader = false) {
    changes.try_emplace("QUARNEL_TEST_THREADS", std::nullopt);
    changes.try_emplace("QUARNEL_TEST_NOCAPTURE", std::nullopt);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage = {program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (close_stdout_reader) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return outcome;
    }
    std::vector<pollfd> fds;
    if (out_pipe[0] >= 0) {
        fds.push_back({out_pipe[0], POLLIN, 0});
    }
    fds.push_back({err_pipe[0], POLLIN, 0});
    while (!fds.empty()) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (auto it = fds.begin(); it != fds.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(it->fd, buffer, sizeof buffer);
            if (got > 0) {
                (it->fd == err_pipe[0] ? outcome.err : outcome.out)
                    .append(buffer, static_cast<std::size_t>(got));
                ++it;
            } else if (got < 0 && errno == EINTR) {
                ++it;
            } else {
                close(it->fd);
                it = fds.erase(it);
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

#endif

/// `text` with every run of digits replaced by '#': for comparing reports
/// whose thread numbers, line numbers and times vary.
inline std::string digits_as_hash(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] >= '0' && text[at] <= '9') {
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            out += '#';
        } else {
            out += text[at++];
        }
    }
    return out;
}

/// `text` with the run time made fixed: "finished in T".
inline std::string without_time(const std::string& text) {
    std::string out = text;
    for (auto at = out.find("finished in "); at != std::string::npos;
         at = out.find("finished in ", at + 1)) {
        std::size_t end = at + 12;
        while (end < out.size() && ((out[end] >= '0' && out[end] <= '9') || out[end] == '.')) {
            ++end;
        }
        if (end < out.size() && out[end] == 's') {
            out.replace(at, end + 1 - at, "finished in T");
        }
    }
    return out;
}

}  // namespace quarnel_test
