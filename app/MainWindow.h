#pragma once

#include <QMainWindow>

class QQmlEngine;
class QQuickWidget;
class QStackedWidget;

namespace quor {

class ColorSchemeSource;
class SettingsPage;
class ThemeController;

// The program's only top-level window: frameless, fixed at 1280 x 800, its title bar drawn in QML. It
// owns the page stack, the one QML engine every page view shares and the theme controller, and moves
// between the pages. Lives on the GUI thread.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // `systemScheme` is adopted by the theme controller; null reads the desktop portal.
    explicit MainWindow(QWidget* parent = nullptr, ColorSchemeSource* systemScheme = nullptr);
    ~MainWindow() override;

    Q_INVOKABLE void minimize();
    Q_INVOKABLE void requestClose();
    Q_INVOKABLE void startSystemMove();

private Q_SLOTS:
    void showStartPage();
    void showSettingsPage();

private:
    QQuickWidget* createStartPage();

    // Children of the window (the views and pages children of the stack); the window deletes none itself.
    QStackedWidget* stack_;
    QQmlEngine* engine_;
    ThemeController* themeController_;
    QQuickWidget* startPage_;
    SettingsPage* settingsPage_ = nullptr;
};

} // namespace quor
