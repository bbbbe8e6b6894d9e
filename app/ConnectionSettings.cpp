/*
 * Maps the two connection keys of the default QSettings store to ConnectionSettings and back,
 * trimming the host on both paths.
 */
#include "app/ConnectionSettings.h"

#include "signaling/SignalingConstants.h"

#include <QSettings>

namespace quor {

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

} // namespace

ConnectionSettings loadConnectionSettings() {
    const QSettings store;
    ConnectionSettings settings;
    settings.signalingServerHost =
        store.value(QLatin1String(kSignalingHostKey), signaling::kBuiltInSignalingHost)
            .toString()
            .trimmed();
    settings.signalingServerPort = kDefaultSignalingPort;
    // toInt() gives 0 for text that is not a number, so that text fails the range check just as
    // 70000 does, and the port stays 443.
    const int port = store.value(QLatin1String(kSignalingPortKey), kDefaultSignalingPort).toInt();
    if (port >= kMinPort && port <= kMaxPort) {
        settings.signalingServerPort = static_cast<quint16>(port);
    }
    return settings;
}

void saveConnectionSettings(const ConnectionSettings& settings) {
    QSettings store;
    store.setValue(QLatin1String(kSignalingHostKey), settings.signalingServerHost.trimmed());
    store.setValue(QLatin1String(kSignalingPortKey), static_cast<int>(settings.signalingServerPort));
}

} // namespace quor
