/*
 * Checks a signaling message's "type" field against the three WebRTC payload names; a missing or
 * non-string type is rejected.
 */
#include "transport/WebRtcSignal.h"

#include <QJsonValue>

namespace quor {

bool WebRtcSignal::isWebRtcSignal(const QJsonObject& message) {
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!type.isString())
        return false;
    const QString name = type.toString();
    return name == kDescriptionType || name == kCandidateType || name == kRestartType;
}

} // namespace quor
