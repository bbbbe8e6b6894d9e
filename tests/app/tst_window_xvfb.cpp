#include "FakeColorSchemeSource.h"
#include "TestUserDirs.h"
#include "app/MainWindow.h"
#include "app/SettingsPage.h"
#include "app/UiTheme.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWidget>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quorvane_UiPlugin)

using Scheme = quor::ColorSchemeSource::Scheme;

namespace {

// The top-level windows of the private X server, as xwininfo lists them.
QString windowTree() {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(5000)) {
        return {};
    }
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

} // namespace

// Runs against a private Xvfb display on the xcb platform, the way a desktop shows the program.
class WindowXvfbTest : public QObject {
    Q_OBJECT

private:
    TestUserDirs dirs_;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // No session bus: the colour-scheme reader must not reach the machine's desktop.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quor-test-bus");
        QApplication::setApplicationName(QStringLiteral("Quorvane"));
        QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    }

    void programOpensItsWindow() {
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(QUORVANE_BINARY), {QStringLiteral("--unknown-option")});
        QVERIFY(program.waitForStarted(5000));
        const auto stop = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        // A 1280x800 top-level window titled "Quorvane" appears; unknown options change nothing.
        const QRegularExpression window(
            QStringLiteral("\"Quorvane\": \\(\"quorvane\" \"Quorvane\"\\)\\s+1280x800"));
        QTRY_VERIFY_WITH_TIMEOUT(windowTree().contains(window), 20000);
        QCOMPARE(program.state(), QProcess::Running);
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }

    void startPageShowsAndNavigationWorks() {
        quor::setupApplicationStyle(*qobject_cast<QApplication*>(qApp), Scheme::Dark);
        quor::MainWindow window(nullptr, new FakeColorSchemeSource(Scheme::Dark));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(1280, 800));

        // The title bar and the rail of the Start page are drawn in the dark theme.
        QTRY_COMPARE(window.grab().toImage().pixelColor(640, 5), QColor(QStringLiteral("#1E2124")));
        const QImage shown = window.grab().toImage();
        QCOMPARE(shown.pixelColor(100, 700), QColor(QStringLiteral("#1B1E21")));
        // Rendered through OpenGL here, unlike the offscreen screenshots: kept to check the icons' edges.
        const QString folder =
            qEnvironmentVariable("QUOR_TEST_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(shown.save(folder + QStringLiteral("/start-dark-xcb.png")));

        auto* stack = qobject_cast<QStackedWidget*>(window.centralWidget());
        auto* start = window.findChild<QQuickWidget*>(QStringLiteral("StartPage"));
        QCOMPARE(stack->currentWidget(), start);
        QVERIFY(QMetaObject::invokeMethod(start->rootObject(), "settingsRequested"));
        QPointer<quor::SettingsPage> settings = window.findChild<quor::SettingsPage*>();
        QVERIFY(settings != nullptr);
        QCOMPARE(stack->currentWidget(), settings.data());
        settings->requestBack();
        QCOMPARE(stack->currentWidget(), start);
        QTRY_VERIFY(settings.isNull());

        window.requestClose();
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(WindowXvfbTest)
#include "tst_window_xvfb.moc"
