/*
 * Tracks the desktop's colour preference through the portal's Settings interface. The constructor
 * subscribes to SettingChanged, then reads the current value with a blocking call. Both the read
 * reply and later change signals go through schemeFromPortalValue(), which peels off D-Bus variant
 * layers and maps 1 to Dark, 2 to Light and everything else to Unknown. The handler keeps only the
 * one appearance key and replaces scheme_ on each match.
 */
#include "app/PortalColorSchemeSource.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace quor {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// The start-up read must never hold the window back for long when a portal hangs.
constexpr int kReadTimeoutMs = 1000;

// Portal values of "color-scheme".
constexpr uint kPreferDark = 1;
constexpr uint kPreferLight = 2;

// Example: a Read reply holding a variant around a variant around the number 1 takes two turns to
// unwrap and breaks on the third, returning the plain 1.
QVariant unwrapDBusVariants(QVariant value) {
    // Settings.Read wraps the value in a second variant; the change signal carries one level. The depth
    // bound keeps a malformed reply from looping.
    constexpr int kMaxDepth = 4;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
            value = qvariant_cast<QDBusVariant>(value).variant();
            continue;
        }
        if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const auto argument = qvariant_cast<QDBusArgument>(value);
            // A QDBusArgument holding a structure or array stays wrapped, so the caller's toUInt()
            // fails and the result is Unknown.
            if (argument.currentType() == QDBusArgument::VariantType) {
                value = qdbus_cast<QDBusVariant>(argument).variant();
                continue;
            }
        }
        break;
    }
    return value;
}

} // namespace

PortalColorSchemeSource::PortalColorSchemeSource(QObject* parent)
    : ColorSchemeSource(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(handleSettingChanged(QString, QString, QDBusVariant)));
    scheme_ = readCurrentScheme();
}

PortalColorSchemeSource::~PortalColorSchemeSource() = default;

ColorSchemeSource::Scheme PortalColorSchemeSource::schemeFromPortalValue(const QVariant& value) {
    const QVariant plain = unwrapDBusVariants(value);
    bool ok = false;
    const uint number = plain.toUInt(&ok);
    if (!ok) {
        return Scheme::Unknown;
    }
    if (number == kPreferDark) {
        return Scheme::Dark;
    }
    if (number == kPreferLight) {
        return Scheme::Light;
    }
    return Scheme::Unknown;
}

ColorSchemeSource::Scheme PortalColorSchemeSource::readCurrentScheme() const {
    QDBusMessage request = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                          QStringLiteral("Read"));
    request << kAppearanceGroup << kColorSchemeKey;
    // Blocks the GUI thread for at most kReadTimeoutMs; a timeout or a missing portal comes back
    // as an error reply and reads as Unknown.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(request, QDBus::Block, kReadTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return Scheme::Unknown;
    }
    return schemeFromPortalValue(reply.arguments().constFirst());
}

void PortalColorSchemeSource::handleSettingChanged(const QString& group, const QString& key,
                                                   const QDBusVariant& value) {
    // SettingChanged reports every key of every group, so all but the colour-scheme key are
    // ignored.
    if (group != kAppearanceGroup || key != kColorSchemeKey) {
        return;
    }
    scheme_ = schemeFromPortalValue(value.variant());
    Q_EMIT schemeChanged();
}

} // namespace quor
