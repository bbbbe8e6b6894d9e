/*
 * Tests that PortalColorSchemeSource reads the colour-scheme setting over D-Bus when it is built
 * and follows SettingChanged signals afterwards. initTestCase starts a dbus-daemon and exports its
 * address as DBUS_SESSION_BUS_ADDRESS, so the session bus the code under test uses is this private
 * daemon. A fake Settings object is registered under the portal's service name on a separate named
 * connection and answers Read from its own thread. Each test sets the fake's value before
 * constructing a source, because scheme() is checked straight after construction.
 */
#include "app/PortalColorSchemeSource.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

using Scheme = quor::ColorSchemeSource::Scheme;

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The settings interface of a desktop portal, served from its own bus connection.
class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Atomic because the test thread writes it while Read runs on portalThread_. The tests use 1
    // for dark, 2 for light and 0 for no preference.
    std::atomic<uint> colorScheme = 0;

public Q_SLOTS:
    // Like the real portal, Read wraps the value in a second variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        // Only the appearance group's color-scheme key yields a number; any other group or key
        // gets a string, so a source that asks for the wrong key cannot get a valid scheme.
        if (group == kAppearance && key == kColorScheme) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme.load())));
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QStringLiteral("other"))));
    }

Q_SIGNALS:
    // The object never emits this itself; changeSetting builds the signal as a raw message on the
    // portal's connection.
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

} // namespace

// Talks to a fake portal over a private session bus (a dbus-daemon started for this test only). The
// portal answers from a thread of its own, since the program's read blocks the main thread.
class PortalSchemeTest : public QObject {
    Q_OBJECT

private:
    QProcess daemon_;
    std::unique_ptr<QDBusConnection> portalBus_;
    QThread portalThread_;
    FakePortalSettings* portal_ = nullptr;

    // The key is always color-scheme and only the group varies, with the value wrapped once. A
    // failed QVERIFY here returns only from this helper, but the failure is still recorded.
    void changeSetting(const QString& group, uint value) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << group << kColorScheme << QVariant::fromValue(QDBusVariant(value));
        QVERIFY(portalBus_->send(signal));
    }

private Q_SLOTS:
    void initTestCase() {
        // --print-address=1 makes the daemon write its bus address to stdout, and the first line
        // read afterwards is that address.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address=1")});
        QVERIFY(daemon_.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(daemon_.canReadLine(), 10000);
        const QByteArray address = daemon_.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // This must be set before any source is created, so a session-bus connection made later
        // reaches this daemon rather than the desktop's.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        portalBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-portal")));
        QVERIFY(portalBus_->isConnected());
        portal_ = new FakePortalSettings;
        // The object moves to portalThread_ before it is registered, so incoming Read calls are
        // delivered on that thread while the main thread blocks on its call.
        portal_->moveToThread(&portalThread_);
        portalThread_.start();
        QVERIFY(portalBus_->registerObject(kPath, portal_, QDBusConnection::ExportAllSlots));
        // The service name is claimed last, so a client that finds the name also finds the object
        // at kPath.
        QVERIFY(portalBus_->registerService(kService));
    }

    void cleanupTestCase() {
        // The object is unregistered and its thread stopped before delete, so no call can be
        // delivered to a destroyed object.
        portalBus_->unregisterObject(kPath);
        portalThread_.quit();
        QVERIFY(portalThread_.wait(5000));
        delete portal_;
        portalBus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
        daemon_.terminate();
        QVERIFY(daemon_.waitForFinished(5000));
    }

    void readsThePreferenceAtStart_data() {
        QTest::addColumn<uint>("value");
        QTest::addColumn<Scheme>("scheme");
        QTest::newRow("prefer dark") << 1u << Scheme::Dark;
        QTest::newRow("prefer light") << 2u << Scheme::Light;
        QTest::newRow("no preference") << 0u << Scheme::Unknown;
    }

    void readsThePreferenceAtStart() {
        QFETCH(uint, value);
        QFETCH(Scheme, scheme);
        portal_->colorScheme = value;
        quor::PortalColorSchemeSource source;
        QCOMPARE(source.scheme(), scheme);
    }

    void followsTheChangeSignal() {
        portal_->colorScheme = 1;
        quor::PortalColorSchemeSource source;
        QCOMPARE(source.scheme(), Scheme::Dark);
        QSignalSpy changed(&source, &quor::ColorSchemeSource::schemeChanged);
        // Another group's setting is no colour-scheme change.
        changeSetting(QStringLiteral("org.gnome.desktop.interface"), 2);
        changeSetting(kAppearance, 2);
        QVERIFY(changed.wait(5000));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(source.scheme(), Scheme::Light);
    }

    void withoutAPortalTheSchemeIsUnknown() {
        // Dropping the name makes the portal absent; it is registered again so the fixture is left
        // as initTestCase set it up.
        QVERIFY(portalBus_->unregisterService(kService));
        quor::PortalColorSchemeSource source;
        QCOMPARE(source.scheme(), Scheme::Unknown);
        QVERIFY(portalBus_->registerService(kService));
    }
};

QTEST_GUILESS_MAIN(PortalSchemeTest)
#include "tst_portal_scheme.moc"
