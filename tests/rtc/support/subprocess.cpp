/*
 * Starts child processes with posix_spawnp and follows each one through a Linux pidfd, so a wait
 * with a deadline is a poll on that descriptor and then a single waitpid, whose result is kept in
 * mStatus. Each Subprocess sends its stdout and stderr to files. run() places those files in a
 * TempDir and reads them back once the child ends or the deadline passes. waitForUdpPort reads the
 * kernel's UDP tables between short waits on the process, and encodeTestVideo is run() with a
 * fixed ffmpeg command line.
 */
#include "support/subprocess.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the child inherits the test's own environment.
extern char** environ;

namespace rtc::test {

Subprocess::Subprocess(std::vector<std::string> arguments, std::string stdoutPath, std::string stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a tool that reads input sees end of file at once
    // instead of blocking.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC makes a reused path start empty, and an empty path discards the stream.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv points into the strings of `arguments`, which live until the constructor returns, so
    // they outlast the spawn call. exec needs the trailing null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for argv[0], so a bare program name such as "ffmpeg" is enough.
    // Failure comes back as the return value.
    const int error = posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    // pidfd_open is reached through syscall. The descriptor becomes readable when the child ends,
    // and that is what lets wait() poll with a timeout.
    mPidFd = static_cast<int>(syscall(SYS_pidfd_open, mPid, 0));
    if (mPidFd < 0)
        throw std::runtime_error("pidfd_open failed");
}

Subprocess::~Subprocess() {
    // Only a child whose status has not yet been collected is killed. The wait reaps it, so no
    // zombie is left, and it gives up after ten seconds.
    if (!mStatus) {
        ::kill(mPid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (mPidFd >= 0)
        ::close(mPidFd);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    // A stored status is returned as is, because waitpid can collect a child only once.
    if (mStatus)
        return mStatus;
    pollfd fd{mPidFd, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error, and both give nullopt. A timeout of
    // 0 turns this into a check that does not block.
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    int status = 0;
    // The pidfd was readable, so this blocking waitpid returns at once.
    if (::waitpid(mPid, &status, 0) != mPid)
        return std::nullopt;
    // Normal exit(3) gives 3. Death by SIGKILL (9) gives 128 + 9 = 137.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return mStatus;
}

bool Subprocess::running() {
    // The zero timeout keeps running() from blocking. When the child has ended, this call also
    // reaps it and stores its status.
    return !wait(std::chrono::milliseconds(0));
}

void Subprocess::signal(int number) {
    // Once the status is known the child has been reaped, and its pid may already name another
    // process.
    if (!mStatus)
        ::kill(mPid, number);
}

RunResult run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    // dir is declared before process, so process is destroyed first. Any child still running is
    // killed before the directory is removed.
    TempDir dir;
    Subprocess process(arguments, dir.file("out"), dir.file("err"));
    RunResult result;
    // -1 marks a missed deadline. The output read below is then whatever the child wrote before
    // the destructor kills it.
    result.status = process.wait(timeout).value_or(-1);
    result.output = readFile(dir.file("out"));
    result.errors = readFile(dir.file("err"));
    return result;
}

TempDir::TempDir() {
    const char* base = std::getenv("QUOR_TEST_BINARY_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/rtc-test-XXXXXX";
    // mkdtemp fills in the six X characters in place, which is why the writable buffer is passed
    // and then kept as the path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(mPath, error);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool waitForUdpPort(Subprocess& process, uint16_t port, std::chrono::milliseconds timeout) {
    char hex[8];
    // Formats the port the way /proc/net/udp writes it, as upper-case hex after a colon. For
    // example, 5004 becomes ":138C", and 8 bytes hold the colon, four digits and the terminator.
    std::snprintf(hex, sizeof hex, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A socket opened as IPv6 shows up only in udp6, so both tables are scanned.
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
            std::istringstream lines(readFile(table));
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string slot;
                std::string local;
                // The second field is the local address. Matching only its port suffix accepts any
                // bound address. The header's "local_address" never ends in a colon and hex
                // digits.
                fields >> slot >> local;
                if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
                    return true;
            }
        }
        // Wakes early when the process ends, which ends the wait too.
        if (process.wait(std::chrono::milliseconds(20)))
            return false;
    }
    return false;
}

RunResult encodeTestVideo(const std::string& path) {
    // The h264_mp4toannexb filter with "-f h264" writes a raw stream with start codes. The
    // 60-second deadline covers a slow encoder.
    return run({"ffmpeg",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc=size=320x240:rate=30",
                "-t",
                "2",
                "-pix_fmt",
                "yuv420p",
                "-c:v",
                "libx264",
                "-profile:v",
                "baseline",
                "-g",
                "30",
                "-bsf:v",
                "h264_mp4toannexb",
                "-f",
                "h264",
                path},
               std::chrono::seconds(60));
}

} // namespace rtc::test
