/*
 * Loads the stored host, port and developer-mode flag into fields once, and lets QML edit them
 * through the setters. Each setter ignores a no-op, clears the status text and emits uiChanged().
 * saveSettings() is the only place that writes all three back. The page's QML view is built last,
 * with this object as its backend.
 */
#include "app/SettingsPage.h"

#include "app/ConnectionSettings.h"
#include "app/PageQuickView.h"

#include <QSettings>
#include <QShortcut>

namespace quor {

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

const QUrl kPageSource(QStringLiteral("qrc:/qt/qml/Quorvane/Ui/SettingsPage.qml"));

} // namespace

SettingsPage::SettingsPage(QWidget* parent, QQmlEngine* engine)
    : QWidget(parent)
    , engine_(engine) {
    setObjectName(QStringLiteral("SettingsPage"));
    const ConnectionSettings stored = loadConnectionSettings();
    serverAddress_ = stored.signalingServerHost;
    serverPort_ = stored.signalingServerPort;
    developerMode_ = QSettings().value(QLatin1String(kDeveloperModeKey), false).toBool();

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &SettingsPage::requestBack);

    createPageQuickView(this, engine_, kPageSource);
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::setServerAddress(const QString& address) {
    if (address == serverAddress_) {
        return;
    }
    // Kept as typed; trimming happens on save so the field does not jump while the user types.
    serverAddress_ = address;
    statusText_.clear();
    Q_EMIT uiChanged();
}

void SettingsPage::setServerPort(int port) {
    // A port outside 1 to 65535, for example 0 or 70000, is dropped without a signal, so
    // serverPort keeps its last valid value.
    if (port < kMinPort || port > kMaxPort || port == serverPort_) {
        return;
    }
    serverPort_ = port;
    statusText_.clear();
    Q_EMIT uiChanged();
}

void SettingsPage::setDeveloperMode(bool on) {
    if (on == developerMode_) {
        return;
    }
    developerMode_ = on;
    statusText_.clear();
    Q_EMIT uiChanged();
}

void SettingsPage::requestBack() {
    Q_EMIT backRequested();
}

void SettingsPage::requestHost() {
    Q_EMIT hostRequested();
}

void SettingsPage::requestViewer() {
    Q_EMIT viewerRequested();
}

void SettingsPage::saveSettings() {
    const QString trimmed = serverAddress_.trimmed();
    // An address of only spaces trims to empty: nothing is stored, not even the developer-mode
    // flag, and only the hint is shown.
    if (trimmed.isEmpty()) {
        statusText_ = tr("请输入信令服务器证书域名。");
    } else {
        // The field takes the trimmed form, so the page shows exactly what was stored.
        serverAddress_ = trimmed;
        saveConnectionSettings({serverAddress_, static_cast<quint16>(serverPort_)});
        QSettings().setValue(QLatin1String(kDeveloperModeKey), developerMode_);
        statusText_ = tr("设置已保存");
    }
    Q_EMIT uiChanged();
}

} // namespace quor
