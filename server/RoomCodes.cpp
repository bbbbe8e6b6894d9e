/*
 * Draws room codes and resume tokens from the system's random generator.
 */
#include "server/RoomCodes.h"

#include "server/ServerProtocol.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace quor::roomCodes {

QString unused(const std::function<bool(const QString&)>& inUse) {
    for (;;) {
        // Below 1000000, zero-padded to six digits, e.g. 4217 becomes 004217; redrawn while inUse
        // returns true.
        const QString code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000),
                                                      server::kRoomCodeDigits, 10, QLatin1Char('0'));
        if (!inUse(code)) {
            return code;
        }
    }
}

QString resumeToken() {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    // Eight 32-bit words give 32 bytes, hex-encoded to 64 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

} // namespace quor::roomCodes
