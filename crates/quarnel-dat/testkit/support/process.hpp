#pragma once

// Runs a program as a child process with a changed environment and collects
// its standard output, standard error and exit status: for the end-to-end
// suites.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quarnel_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Environment changes for a run: a value sets the variable, nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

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
