// A child process for interop tests (ffmpeg, GStreamer, tshark): started with an argument list,
// output captured to files, waited for with a deadline through a pidfd. The destructor kills and
// reaps a child that is still running, so no test leaves one behind.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rtc::test {

class Subprocess {
public:
    // stdout goes to stdoutPath (or /dev/null), stderr to stderrPath (or /dev/null).
    Subprocess(std::vector<std::string> arguments, std::string stdoutPath = "", std::string stderrPath = "");
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // The exit status once the child ended within the timeout (128 + signal when killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void signal(int number);

private:
    int mPid = -1;
    int mPidFd = -1;
    std::optional<int> mStatus;
};

// Runs to completion (with a deadline) and returns the exit status and standard output.
struct RunResult {
    int status = -1;
    std::string output;
    std::string errors;
};
RunResult run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// Two seconds of ffmpeg's 320x240 test picture at 30 fps as constrained-baseline H.264 in Annex-B form,
// a key frame every second, written to `path`: the video the interop tests send.
RunResult encodeTestVideo(const std::string& path);

// A fresh directory under the test binary directory (or /tmp), removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// True once a UDP socket is bound to the port on 127.0.0.1 or any address (from /proc/net/udp),
// waiting on the process so that an early exit ends the wait.
bool waitForUdpPort(Subprocess& process, uint16_t port, std::chrono::milliseconds timeout);

} // namespace rtc::test
