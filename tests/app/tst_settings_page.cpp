/*
 * Tests SettingsPage, a widget that shows its QML through a QQuickWidget on a shared engine and
 * keeps the server address, port and developer mode as properties. It covers default values,
 * tearing down the QML with the page, a broken QML file passed to createPageQuickView, port
 * bounds, the save flow and its status text, uiChanged emission, navigation signals and real
 * keyboard edits in the view. The engine and its themeController and windowController context
 * properties are created once in initTestCase. Each test builds a fresh page, and init clears
 * QSettings before each one.
 */
#include "FakeColorSchemeSource.h"
#include "TestUserDirs.h"
#include "app/ConnectionSettings.h"
#include "signaling/SignalingConstants.h"
#include "app/PageQuickView.h"
#include "app/SettingsPage.h"
#include "app/ThemeController.h"

#include <QApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// Links in the statically built UI QML module, so the engine can resolve the page's imports.
Q_IMPORT_QML_PLUGIN(Quorvane_UiPlugin)

using quor::SettingsPage;

namespace {

// These are the exact status texts the page shows after a successful save and after a save refused
// for a blank address.
const QString kSaved = QStringLiteral("设置已保存");
const QString kAddressMissing = QStringLiteral("请输入信令服务器证书域名。");

// Stands in for the main window as the title bar's controller.
class WindowControllerStub : public QObject {
    Q_OBJECT

public:
    // Empty bodies are enough because the title bar only needs these methods to exist and be
    // callable from QML.
    Q_INVOKABLE void minimize() {}
    Q_INVOKABLE void requestClose() {}
    Q_INVOKABLE void startSystemMove() {}
};

// Reads a value straight from the store, independent of what the page holds.
QVariant stored(const char* key) {
    return QSettings().value(QLatin1String(key));
}

} // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT

