/*
 * Turns the stored theme mode and the desktop's preference into one dark flag. refresh() computes
 * it, applies the matching palette and style sheet to the widget application, and emits
 * darkChanged() only when the flag flips. Desktop changes trigger refresh() only in
 * follow-the-system mode, while setMode() stores the new mode and then refreshes.
 */
#include "app/ThemeController.h"

#include "app/ColorSchemeSource.h"
#include "app/PortalColorSchemeSource.h"
#include "app/UiTheme.h"

#include <QApplication>
#include <QSettings>

namespace quor {

namespace {

const QString kThemeModeKey = QStringLiteral("appearance/themeMode");

constexpr int kModeFollowSystem = 0;
constexpr int kModeDark = 1;
constexpr int kModeLight = 2;

bool isValidMode(int value) {
    return value >= kModeFollowSystem && value <= kModeLight;
}

} // namespace

ThemeController::ThemeController(QObject* parent, ColorSchemeSource* systemScheme)
    : QObject(parent)
    , systemScheme_(systemScheme != nullptr ? systemScheme : new PortalColorSchemeSource) {
    systemScheme_->setParent(this);
    const int stored = QSettings().value(kThemeModeKey, kModeFollowSystem).toInt();
    // An invalid stored value reads as "follow the system" and stays in the store until the next choice.
    mode_ = isValidMode(stored) ? stored : kModeFollowSystem;
    connect(systemScheme_, &ColorSchemeSource::schemeChanged, this, [this] {
        if (mode_ == kModeFollowSystem) {
            refresh();
        }
    });
    // dark_ starts true, so this first refresh emits darkChanged() only when the result is light.
    refresh();
}

ThemeController::~ThemeController() = default;

void ThemeController::setMode(int value) {
    if (!isValidMode(value) || value == mode_) {
        return;
    }
    mode_ = value;
    QSettings().setValue(kThemeModeKey, mode_);
    Q_EMIT modeChanged();
    refresh();
}

void ThemeController::refresh() {
    const bool flag = computeDark();
    applyWidgetTheme(flag);
    if (flag != dark_) {
        dark_ = flag;
        Q_EMIT darkChanged();
    }
}

bool ThemeController::computeDark() const {
    if (mode_ == kModeDark) {
        return true;
    }
    if (mode_ == kModeLight) {
        return false;
    }
    // An unknown desktop preference counts as dark.
    return systemScheme_->scheme() != ColorSchemeSource::Scheme::Light;
}

void ThemeController::applyWidgetTheme(bool dark) const {
    // Without a QApplication, as under a plain QGuiApplication, no widget theme is applied and
    // only the flag changes.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        applyApplicationTheme(*app, dark);
    }
}

} // namespace quor
