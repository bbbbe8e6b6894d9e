// Our DTLS against OpenSSL's own s_server and s_client over loopback UDP (run inside a private
// network namespace): the exported SRTP keys must equal the ones the tool prints, and a wrong
// fingerprint must fail the handshake.
#include "links.h"
#include "recorder.h"
#include "rtc/dtlstransport.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using State = Transport::State;
using Role = DtlsTransport::Role;

constexpr uint16_t kToolPort = 47001;
constexpr uint16_t kOurPort = 47002;

std::string hex(const std::vector<uint8_t>& octets) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t octet : octets) {
        text += kDigits[octet >> 4];
        text += kDigits[octet & 0x0F];
    }
    return text;
}

// The tool with its identity in a temporary folder; its standard input is a FIFO opened for
// reading and writing, so it never sees end of file and quits before the handshake.
struct Tool {
    explicit Tool(const std::vector<std::string>& arguments) {
        test::writeFile(dir.file("cert.pem"), identity->certificatePem());
        test::writeFile(dir.file("key.pem"), identity->privateKeyPem());
        EXPECT_EQ(mkfifo(dir.file("stdin").c_str(), 0600), 0);
        std::string command = "exec openssl";
        for (const auto& argument : arguments)
            command += " " + argument;
        command += " -cert '" + dir.file("cert.pem") + "' -key '" + dir.file("key.pem") +
                   "' -use_srtp SRTP_AES128_CM_SHA1_80 -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60"
                   " <> '" +
                   dir.file("stdin") + "'";
        process = std::make_unique<test::Subprocess>(std::vector<std::string>{"sh", "-c", command},
                                                     dir.file("out.txt"), dir.file("err.txt"));
    }
    // The keying material the tool printed, once it did.
    std::string keyingMaterial(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string marker = "Keying material: ";
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string output = test::readFile(dir.file("out.txt"));
            if (auto at = output.find(marker); at != std::string::npos) {
                auto end = output.find('\n', at);
                if (end != std::string::npos)
                    return output.substr(at + marker.size(), end - at - marker.size());
            }
            if (process->wait(20ms))
                break; // the tool ended without printing it
        }
        return {};
    }
    test::TempDir dir;
    std::shared_ptr<Certificate> identity = Certificate::generate();
    std::unique_ptr<test::Subprocess> process;
};

struct Ours {
    Ours(Role role, std::string expected, uint16_t remotePort, uint16_t localPort = 0)
        : link(std::make_shared<test::UdpLink>(remotePort, localPort)) {
        dtls = std::make_shared<DtlsTransport>(
            link, DtlsTransport::Options{role, Certificate::generate(), std::move(expected), true});
        dtls->onStateChange([this](State state) { states.add(state); });
        dtls->start();
    }
    ~Ours() {
        dtls->stop();
        link->shutdown();
    }
    test::Recorder<State> states; // first: outlives the transport whose callbacks fill it
    std::shared_ptr<test::UdpLink> link;
    std::shared_ptr<DtlsTransport> dtls;
};

TEST(DtlsInterop, ClientAgainstOpenSslServer) {
    Tool server({"s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(kToolPort), "-verify", "1",
                 "-naccept", "1"});
    ASSERT_TRUE(test::waitForUdpPort(*server.process, kToolPort, 10s))
        << test::readFile(server.dir.file("err.txt"));
    Ours client(Role::Client, server.identity->fingerprint(), kToolPort);
    ASSERT_TRUE(client.states.waitFor(State::Connected));
    const auto keys = client.dtls->srtpKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->profile, "SRTP_AES128_CM_SHA1_80");
    EXPECT_EQ(hex(keys->material), server.keyingMaterial(10s));
}

TEST(DtlsInterop, ServerAgainstOpenSslClient) {
    Tool client({"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(kOurPort), "-bind",
                 "127.0.0.1:" + std::to_string(kToolPort)});
    Ours server(Role::Server, client.identity->fingerprint(), kToolPort, kOurPort);
    ASSERT_TRUE(server.states.waitFor(State::Connected)) << test::readFile(client.dir.file("out.txt"));
    const auto keys = server.dtls->srtpKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(hex(keys->material), client.keyingMaterial(10s));
}

TEST(DtlsInterop, WrongFingerprintFailsAgainstOpenSsl) {
    Tool server({"s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(kToolPort), "-verify", "1",
                 "-naccept", "1"});
    ASSERT_TRUE(test::waitForUdpPort(*server.process, kToolPort, 10s));
    Ours client(Role::Client, Certificate::generate()->fingerprint(), kToolPort);
    EXPECT_TRUE(client.states.waitFor(State::Failed));
    EXPECT_FALSE(client.dtls->srtpKeys());
}

} // namespace
} // namespace rtc