private:
    TestUserDirs dirs_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<quor::ThemeController> theme_;
    WindowControllerStub windowController_;

    // The page has no parent and the test owns it, so resetting the pointer destroys it; the fixed
    // size gives the QML layout real dimensions.
    std::unique_ptr<SettingsPage> makePage() {
        auto page = std::make_unique<SettingsPage>(nullptr, engine_.get());
        page->resize(1280, 800);
        return page;
    }

    // Finds a QML item by its objectName under the view's root object.
    static QQuickItem* pageItem(SettingsPage& page, const char* name) {
        return page.findChild<QQuickWidget*>()->rootObject()->findChild<QQuickItem*>(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase() {
        QApplication::setApplicationName(QStringLiteral("Quorvane"));
        QApplication::setOrganizationName(QStringLiteral("Quorvane"));
        engine_ = std::make_unique<QQmlEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The fake scheme source is fixed at dark, so the theme does not depend on the desktop
        // running the test.
        theme_ = std::make_unique<quor::ThemeController>(
            nullptr, new FakeColorSchemeSource(quor::ColorSchemeSource::Scheme::Dark));
        engine_->rootContext()->setContextProperty(QStringLiteral("themeController"), theme_.get());
        engine_->rootContext()->setContextProperty(QStringLiteral("windowController"), &windowController_);
    }

    void cleanupTestCase() {
        // The engine goes first, so it is destroyed while the themeController context property
        // still points to a live object.
        engine_.reset();
        theme_.reset();
    }

    void init() { QSettings().clear(); }

    void emptyStoreGivesDefaults() {
        auto page = makePage();
        QCOMPARE(page->objectName(), QStringLiteral("SettingsPage"));
        QCOMPARE(page->serverAddress(), quor::signaling::kBuiltInSignalingHost);
        QCOMPARE(page->serverPort(), 443);
        QCOMPARE(page->developerMode(), false);
        QCOMPARE(page->statusText(), QString());
        // Ready means the page's QML loaded without errors.
        QCOMPARE(page->findChild<QQuickWidget*>()->status(), QQuickWidget::Ready);
    }

    void destroyingThePageReleasesItsQml() {
        auto page = makePage();
        QPointer<QQuickItem> root = page->findChild<QQuickWidget*>()->rootObject();
        QVERIFY(root != nullptr);
        // The root's backend property holds the page object itself. After the page is reset, the
        // QPointer reads null, so the QML items were destroyed together with the page.
        QCOMPARE(root->property("backend").value<QObject*>(), page.get());
        page.reset();
        QVERIFY(root.isNull());
    }

    void brokenPageQmlIsLoggedAndLeavesAnEmptyView() {
        QTemporaryDir dir;
        QFile broken(dir.filePath(QStringLiteral("Broken.qml")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("import QtQuick\nItem {\n    required property var backend\n    width: \n}\n");
        broken.close();
        const QUrl source = QUrl::fromLocalFile(broken.fileName());

        QWidget page;
        // The error in its own text form; Qt's view reports it once more in its own format.
        const QRegularExpression error(QStringLiteral("^") + QRegularExpression::escape(source.toString()) +
                                           QStringLiteral(":5:1: Expected token.*"),
                                       QRegularExpression::DotMatchesEverythingOption);
        QTest::ignoreMessage(QtWarningMsg, error);
        QTest::ignoreMessage(QtWarningMsg, error);
        // Even on a load error a view is returned and parented to the given widget, with status
        // Error and no root object.
        QQuickWidget* view = quor::createPageQuickView(&page, engine_.get(), source);
        QCOMPARE(view->status(), QQuickWidget::Error);
        QVERIFY(view->rootObject() == nullptr);
        QCOMPARE(view->parentWidget(), &page);
    }

    void storedValuesAreLoaded() {
        QSettings().setValue(QLatin1String(quor::kSignalingHostKey), QStringLiteral("  rooms.example.org "));
        QSettings().setValue(QLatin1String(quor::kSignalingPortKey), 8443);
        QSettings().setValue(QLatin1String(quor::kDeveloperModeKey), true);
        auto page = makePage();
        QCOMPARE(page->serverAddress(), QStringLiteral("rooms.example.org"));
        QCOMPARE(page->serverPort(), 8443);
        QCOMPARE(page->developerMode(), true);
        // The view shows what the page object holds.
        QCOMPARE(pageItem(*page, "addressField")->property("text").toString(),
                 QStringLiteral("rooms.example.org"));
        QCOMPARE(pageItem(*page, "portBox")->property("value").toInt(), 8443);
        QCOMPARE(pageItem(*page, "developerSwitch")->property("checked").toBool(), true);
    }

    void portBounds_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("-1") << -1 << false;
        QTest::newRow("65536") << 65536 << false;
        // 443 is refused only because it already is the current value, so no signal is emitted.
        // Outside the range 1 to 65535 the port stays at 443.
        QTest::newRow("current") << 443 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("65535") << 65535 << true;
    }

    void portBounds() {
        QFETCH(int, port);
        QFETCH(bool, accepted);
        auto page = makePage();
        QSignalSpy changed(page.get(), &SettingsPage::uiChanged);
        page->setServerPort(port);
        QCOMPARE(changed.count(), accepted ? 1 : 0);
        QCOMPARE(page->serverPort(), accepted ? port : 443);
    }

    void blankAddressIsRefusedAndNothingStored() {
        auto page = makePage();
        // Setting an address does not trim or check it; the blank address is refused only when the
        // settings are saved.
        page->setServerAddress(QStringLiteral("   "));
        page->setServerPort(9000);
        page->setDeveloperMode(true);
        QSignalSpy changed(page.get(), &SettingsPage::uiChanged);
        page->saveSettings();
        // The one emission is the status update; none of the three keys is written, and the
        // untrimmed address stays on the page.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(page->statusText(), kAddressMissing);
        QCOMPARE(page->serverAddress(), QStringLiteral("   "));
        QVERIFY(!QSettings().contains(QLatin1String(quor::kSignalingHostKey)));
        QVERIFY(!QSettings().contains(QLatin1String(quor::kSignalingPortKey)));
        QVERIFY(!QSettings().contains(QLatin1String(quor::kDeveloperModeKey)));
        // A failed save shows the "alert" icon, while a successful save shows "check".
        QCOMPARE(pageItem(*page, "statusIcon")->property("name").toString(), QStringLiteral("alert"));
        QVERIFY(pageItem(*page, "statusRow")->isVisible());
    }

    void saveTrimsStoresAllAndReportsSuccess() {
        auto page = makePage();
        page->setServerAddress(QStringLiteral("  host.example.net "));
        page->setServerPort(65535);
        page->setDeveloperMode(true);
        QSignalSpy changed(page.get(), &SettingsPage::uiChanged);
        page->saveSettings();
        // Each save emits uiChanged even when nothing changed, which is why two saves give a count
        // of 2.
        page->saveSettings();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(page->statusText(), kSaved);
        QCOMPARE(page->serverAddress(), QStringLiteral("host.example.net"));
        QCOMPARE(stored(quor::kSignalingHostKey).toString(), QStringLiteral("host.example.net"));
        QCOMPARE(stored(quor::kSignalingPortKey).toInt(), 65535);
        QCOMPARE(stored(quor::kDeveloperModeKey).toBool(), true);
        QCOMPARE(pageItem(*page, "addressField")->property("text").toString(),
                 QStringLiteral("host.example.net"));
        QCOMPARE(pageItem(*page, "statusIcon")->property("name").toString(), QStringLiteral("check"));
    }

    void anyAcceptedEditClearsTheResult_data() {
        QTest::addColumn<int>("edit");
        QTest::newRow("address") << 0;
        QTest::newRow("port") << 1;
        QTest::newRow("developer mode") << 2;
    }

    void anyAcceptedEditClearsTheResult() {
        QFETCH(int, edit);
        auto page = makePage();
        // Saving the defaults first sets the success status and stores the defaults, which is why
        // the stored values later equal the defaults.
        page->saveSettings();
        QCOMPARE(page->statusText(), kSaved);
        QSignalSpy changed(page.get(), &SettingsPage::uiChanged);
        if (edit == 0) {
            page->setServerAddress(QStringLiteral("other.example.org"));
        } else if (edit == 1) {
            page->setServerPort(444);
        } else {
            page->setDeveloperMode(true);
        }
        QCOMPARE(changed.count(), 1);
        QCOMPARE(page->statusText(), QString());
        // Unsaved edits stay on the page only.
        QCOMPARE(stored(quor::kSignalingHostKey).toString(),
                 quor::signaling::kBuiltInSignalingHost);
        QCOMPARE(stored(quor::kSignalingPortKey).toInt(), 443);
        QCOMPARE(stored(quor::kDeveloperModeKey).toBool(), false);
    }

    void unchangedValuesEmitNothing() {
        auto page = makePage();
        QSignalSpy changed(page.get(), &SettingsPage::uiChanged);
        // Each setter compares the new value with the current one, so passing the current value
        // emits nothing.
        page->setServerAddress(page->serverAddress());
        page->setServerPort(page->serverPort());
        page->setDeveloperMode(page->developerMode());
        QCOMPARE(changed.count(), 0);
    }

    void navigationRequestsAlwaysEmit() {
        auto page = makePage();
        QSignalSpy back(page.get(), &SettingsPage::backRequested);
        QSignalSpy host(page.get(), &SettingsPage::hostRequested);
        QSignalSpy viewer(page.get(), &SettingsPage::viewerRequested);
        // Two rounds give two emissions of each signal; unlike the setters, navigation requests
        // emit every time they are called.
        for (int i = 0; i < 2; ++i) {
            page->requestBack();
            page->requestHost();
            page->requestViewer();
        }
        // The rail's entries reach the page object too; its own entry does nothing.
        QQuickItem* root = page->findChild<QQuickWidget*>()->rootObject();
        // homeRequested from the rail arrives as backRequested, and settingsRequested emits
        // nothing, so each count ends at 3.
        QVERIFY(QMetaObject::invokeMethod(root, "homeRequested"));
        QVERIFY(QMetaObject::invokeMethod(root, "hostRequested"));
        QVERIFY(QMetaObject::invokeMethod(root, "viewerRequested"));
        QVERIFY(QMetaObject::invokeMethod(root, "settingsRequested"));
        QCOMPARE(back.count(), 3);
        QCOMPARE(host.count(), 3);
        QCOMPARE(viewer.count(), 3);
    }

    void userEditsInTheViewReachThePageObject() {
        auto page = makePage();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* view = page->findChild<QQuickWidget*>();
        QQuickItem* field = pageItem(*page, "addressField");
        field->forceActiveFocus();
        // End moves the cursor to the end of the field, so the typed "x" is appended to the
        // default host.
        QTest::keyClick(view, Qt::Key_End);
        QTest::keyClicks(view, QStringLiteral("x"));
        QCOMPARE(page->serverAddress(), quor::signaling::kBuiltInSignalingHost + QLatin1Char('x'));

        QQuickItem* port = pageItem(*page, "portBox");
        port->forceActiveFocus();
        // Up on the focused port box steps the value from 443 to 444.
        QTest::keyClick(view, Qt::Key_Up);
        QCOMPARE(page->serverPort(), 444);

        QQuickItem* toggle = pageItem(*page, "developerSwitch");
        toggle->forceActiveFocus();
        // Space toggles the focused switch on.
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(page->developerMode(), true);

        QQuickItem* save = pageItem(*page, "saveButton");
        // Invoking the button's clicked signal directly runs the same save handler as a real
        // click.
        QVERIFY(QMetaObject::invokeMethod(save, "clicked"));
        QCOMPARE(page->statusText(), kSaved);
        QVERIFY(pageItem(*page, "statusRow")->isVisible());
    }
};

QTEST_MAIN(SettingsPageTest)
#include "tst_settings_page.moc"
