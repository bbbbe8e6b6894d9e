// Feeds arbitrary bytes to the star sessions' readers of server messages and host payloads, as they
// would meet them in a text frame, and checks the promises the sessions rely on.
#include "signaling/star/StarProtocol.h"
#include "transport/WebRtcSignal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace quor;

void require(bool condition) {
    if (!condition)
        std::abort();
}

void checkPayload(const QJsonObject& payload) {
    const star::WelcomeCheck welcome = star::checkWelcome(payload);
    if (welcome == star::WelcomeCheck::Valid) {
        require(star::readProtocol(payload) == star::kProtocolVersion);
        require(!WebRtcSignal::isWebRtcSignal(payload));
    }
    star::isValidHello(payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const star::ServerEnvelope envelope = star::readServerEnvelope(bytes);
    if (envelope.status != star::ServerEnvelope::Status::Valid) {
        require(envelope.type.isEmpty());
        return 0;
    }
    require(star::readProtocol(envelope.object) == star::kProtocolVersion);
    const star::ServerError error = star::readServerError(envelope.object);
    require(!error.failureText().isEmpty());
    if (star::isRoomCode(star::readText(envelope.object, QLatin1String("roomCode"))))
        require(star::readText(envelope.object, QLatin1String("roomCode")).toLatin1().size() ==
                star::kRoomCodeLength);
    star::readViewerId(envelope.object);
    checkPayload(star::readObject(envelope.object, QLatin1String("payload")));
    checkPayload(star::readObject(envelope.object, QLatin1String("hello")));
    return 0;
}
