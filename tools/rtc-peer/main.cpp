// quorvane-rtc-peer: a WebRTC peer on the command line, for tests and for pairing the library with
// other WebRTC stacks by relaying its JSON lines.
#include "PeerTool.h"

#include <iostream>

int main(int argc, char** argv) {
    quor::rtcpeer::Options options;
    std::string error;
    if (!quor::rtcpeer::parseOptions(argc, argv, &options, &error)) {
        std::cerr << "quorvane-rtc-peer: " << error << '\n' << quor::rtcpeer::usage();
        return 2;
    }
    // The tool's own object lives until every thread it started is joined; the library's threads end
    // with the peer connection it owns.
    quor::rtcpeer::PeerTool tool(std::move(options));
    const int status = tool.run();
    std::cout.flush();
    // Standard input may still be open: leave without waiting for its reader.
    std::_Exit(status);
}
