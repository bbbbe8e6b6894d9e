#pragma once

#include <QObject>

namespace quor {

class ColorSchemeSource;

// The user's theme mode (0 follow the system, 1 dark, 2 light), kept in "appearance/themeMode", and the
// resulting dark flag that the widget style, and through `Theme.dark` every QML page, follow.
// Lives on the GUI thread.
class ThemeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    // Adopts `systemScheme` as a child; without one it reads the desktop portal.
    explicit ThemeController(QObject* parent = nullptr, ColorSchemeSource* systemScheme = nullptr);
    ~ThemeController() override;

    int mode() const { return mode_; }
    bool dark() const { return dark_; }
    void setMode(int value);

    // Recomputes the flag and re-applies the widget theme, even when the flag stays the same.
    void refresh();

Q_SIGNALS:
    void modeChanged();
    void darkChanged();

private:
    bool computeDark() const;
    void applyWidgetTheme(bool dark) const;

    ColorSchemeSource* systemScheme_;
    int mode_ = 0;
    bool dark_ = true;
};

} // namespace quor
