// The STUN codec against the RFC 5769 vectors, malformed input and its own output.
#include "ice/stun.h"
#include "rfc5769_vectors.h"

#include <gtest/gtest.h>

namespace quor::ice {
namespace {

using test::kSampleIpv4Response;
using test::kSampleIpv6Response;
using test::kSampleLongTermRequest;
using test::kSampleRequest;

// Short-term password under which the RFC 5769 sample request and responses verify.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

std::optional<StunMessage> parse(const std::vector<uint8_t>& bytes) {
    return parseStun(bytes.data(), bytes.size());
}

TEST(StunRfc5769, SampleRequest) {
    const auto m = parse(kSampleRequest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageClass, StunClass::Request);
    EXPECT_EQ(m->method, StunMethod::Binding);
    EXPECT_EQ(m->software, "STUN test client");
    EXPECT_EQ(m->username, "evtj:h6vY");
    EXPECT_EQ(m->priority, 0x6e0001ffU);
    EXPECT_EQ(m->iceControlled, 0x932ff9b151263b36ULL);
    // Only ICE-CONTROLLED is present in the sample request, so iceControlling stays empty.
    EXPECT_FALSE(m->iceControlling);
    EXPECT_TRUE(m->hasFingerprint);
    EXPECT_TRUE(
        verifyStunIntegrity(kSampleRequest.data(), kSampleRequest.size(), *m, shortTermKey(kPassword)));
    // The same bytes under a different key must fail, so the check depends on the key and not only
    // on the structure.
    EXPECT_FALSE(
        verifyStunIntegrity(kSampleRequest.data(), kSampleRequest.size(), *m, shortTermKey("wrong")));
}

TEST(StunRfc5769, SampleResponsesCarryTheMappedAddress) {
    const std::vector<std::pair<const std::vector<uint8_t>*, std::string>> cases = {
        {&kSampleIpv4Response, "192.0.2.1:32853"},
        {&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    // Both families go through XOR-MAPPED-ADDRESS decoding. IPv6 prints in brackets.
    for (const auto& [bytes, address] : cases) {
        const auto m = parse(*bytes);
        ASSERT_TRUE(m) << address;
        EXPECT_EQ(m->messageClass, StunClass::SuccessResponse);
        EXPECT_EQ(m->software, "test vector");
        ASSERT_TRUE(m->mappedAddress);
        EXPECT_EQ(juice::addrToString(*m->mappedAddress), address);
        EXPECT_TRUE(verifyStunIntegrity(bytes->data(), bytes->size(), *m, shortTermKey(kPassword)))
            << address;
    }
}

TEST(StunRfc5769, LongTermCredentials) {
    const auto m = parse(kSampleLongTermRequest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->username, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
    EXPECT_EQ(m->realm, "example.org");
    EXPECT_EQ(m->nonce, "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_FALSE(m->hasFingerprint);
    // The two passwords differ only in letter case, so the long-term key must be built
    // case-sensitively.
    EXPECT_TRUE(verifyStunIntegrity(kSampleLongTermRequest.data(), kSampleLongTermRequest.size(), *m,
                                    longTermKey(m->username, m->realm, "TheMatrIX")));
    EXPECT_FALSE(verifyStunIntegrity(kSampleLongTermRequest.data(), kSampleLongTermRequest.size(), *m,
                                     longTermKey(m->username, m->realm, "TheMatrix")));
}

TEST(StunRfc5769, AnyFlippedBitIsCaught) {
    // Every byte of every vector: a flip is refused by the parser (FINGERPRINT or structure) or by the
    // integrity check, never accepted silently. The one exception is FINGERPRINT's own type: changed, it
    // becomes an unknown attribute after MESSAGE-INTEGRITY, which RFC 8489 says to ignore.
    const std::vector<std::pair<const std::vector<uint8_t>*, std::vector<uint8_t>>> cases = {
        {&kSampleRequest, shortTermKey(kPassword)},
        {&kSampleIpv4Response, shortTermKey(kPassword)},
        {&kSampleIpv6Response, shortTermKey(kPassword)},
    };
    // The test passes for each byte when the parser refuses the copy or integrity verification
    // fails.
    for (const auto& [bytes, key] : cases) {
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            // These two bytes are the type field of the trailing 8-byte FINGERPRINT attribute (4
            // header bytes, 4 CRC bytes), the exception named above.
            if (i == bytes->size() - 8 || i == bytes->size() - 7)
                continue;
            std::vector<uint8_t> copy = *bytes;
            // Only the lowest bit of one byte is flipped, so each copy differs from the vector by
            // exactly one bit.
            copy[i] ^= 0x01;
            const auto m = parse(copy);
            EXPECT_TRUE(!m || !verifyStunIntegrity(copy.data(), copy.size(), *m, key)) << "byte " << i;
        }
    }
}

TEST(StunCodec, MalformedInputIsRefused) {
    std::vector<uint8_t> fingerprintNotLast = kSampleIpv4Response;
    // Append a SOFTWARE attribute after FINGERPRINT and fix the length.
    for (const uint8_t b : {0x80, 0x22, 0x00, 0x00})
        fingerprintNotLast.push_back(b);
    // Only byte 3, the low byte of the big-endian length field, is rewritten. The length is the
    // total size minus kStunHeaderSize, so the high byte must already be correct.
    fingerprintNotLast[3] = static_cast<uint8_t>(fingerprintNotLast.size() - kStunHeaderSize);

    std::vector<uint8_t> overrun = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                    3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                    0x00, 0x06, 0x00, 0x09, 'a',  'b',  'c',  'd'};
    std::vector<uint8_t> badErrorClass = {0x01, 0x11, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                          3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                          0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x07, 0x00};
    std::vector<uint8_t> shortPriority = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                          3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                          0x00, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};
    // Four bytes are cut while the length field still counts them.
    std::vector<uint8_t> truncated(kSampleRequest.begin(), kSampleRequest.end() - 4);
    std::vector<uint8_t> badCookie = kSampleRequest;
    badCookie[4] = 0x22;
    std::vector<uint8_t> topBits = kSampleRequest;
    // STUN requires the first two bits of the message to be zero, which setting 0x80 breaks.
    topBits[0] = 0x80;
    std::vector<uint8_t> oddLength = kSampleRequest;
    // 0x57 is 87, which is not a multiple of 4.
    oddLength[3] = 0x57;

    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"header only, short", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
        {"truncated", truncated},
        {"bad cookie", badCookie},
        {"RTP-like first bits", topBits},
        {"length not a multiple of 4", oddLength},
        {"attribute overruns the message", overrun},
        {"FINGERPRINT not last", fingerprintNotLast},
        {"error class out of range", badErrorClass},
        {"PRIORITY of the wrong size", shortPriority},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(parseStun(bytes.data(), bytes.size())) << name;
}

TEST(StunCodec, UnknownComprehensionRequiredAttributesAreReported) {
    std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1,    2,    3,
                                  4,    5,    6,    7,    8,    9,    10,   11,   12,   0x7f, 0x01,
                                  0x00, 0x01, 0xaa, 0x00, 0x00, 0x00, 0xc0, 0x01, 0x00, 0x00};
    // A message with an unknown comprehension-required attribute still parses. The type is
    // reported in unknownRequired rather than causing a refusal.
    const auto m = parseStun(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    // Attribute types below 0x8000 are comprehension-required, so only 0x7f01 is expected.
    EXPECT_EQ(m->unknownRequired, std::vector<uint16_t>{0x7f01}) << "0xC001 is comprehension-optional";
}

TEST(StunCodec, SerialisedMessagesRoundTripWithIntegrityAndFingerprint) {
    juice::AddrRecord v4;
    juice::AddrRecord v6;
    ASSERT_TRUE(juice::addrFromNumeric("192.0.2.1", 32853, v4));
    ASSERT_TRUE(juice::addrFromNumeric("2001:db8::5", 4000, v6));

    StunMessage request;
    request.messageClass = StunClass::Request;
    request.method = StunMethod::Binding;
    request.transactionId = newTransactionId();
    request.username = "abcd:efgh";
    request.priority = 0x6e7f00ff;
    request.useCandidate = true;
    request.iceControlling = 0x0123456789abcdefULL;
    const auto key = shortTermKey("password-of-the-remote-agent");
    // With the third argument true, the output carries FINGERPRINT, which the hasFingerprint check
    // below confirms.
    const auto bytes = serializeStun(request, key, true);
    // looksLikeStun must accept the codec's own output.
    ASSERT_TRUE(looksLikeStun(bytes.data(), bytes.size()));
    const auto back = parseStun(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->transactionId, request.transactionId);
    EXPECT_EQ(back->username, request.username);
    EXPECT_EQ(back->priority, request.priority);
    EXPECT_TRUE(back->useCandidate);
    EXPECT_EQ(back->iceControlling, request.iceControlling);
    EXPECT_TRUE(back->hasFingerprint);
    EXPECT_TRUE(verifyStunIntegrity(bytes.data(), bytes.size(), *back, key));

    StunMessage turn;
    turn.messageClass = StunClass::ErrorResponse;
    turn.method = StunMethod::Allocate;
    turn.transactionId = newTransactionId();
    turn.errorCode = 438;
    turn.errorReason = "Stale Nonce";
    turn.realm = "r";
    turn.nonce = "n0nce";
    turn.mappedAddress = v4;
    turn.relayedAddress = v6;
    turn.peerAddress = v4;
    turn.lifetime = 600;
    turn.requestedTransport = 17;
    turn.channelNumber = 0x4001;
    turn.data = std::vector<uint8_t>{1, 2, 3, 4, 5};
    turn.unknownAttributes = {0x7f01, 0x7f02};
    // An error response that carries every TURN-related field is signed with a long-term key, then
    // checked field by field after a parse.
    const auto turnBytes = serializeStun(turn, longTermKey("u", "r", "p"), false);
    const auto turnBack = parseStun(turnBytes.data(), turnBytes.size());
    ASSERT_TRUE(turnBack);
    EXPECT_EQ(turnBack->messageClass, StunClass::ErrorResponse);
    EXPECT_EQ(turnBack->method, StunMethod::Allocate);
    EXPECT_EQ(turnBack->errorCode, 438);
    EXPECT_EQ(turnBack->errorReason, "Stale Nonce");
    EXPECT_EQ(juice::addrToString(*turnBack->mappedAddress), "192.0.2.1:32853");
    EXPECT_EQ(juice::addrToString(*turnBack->relayedAddress), "[2001:db8::5]:4000");
    EXPECT_EQ(juice::addrToString(*turnBack->peerAddress), "192.0.2.1:32853");
    EXPECT_EQ(turnBack->lifetime, 600U);
    EXPECT_EQ(turnBack->requestedTransport, 17);
    EXPECT_EQ(turnBack->channelNumber, 0x4001);
    EXPECT_EQ(turnBack->data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(turnBack->unknownAttributes, (std::vector<uint16_t>{0x7f01, 0x7f02}));
    EXPECT_TRUE(
        verifyStunIntegrity(turnBytes.data(), turnBytes.size(), *turnBack, longTermKey("u", "r", "p")));

    // Every method and class combination survives the type encoding.
    for (const StunMethod method :
         {StunMethod::Binding, StunMethod::Allocate, StunMethod::Refresh, StunMethod::Send, StunMethod::Data,
          StunMethod::CreatePermission, StunMethod::ChannelBind}) {
        for (const StunClass cls : {StunClass::Request, StunClass::Indication, StunClass::SuccessResponse,
                                    StunClass::ErrorResponse}) {
            // Only method and class are set. Each of the 28 combinations must keep both through
            // the class bits interleaved in the type field.
            StunMessage m;
            m.method = method;
            m.messageClass = cls;
            const auto b = serializeStun(m, {}, false);
            const auto p = parseStun(b.data(), b.size());
            ASSERT_TRUE(p);
            EXPECT_EQ(p->method, method);
            EXPECT_EQ(p->messageClass, cls);
        }
    }
}

} // namespace
} // namespace quor::ice
