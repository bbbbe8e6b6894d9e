/*
 * Tests the fixed table of quality presets (lookup by index, by id and as a label list) and the
 * loading and saving of the signalling host and port through QSettings. The application and
 * organisation names set in initTestCase decide where QSettings stores values, and init clears
 * that store before every test function, so each test starts from an empty store. The port and
 * host tests write raw values under the settings keys, which checks how loading handles bad input
 * that saving would never produce.
 */
#include "TestUserDirs.h"
#include "app/ConnectionSettings.h"
#include "signaling/SignalingConstants.h"
#include "app/QualityPreset.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <array>

class PresetsSettingsTest : public QObject {
    Q_OBJECT

private:
    TestUserDirs dirs_;

private Q_SLOTS:
    void initTestCase() {
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    }

    // Runs before every test function, so values stored by one test never reach the next.
    void init() { QSettings().clear(); }

    void presetsByIndexAndId_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bitrate");
        // Rows are ordered by height and then by frame rate, so even indices are 30 FPS and odd
        // indices are 60 FPS.
        QTest::newRow("0") << 0 << "720p30"
                           << "720p / 30 FPS" << 1280 << 720 << 30 << 4000;
        QTest::newRow("1") << 1 << "720p60"
                           << "720p / 60 FPS" << 1280 << 720 << 60 << 7000;
        QTest::newRow("2") << 2 << "1080p30"
                           << "1080p / 30 FPS" << 1920 << 1080 << 30 << 8000;
        QTest::newRow("3") << 3 << "1080p60"
                           << "1080p / 60 FPS" << 1920 << 1080 << 60 << 15000;
        QTest::newRow("4") << 4 << "2k30"
                           << "2K / 30 FPS" << 2560 << 1440 << 30 << 16000;
        QTest::newRow("5") << 5 << "2k60"
                           << "2K / 60 FPS" << 2560 << 1440 << 60 << 28000;
    }

    void presetsByIndexAndId() {
        QFETCH(int, index);
        QFETCH(QString, id);
        QFETCH(QString, label);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, fps);
        QFETCH(int, bitrate);
        const auto preset = quor::qualityPresetAt(index);
        QVERIFY(preset.has_value());
        QCOMPARE(preset->idText(), id);
        QCOMPARE(preset->labelText(), label);
        QCOMPARE(preset->width, width);
        QCOMPARE(preset->height, height);
        QCOMPARE(preset->fps, fps);
        QCOMPARE(preset->defaultBitrateKbps, bitrate);
        // The lookup by id must return the same index, so the two lookups agree for every preset.
        QCOMPARE(quor::qualityPresetIndex(id), std::optional<int>(index));
        // The Host page splits the index into resolution and frame-rate choices.
        QCOMPARE(preset->fps, index % 2 == 0 ? 30 : 60);
        constexpr std::array kHeights{720, 1080, 1440};
        QCOMPARE(preset->height, kHeights[static_cast<std::size_t>(index / 2)]);
    }

    void lookupsThatFindNothing() {
        // -1 is below the range and 6 is one past the last preset, so valid indices are 0 to 5.
        for (const int index : {-1, 6, 100}) {
            QVERIFY(!quor::qualityPresetAt(index).has_value());
        }
        // Ids match only exactly: a different letter case, a leading or trailing space, or an
        // empty id all find nothing.
        for (const char* id : {"2K30", "720P30", " 720p30", "720p30 ", ""}) {
            QVERIFY2(!quor::qualityPresetIndex(QString::fromLatin1(id)).has_value(), id);
        }
        const QStringList labels = quor::qualityPresetLabels();
        QCOMPARE(labels.size(), 6);
        QCOMPARE(labels.first(), QStringLiteral("720p / 30 FPS"));
        QCOMPARE(labels.last(), QStringLiteral("2K / 60 FPS"));
    }

    void emptyStoreLoadsDefaults() {
        const quor::ConnectionSettings settings = quor::loadConnectionSettings();
        QCOMPARE(settings.signalingServerHost, quor::signaling::kBuiltInSignalingHost);
        QCOMPARE(settings.signalingServerPort, quint16(443));
    }

    void storedPorts_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("loaded");
        // Out-of-range numbers (0, 65536, -1) and non-numeric text fall back to 443. The bounds 1
        // and 65535 are kept, and numeric text such as "8443" is converted to a number.
        QTest::newRow("0") << QVariant(0) << 443;
        QTest::newRow("65536") << QVariant(65536) << 443;
        QTest::newRow("-1") << QVariant(-1) << 443;
        QTest::newRow("text") << QVariant(QStringLiteral("https")) << 443;
        QTest::newRow("1") << QVariant(1) << 1;
        QTest::newRow("65535") << QVariant(65535) << 65535;
        QTest::newRow("8443 as text") << QVariant(QStringLiteral("8443")) << 8443;
    }

    void storedPorts() {
        QFETCH(QVariant, stored);
        QFETCH(int, loaded);
        // The raw variant is written directly, bypassing saveConnectionSettings, so only the
        // checks in loadConnectionSettings decide the result.
        QSettings().setValue(QLatin1String(quor::kSignalingPortKey), stored);
        QCOMPARE(int(quor::loadConnectionSettings().signalingServerPort), loaded);
    }

    void hostIsTrimmedOnLoadAndSave() {
        QSettings().setValue(QLatin1String(quor::kSignalingHostKey),
                             QStringLiteral("  rooms.example.org \t"));
        QCOMPARE(quor::loadConnectionSettings().signalingServerHost, QStringLiteral("rooms.example.org"));

        QSettings().setValue(QLatin1String(quor::kSignalingHostKey), QStringLiteral("   "));
        // A whitespace-only host loads as an empty string, not as the built-in default host.
        QCOMPARE(quor::loadConnectionSettings().signalingServerHost, QString());

        // The host is trimmed before it is written, so the stored value and the loaded value both
        // lack the spaces.
        quor::saveConnectionSettings({QStringLiteral(" saved.example.org "), 8443});
        QCOMPARE(QSettings().value(QLatin1String(quor::kSignalingHostKey)).toString(),
                 QStringLiteral("saved.example.org"));
        QCOMPARE(QSettings().value(QLatin1String(quor::kSignalingPortKey)).toInt(), 8443);
        const quor::ConnectionSettings loaded = quor::loadConnectionSettings();
        QCOMPARE(loaded.signalingServerHost, QStringLiteral("saved.example.org"));
        QCOMPARE(loaded.signalingServerPort, quint16(8443));
    }
};

QTEST_GUILESS_MAIN(PresetsSettingsTest)
#include "tst_presets_settings.moc"
