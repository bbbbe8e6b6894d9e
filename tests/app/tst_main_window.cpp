/*
 * Tests the main window as a whole. The tests cover its fixed frameless size and start page,
 * navigation to the settings page and back, and recolouring by theme. They also check that every
 * settings control can be brought into view by wheel and by focus, and save screenshots of both
 * pages in each theme. Each test builds a new window over a fake system colour scheme, and init
 * clears the stored settings. That way no test inherits another's theme mode or saved address.
 */
#include "FakeColorSchemeSource.h"
#include "TestUserDirs.h"
#include "app/MainWindow.h"
#include "app/SettingsPage.h"
#include "app/ThemeController.h"
#include "app/UiTheme.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// Links in the statically built UI module's QML plugin, so the pages can import its types when
// they load.
Q_IMPORT_QML_PLUGIN(Quorvane_UiPlugin)

using quor::MainWindow;
using Scheme = quor::ColorSchemeSource::Scheme;

namespace {

// The window background colours of the dark and light themes, compared against the shell's
// "background" item.
const QColor kDarkWindow(QStringLiteral("#17191B"));
const QColor kLightWindow(QStringLiteral("#F2F2F3"));

QStackedWidget* stackOf(MainWindow& window) {
    return qobject_cast<QStackedWidget*>(window.centralWidget());
}

// Looked up by object name among all descendants of the window; null when absent.
QQuickWidget* startView(MainWindow& window) {
    return window.findChild<QQuickWidget*>(QStringLiteral("StartPage"));
}

quor::SettingsPage* settingsPage(MainWindow& window) {
    return window.findChild<quor::SettingsPage*>(QStringLiteral("SettingsPage"));
}

// Null only when no settings page exists. The page is expected to host exactly one QQuickWidget.
QQuickItem* settingsRoot(MainWindow& window) {
    quor::SettingsPage* page = settingsPage(window);
    return page != nullptr ? page->findChild<QQuickWidget*>()->rootObject() : nullptr;
}

// Reads the root's "background" property as an item, then that item's "color". Both properties
// must exist.
QColor shellGround(QQuickItem* shellRoot) {
    auto* background = shellRoot->property("background").value<QQuickItem*>();
    return background->property("color").value<QColor>();
}

// Invoking the start page's settingsRequested signal stands in for the user asking for settings.
void openSettings(MainWindow& window) {
    QVERIFY(QMetaObject::invokeMethod(startView(window)->rootObject(), "settingsRequested"));
}

QString screenshotPath(const QString& name) {
    // Screenshots go under QUOR_TEST_BINARY_DIR when it is set, otherwise under the system's
    // temporary folder.
    const QString folder =
        qEnvironmentVariable("QUOR_TEST_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

// A picture of a page: the right size and more than a blank ground.
void saveScreenshot(QQuickWidget* view, const QString& name) {
    const QImage image = view->grabFramebuffer();
    QCOMPARE(image.size(), QSize(1280, 800));
    // The centre (640, 400) or the point (300, 200) must differ in colour from the corner (5, 5).
    // A page that drew only its background fails both comparisons.
    QVERIFY(image.pixelColor(640, 400) != image.pixelColor(5, 5) ||
            image.pixelColor(300, 200) != image.pixelColor(5, 5));
    QVERIFY(image.save(screenshotPath(name)));
}

// The controls inside `container` that the user can operate: those in the Tab chain, shown.
QList<QQuickItem*> focusableItems(QQuickItem* container) {
    QList<QQuickItem*> found;
    // Walks the item tree breadth-first from the container's children; the container itself is
    // never tested. An invisible item is skipped together with its whole subtree, since hidden
    // children cannot be operated either.
    QList<QQuickItem*> pending = container->childItems();
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (!item->isVisible()) {
            continue;
        }
        if (item->activeFocusOnTab()) {
            found << item;
        }
        pending << item->childItems();
    }
    return found;
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private:
    TestUserDirs dirs_;
    FakeColorSchemeSource* system_ = nullptr;

    // Each call makes a new fake source and hands it to the window. system_ keeps the latest one
    // so a test can change the system scheme afterwards.
    std::unique_ptr<MainWindow> makeWindow(Scheme scheme) {
        system_ = new FakeColorSchemeSource(scheme);
        auto window = std::make_unique<MainWindow>(nullptr, system_);
        window->show();
        return window;
    }

private Q_SLOTS:
    void initTestCase() {
        QApplication::setApplicationName(QStringLiteral("Quorvane"));
        QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        QApplication::setOrganizationName(QStringLiteral("Quorvane"));
        // Dark is used for the application style at setup. Each test's actual theme comes from its
        // window's fake source and the stored mode.
        quor::setupApplicationStyle(*qobject_cast<QApplication*>(qApp), Scheme::Dark);
    }

    // Clearing QSettings before each test stops values written by one test, such as the theme mode
    // the appearance control stores, from reaching the next.
    void init() { QSettings().clear(); }

    void startsFramelessAtFixedSizeOnTheStartPage() {
        auto window = makeWindow(Scheme::Dark);
        QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window->minimumSize(), QSize(1280, 800));
        QCOMPARE(window->maximumSize(), QSize(1280, 800));
        QCOMPARE(window->windowTitle(), QStringLiteral("Quorvane"));

        QQuickWidget* start = startView(*window);
        QVERIFY(start != nullptr);
        QCOMPARE(start->status(), QQuickWidget::Ready);
        QCOMPARE(stackOf(*window)->currentWidget(), start);
        // At first only the start page is in the stack; the settings page is created when it is
        // first asked for.
        QCOMPARE(stackOf(*window)->count(), 1);
        QQuickItem* root = start->rootObject();
        QCOMPARE(root->property("activeRole").toString(), QStringLiteral("Home"));
        QCOMPARE(root->size(), QSizeF(1280, 800));
        auto* version = root->findChild<QQuickItem*>(QStringLiteral("versionLabel"));
        QCOMPARE(version->property("text").toString(), QStringLiteral("v0.1.0"));

        // The start page's QML context exposes the window itself as windowController, and a
        // ThemeController as themeController.
        QQmlContext* context = start->engine()->rootContext();
        QCOMPARE(context->contextProperty(QStringLiteral("windowController")).value<QObject*>(),
                 window.get());
        QVERIFY(qobject_cast<quor::ThemeController*>(
            context->contextProperty(QStringLiteral("themeController")).value<QObject*>()));
    }

    void startPageColumnIsCentred() {
        auto window = makeWindow(Scheme::Dark);
        QQuickItem* root = startView(*window)->rootObject();
        auto* column = root->findChild<QQuickItem*>(QStringLiteral("pageContent"));
        auto* host = root->findChild<QQuickItem*>(QStringLiteral("contentHost"));
        // QTRY waits for the layout to settle after show().
        QTRY_COMPARE(column->width(), 900.0);
        // The content area is 1080 wide right of the rail; the column sits 90 from its left edge.
        QCOMPARE(host->width(), 1080.0);
        // 1280 - 1080 leaves 200 for the rail, and (1080 - 900) / 2 = 90 centres the column in the
        // content area.
        QCOMPARE(column->mapToItem(host, QPointF(0, 0)).x(), 90.0);
    }

    void navigationCreatesReusesAndDeletesTheSettingsPage() {
        auto window = makeWindow(Scheme::Dark);
        openSettings(*window);
        QPointer<quor::SettingsPage> first = settingsPage(*window);
        QVERIFY(first != nullptr);
        QCOMPARE(stackOf(*window)->currentWidget(), first.data());
        // The settings QML's backend property is the SettingsPage object itself.
        QCOMPARE(settingsRoot(*window)->property("backend").value<QObject*>(), first.data());

        // Asking again reuses the same page, so the stack still holds exactly two widgets.
        openSettings(*window);
        QCOMPARE(settingsPage(*window), first.data());
        QCOMPARE(stackOf(*window)->count(), 2);

        // Home on the rail goes back through the page object; the page goes once the event loop runs.
        QQuickItem* root = settingsRoot(*window);
        // Invoking homeRequested on the settings root stands in for the rail's Home button.
        QVERIFY(QMetaObject::invokeMethod(root, "homeRequested"));
        QCOMPARE(stackOf(*window)->currentWidget(), startView(*window));
        QCOMPARE(stackOf(*window)->count(), 1);
        // The page is deleted later rather than at once, so the QPointer becomes null only after
        // the event loop runs; QTRY polls for that.
        QTRY_VERIFY(first.isNull());

        // After the old page is gone, asking for settings builds a new page and shows it.
        openSettings(*window);
        QVERIFY(settingsPage(*window) != nullptr);
        QCOMPARE(stackOf(*window)->currentWidget(), settingsPage(*window));
    }

    void escapeOnTheSettingsPageGoesBack() {
        auto window = makeWindow(Scheme::Dark);
        // The window must be exposed and active before the Escape click, so that the key event
        // reaches it.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        openSettings(*window);
        QPointer<quor::SettingsPage> page = settingsPage(*window);
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QCOMPARE(stackOf(*window)->currentWidget(), startView(*window));
        QTRY_VERIFY(page.isNull());
    }

    void themeChangesRecolourEveryOpenPage() {
        auto window = makeWindow(Scheme::Dark);
        openSettings(*window);
        QQuickItem* start = startView(*window)->rootObject();
        QQuickItem* settings = settingsRoot(*window);
        QCOMPARE(shellGround(start), kDarkWindow);
        QCOMPARE(shellGround(settings), kDarkWindow);

        // The appearance control writes the mode straight into the controller.
        auto* control = settings->findChild<QQuickItem*>(QStringLiteral("themeControl"));
        // Index 2 selects light and is stored as mode 2. Both open pages must recolour at once,
        // without waiting.
        QVERIFY(QMetaObject::invokeMethod(control, "select", Q_ARG(QVariant, 2)));
        QCOMPARE(QSettings().value(QStringLiteral("appearance/themeMode")).toInt(), 2);
        QCOMPARE(shellGround(start), kLightWindow);
        QCOMPARE(shellGround(settings), kLightWindow);

        QVERIFY(QMetaObject::invokeMethod(control, "select", Q_ARG(QVariant, 0)));
        QCOMPARE(shellGround(start), kDarkWindow);
        // With mode 0 selected, the pages follow the system scheme. A change of the fake source
        // alone recolours both pages, and the control stays on index 0.
        system_->change(Scheme::Light);
        QCOMPARE(shellGround(start), kLightWindow);
        QCOMPARE(shellGround(settings), kLightWindow);
        QCOMPARE(control->property("currentIndex").toInt(), 0);
    }

    // Fonts with taller line boxes than the page was laid out for (Noto Sans CJK here) make it longer
    // than its view. Every control must still be reachable: by the mouse wheel, and by keyboard focus,
    // which brings it into sight. The status row only appears after a save and pushes the rest down.
    void everySettingsControlCanBeBroughtIntoView_data() {
        // A null address leaves the settings unsaved, so no status row appears. A blank address is
        // refused on save and a real one is saved; both show the status row.
        QTest::addColumn<QString>("address");
        QTest::newRow("no status") << QString();
        QTest::newRow("save refused") << QStringLiteral(" ");
        QTest::newRow("saved") << QStringLiteral("rooms.example.org");
    }

    void everySettingsControlCanBeBroughtIntoView() {
        QFETCH(QString, address);
        auto window = makeWindow(Scheme::Dark);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        openSettings(*window);
        quor::SettingsPage* page = settingsPage(*window);
        // isNull tells QString(), the "no status" row, apart from the one-space address, which is
        // not null.
        if (!address.isNull()) {
            page->setServerAddress(address);
            page->saveSettings();
            QVERIFY(!page->statusText().isEmpty());
        }
        auto* quickView = page->findChild<QQuickWidget*>();
        QQuickItem* root = settingsRoot(*window);
        // Wait until the root fills the 1280x800 window before measuring anything.
        QTRY_COMPARE(root->size(), QSizeF(1280, 800));
        // Rendering a frame settles the layouts, the status row's included.
        quickView->grabFramebuffer();
        QCOMPARE(root->findChild<QQuickItem*>(QStringLiteral("statusRow"))->isVisible(), !address.isNull());
        auto* view = root->findChild<QQuickItem*>(QStringLiteral("pageScroll"));
        QVERIFY(view != nullptr);
        // The content is clipped to the flickable, below the view's top padding.
        auto* flick = view->property("contentItem").value<QQuickItem*>();
        // The flickable's visible rectangle in scene coordinates. Its bottom must be the window's
        // 800, so controls within it are truly on screen.
        const QRectF shown = flick->mapRectToScene(QRectF(0, 0, flick->width(), flick->height()));
        QCOMPARE(shown.bottom(), 800.0);

        const QList<QQuickItem*> controls = focusableItems(view);
        QStringList names;
        for (QQuickItem* control : controls) {
            names << control->objectName();
        }
        // All five named controls must be in the Tab chain and shown, so the loops below check
        // each of them.
        for (const char* name :
             {"themeControl", "addressField", "portBox", "saveButton", "developerSwitch"}) {
            QVERIFY2(names.contains(QLatin1String(name)), name);
        }

        const auto inSight = [&shown](QQuickItem* item) {
            return shown.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
        };
        // Wheel events are aimed at the centre of the scroll view, so they land on it and not on
        // the rail.
        const QPoint overView = view->mapToScene(QPointF(view->width() / 2, view->height() / 2)).toPoint();
        ulong wheelTime = 0;
        for (QQuickItem* control : controls) {
            // Mouse: from the top of the page, the wheel alone.
            flick->setProperty("contentY", 0);
            // Each control gets at most 20 notches from the top. An angle delta of (0, -120) is
            // one standard notch, which scrolls the content down.
            for (int notch = 0; notch < 20 && !inSight(control); ++notch) {
                QWheelEvent wheel(overView, quickView->mapToGlobal(overView), QPoint(), QPoint(0, -120),
                                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                // The view paces its glide by the events' times, as a real mouse's are a moment apart.
                wheel.setTimestamp(wheelTime += 250);
                // The event is sent straight to the QQuickWidget, which passes it on to the item
                // under overView.
                QApplication::sendEvent(quickView, &wheel);
                // A notch glides the content; let it come to rest.
                QTRY_VERIFY(!flick->property("moving").toBool());
            }
            // The control must be fully inside the visible rectangle before 20 notches run out.
            QVERIFY2(inSight(control), qPrintable(control->objectName() + QStringLiteral(" by wheel")));

            // Keyboard: focus arriving with the page scrolled to either end.
            for (const qreal from : {0.0, flick->property("contentHeight").toReal() - flick->height()}) {
                // The two starting positions are the top (0) and the bottom (contentHeight minus
                // the flickable's height). Focus first goes to the root, so giving it to the
                // control is a real arrival that the page must scroll to.
                root->forceActiveFocus();
                flick->setProperty("contentY", from);
                control->forceActiveFocus(Qt::TabFocusReason);
                QVERIFY2(inSight(control), qPrintable(control->objectName() + QStringLiteral(" by focus")));
            }
        }
    }

    void screenshots_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("dark") << 1;
        QTest::newRow("light") << 2;
    }

    void screenshots() {
        QFETCH(int, mode);
        // The mode is stored before the window is built, so the window starts in it. The fake
        // system scheme is dark for both rows.
        QSettings().setValue(QStringLiteral("appearance/themeMode"), mode);
        auto window = makeWindow(Scheme::Dark);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The data tag, "dark" or "light", names the saved files.
        const QString theme = QString::fromLatin1(QTest::currentDataTag());
        saveScreenshot(startView(*window), QStringLiteral("start-") + theme);
        openSettings(*window);
        QQuickWidget* settingsView = settingsPage(*window)->findChild<QQuickWidget*>();
        QTRY_COMPARE(settingsView->rootObject()->size(), QSizeF(1280, 800));
        // Let the appearance control's thumb finish sliding to the stored mode.
        auto* thumb = settingsView->rootObject()
                          ->findChild<QQuickItem*>(QStringLiteral("themeControl"))
                          ->findChild<QQuickItem*>(QStringLiteral("thumb"));
        // The thumb rests once its x equals its width times the mode, for example two widths for
        // mode 2. Requiring width > 0 rules out a thumb that is not laid out yet.
        QTRY_VERIFY(thumb->width() > 0 && qFuzzyCompare(thumb->x(), thumb->width() * mode));
        saveScreenshot(settingsView, QStringLiteral("settings-") + theme);
        // The lower end of the page, as keyboard focus on its last control shows it.
        settingsView->rootObject()
            ->findChild<QQuickItem*>(QStringLiteral("developerSwitch"))
            ->forceActiveFocus();
        // Focus on the last control scrolls the page to its lower end before the third picture is
        // taken.
        saveScreenshot(settingsView, QStringLiteral("settings-end-") + theme);
    }
};

// QTEST_MAIN builds a QApplication here, which the window's widgets need.
QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
