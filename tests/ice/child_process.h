// A child process the test starts and talks to over its stdin and stdout, one line at a time. The child
// is killed (by its own pid) and reaped when the object goes away.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quor::ice::test {

class ChildProcess {
public:
    // in carries parent writes to the child's stdin, and out carries the child's stdout back. If a
    // pipe fails, m_pid stays -1 and started() is false.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // The child closes the parent's ends. Otherwise its own copy of in[1] would keep its
            // stdin from ever reaching EOF.
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            // execv does no PATH search, so argv[0] must be a full path, as in /usr/bin/python3.
            // _exit avoids running the parent's exit handlers in the child.
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent closes the child's ends. Without closing out[1] here, read would never return
        // 0 after the child exits.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }

    // stdin is closed first, then the child is SIGKILLed and waitpid reaps it so it does not
    // remain a zombie.
    ~ChildProcess() {
        closeInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0)
            close(m_stdout);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // One write call. It returns false after closeInput() or on a short write.
    bool writeLine(const std::string& line) {
        const std::string data = line + "\n";
        return m_stdin >= 0 && write(m_stdin, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    // Can be called repeatedly, since m_stdin is reset to -1.
    void closeInput() {
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
    }

    // The next line, or nothing when the child closed its output or the deadline passed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Complete lines already buffered are returned before anything is polled. A partial
            // line stays in m_buffer.
            const auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            // The remaining time is recomputed on every pass, so several short reads still share
            // one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd pfd{m_stdout, POLLIN, 0};
            // A poll timeout or error yields nothing, and so does a read of 0, which means the
            // child closed its output.
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(m_stdout, chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads until a line starting with prefix; every line read is kept in seen.
    std::optional<std::string> readUntil(const std::string& prefix, std::vector<std::string>* seen = nullptr,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // One deadline covers all lines read. The matching line is also appended to seen.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto line = readLine(left);
            if (!line)
                return std::nullopt;
            if (seen)
                seen->push_back(*line);
            if (line->rfind(prefix, 0) == 0)
                return line;
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    // Holds the bytes read past the last newline that was returned.
    std::string m_buffer;
};

} // namespace quor::ice::test
