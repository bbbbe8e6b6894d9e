/*
 * Qt Test cases for the theme controller, the stylesheet builder and the portal colour-scheme
 * parser, each starting from settings cleared in init(). A Fixture hands a fake colour-scheme
 * source to a ThemeController, and the tests drive it through setMode or the fake's change calls.
 * ThemeEventLog puts the controller's modeChanged and darkChanged signals and each application
 * palette change into one list, so the order of those events can be compared. Data-driven cases
 * pair stored or system inputs with the expected mode, dark flag or parsed scheme. Several cases
 * install palettes, stylesheets and fonts on the shared QApplication, so later cases start from
 * whatever earlier ones left there.
 */
#include "FakeColorSchemeSource.h"
#include "TestUserDirs.h"
#include "app/PortalColorSchemeSource.h"
#include "app/ThemeController.h"
#include "app/UiTheme.h"

#include <QApplication>
#include <QDBusVariant>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

using quor::ColorSchemeSource;
using quor::ThemeController;
using Scheme = ColorSchemeSource::Scheme;

namespace {

// Settings key under which the tests plant the stored theme mode and read it back.
const QString kModeKey = QStringLiteral("appearance/themeMode");
// Active highlight colours that the tests compare the installed palette against to tell which
// variant was applied. ThemeEventLog logs any colour other than the dark one as light.
const QColor kDarkHighlight(QStringLiteral("#39A9FF"));
const QColor kLightHighlight(QStringLiteral("#006FBE"));

// Records, in order, the controller's signals and every installation of the application palette.
class ThemeEventLog : public QObject {
public:
    // The filter is installed on the application object, so palette events and signals land in the
    // same list in the order they happen.
    explicit ThemeEventLog(ThemeController* controller) {
        qApp->installEventFilter(this);
        connect(controller, &ThemeController::modeChanged, this,
                [this] { events.append(QStringLiteral("mode")); });
        connect(controller, &ThemeController::darkChanged, this,
                [this] { events.append(QStringLiteral("dark")); });
    }
    // Detaches from the application, so palette changes after this log is gone are no longer
    // routed to it.
    ~ThemeEventLog() override { qApp->removeEventFilter(this); }

    // Event names in arrival order: "mode", "dark", "applied-dark" or "applied-light".
    QStringList events;

protected:
    // Only palette changes on the application object count, and the Active highlight decides the
    // recorded variant. Returning false lets every event go on to its normal handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
            const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
            events.append(highlight == kDarkHighlight ? QStringLiteral("applied-dark")
                                                      : QStringLiteral("applied-light"));
        }
        return false;
    }
};

// Owns the fake scheme through the controller, which adopts it.
struct Fixture {
    // Members are initialised in declaration order, so source is set before the controller is
    // built from the same pointer. The test keeps the raw pointer only to drive scheme changes
    // while the controller lives.
    explicit Fixture(Scheme scheme)
        : source(new FakeColorSchemeSource(scheme))
        , controller(nullptr, source) {}
    FakeColorSchemeSource* source;
    ThemeController controller;
};

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

private:
    TestUserDirs dirs_;

private Q_SLOTS:
    // Each case starts with no stored mode, so a value left by an earlier case cannot decide the
    // start mode.
    void init() { QSettings().clear(); }

    // Rows expect 0 to follow the system, 1 to force dark and 2 to force light. Any other integer,
    // or text, starts in mode 0. When following, an Unknown system scheme counts as dark. Example:
    // the row "5 follows system" stores 5 with a light system and expects mode 0 with dark false.
    void storedModeDecidesStart_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<Scheme>("system");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("dark");
        QTest::newRow("absent, system dark") << QVariant() << Scheme::Dark << 0 << true;
        QTest::newRow("absent, system unknown") << QVariant() << Scheme::Unknown << 0 << true;
        QTest::newRow("absent, system light") << QVariant() << Scheme::Light << 0 << false;
        QTest::newRow("dark over light system") << QVariant(1) << Scheme::Light << 1 << true;
        QTest::newRow("light over dark system") << QVariant(2) << Scheme::Dark << 2 << false;
        QTest::newRow("5 follows system") << QVariant(5) << Scheme::Light << 0 << false;
        QTest::newRow("-1 follows system") << QVariant(-1) << Scheme::Dark << 0 << true;
        QTest::newRow("text follows system")
            << QVariant(QStringLiteral("dark")) << Scheme::Light << 0 << false;
    }

    void storedModeDecidesStart() {
        QFETCH(QVariant, stored);
        QFETCH(Scheme, system);
        QFETCH(int, mode);
        QFETCH(bool, dark);
        // An invalid QVariant stands for "nothing stored", so the key stays absent.
        if (stored.isValid()) {
            QSettings().setValue(kModeKey, stored);
        }
        Fixture f(system);
        QCOMPARE(f.controller.mode(), mode);
        QCOMPARE(f.controller.dark(), dark);
        // Construction alone must already have installed the matching palette.
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), dark ? kDarkHighlight : kLightHighlight);
        // An invalid stored value is left alone until the next accepted choice.
        QCOMPARE(QSettings().value(kModeKey), stored);
    }

    // The theme must be installed before darkChanged fires, so a receiver of darkChanged sees the
    // new palette. Going from a dark system to mode 2 must give mode, applied-light, dark.
    void choosingLightAppliesThemeBeforeDarkChanged() {
        Fixture f(Scheme::Dark);
        ThemeEventLog log(&f.controller);
        f.controller.setMode(2);
        QCOMPARE(log.events, (QStringList{"mode", "applied-light", "dark"}));
        QCOMPARE(f.controller.dark(), false);
        QCOMPARE(QSettings().value(kModeKey).toInt(), 2);
        // The light stylesheet is installed together with the palette. This colour is only
        // searched for as text in the sheet.
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("#F3F6F9")));
    }

    // Stored mode 1 on a dark system starts dark. Moving to mode 0 keeps dark true, so darkChanged
    // must stay silent while the theme is still applied again.
    void followingSystemWithSameFlagReappliesWithoutDarkChanged() {
        QSettings().setValue(kModeKey, 1);
        Fixture f(Scheme::Dark);
        // Installing an equal palette is silent, so disturb it to see the re-application.
        quor::applyApplicationTheme(*qobject_cast<QApplication*>(qApp), false);
        // The log is created after the disturbing light application, so that event is not
        // recorded.
        ThemeEventLog log(&f.controller);
        f.controller.setMode(0);
        QCOMPARE(log.events, (QStringList{"mode", "applied-dark"}));
        QCOMPARE(f.controller.dark(), true);
    }

    // Refused values: out of range, negative, and the mode the controller is already in.
    void refusedModesChangeNothing_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("3") << 3;
        QTest::newRow("-1") << -1;
        QTest::newRow("current") << 0;
    }

    void refusedModesChangeNothing() {
        QFETCH(int, value);
        Fixture f(Scheme::Dark);
        ThemeEventLog log(&f.controller);
        f.controller.setMode(value);
        // A refused value emits no signal, installs no palette and writes no setting. This
        // includes the unchanged current mode 0.
        QVERIFY(log.events.isEmpty());
        QCOMPARE(f.controller.mode(), 0);
        QVERIFY(!QSettings().contains(kModeKey));
    }

    // In mode 0 a switch to a light system applies the light theme before darkChanged, and Unknown
    // brings dark back.
    void systemSchemeIsFollowedOnlyInModeZero() {
        Fixture f(Scheme::Dark);
        ThemeEventLog log(&f.controller);
        f.source->change(Scheme::Light);
        QCOMPARE(log.events, (QStringList{"applied-light", "dark"}));
        QCOMPARE(f.controller.dark(), false);
        f.source->change(Scheme::Unknown);
        QCOMPARE(f.controller.dark(), true);

        // For each fixed mode, the opposite variant is installed by hand. If a later scheme change
        // re-applied the theme, the log would then record a palette change.
        for (const int fixedMode : {1, 2}) {
            f.controller.setMode(fixedMode);
            const bool dark = f.controller.dark();
            // Any re-application would show as a palette change back to the controller's variant.
            quor::applyApplicationTheme(*qobject_cast<QApplication*>(qApp), !dark);
            // Cleared after setMode and the deliberate opposite application, so only events caused
            // by the scheme changes remain.
            log.events.clear();
            f.source->change(Scheme::Light);
            f.source->change(Scheme::Dark);
            QVERIFY2(log.events.isEmpty(), qPrintable(log.events.join(QLatin1Char(','))));
            QCOMPARE(f.controller.dark(), dark);
        }
    }

    // The inner block destroys the first controller before a second one reads the stored mode, the
    // way a restart would.
    void chosenModeSurvivesRestart() {
        {
            Fixture f(Scheme::Dark);
            f.controller.setMode(2);
        }
        Fixture restarted(Scheme::Dark);
        QCOMPARE(restarted.controller.mode(), 2);
        QCOMPARE(restarted.controller.dark(), false);
    }

    // For each variant, the expected colours of two tokens whose names share a prefix.
    void styleSheetHasEveryTokenReplaced_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("surfaceAlt");
        QTest::addColumn<QString>("surface");
        QTest::newRow("dark") << true << QStringLiteral("#16212D") << QStringLiteral("#111923");
        QTest::newRow("light") << false << QStringLiteral("#EAF0F5") << QStringLiteral("#FFFFFF");
    }

    void styleSheetHasEveryTokenReplaced() {
        QFETCH(bool, dark);
        QFETCH(QString, surfaceAlt);
        QFETCH(QString, surface);
        const QString sheet = quor::applicationStyleSheet(dark);
        // The finished sheet must hold no '@' at all.
        QVERIFY(!sheet.contains(QLatin1Char('@')));
        QVERIFY(sheet.contains(
            QStringLiteral("QComboBox, QLineEdit, QSpinBox { min-height: 36px; padding: 1px 10px; "
                           "border: 1px solid ")));
        QVERIFY(sheet.contains(QStringLiteral("background: ") + surfaceAlt));
        // A shorter token replaced first would leave the rest of the longer one behind.
        QVERIFY(!sheet.contains(surface + QStringLiteral("Alt")));
        QVERIFY(!sheet.contains(surface + QStringLiteral("Raised")));
        // Counts rule blocks by the " {" that opens each one, so adding or removing a rule changes
        // this number.
        QCOMPARE(sheet.count(QStringLiteral(" {")), 39);
    }

    // Dark and then light again must give back exactly the first light sheet and palette, so each
    // application depends only on the flag and keeps nothing from the previous variant.
    void lightPaletteAndRepeatedApplication() {
        auto* app = qobject_cast<QApplication*>(qApp);
        quor::applyApplicationTheme(*app, false);
        const QPalette light = QApplication::palette();
        const QString lightSheet = app->styleSheet();
        QCOMPARE(light.color(QPalette::Active, QPalette::Highlight), kLightHighlight);
        // The Disabled and Inactive colour groups are set too, not only Active.
        QCOMPARE(light.color(QPalette::Disabled, QPalette::Text), QColor(QStringLiteral("#526678")));
        QCOMPARE(light.color(QPalette::Inactive, QPalette::Window), QColor(QStringLiteral("#F3F6F9")));

        quor::applyApplicationTheme(*app, true);
        QVERIFY(app->styleSheet() != lightSheet);
        quor::applyApplicationTheme(*app, false);
        QCOMPARE(app->styleSheet(), lightSheet);
        QVERIFY(QApplication::palette() == light);
    }

    // A stored 7 is out of range and follows the system, where Unknown counts as dark.
    void startUpStyle_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<Scheme>("system");
        QTest::addColumn<bool>("dark");
        QTest::newRow("7 follows a light system") << QVariant(7) << Scheme::Light << false;
        QTest::newRow("7 follows an unknown system") << QVariant(7) << Scheme::Unknown << true;
        QTest::newRow("dark over light system") << QVariant(1) << Scheme::Light << true;
        QTest::newRow("light over dark system") << QVariant(2) << Scheme::Dark << false;
    }

    void startUpStyle() {
        QFETCH(QVariant, stored);
        QFETCH(Scheme, system);
        QFETCH(bool, dark);
        QSettings().setValue(kModeKey, stored);
        auto* app = qobject_cast<QApplication*>(qApp);
        // Reads the stored mode itself and picks the sheet from it together with the given system
        // scheme.
        quor::setupApplicationStyle(*app, system);
        QCOMPARE(app->styleSheet(), quor::applicationStyleSheet(dark));
        // With a sheet installed the style is wrapped; look at the installed base style without it.
        app->setStyleSheet(QString());
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(QApplication::font().families(),
                 (QStringList{"Segoe UI Variable", "Microsoft YaHei UI", "Microsoft YaHei"}));
        QCOMPARE(QApplication::font().pointSizeF(), 12.0);
    }

    // Both the application font and the monospace font must hold glyphs for these CJK characters
    // and for the sample digit and letter.
    void designFontsRenderChineseAndDigits() {
        quor::setupApplicationStyle(*qobject_cast<QApplication*>(qApp), Scheme::Dark);
        QFont mono(QStringLiteral("Cascadia Mono"));
        for (const QFont& font : {QApplication::font(), mono}) {
            const QFontMetrics metrics(font);
            for (const char32_t glyph : {U'设', U'置', U'观', U'0', U'v'}) {
                QVERIFY2(metrics.inFontUcs4(glyph),
                         qPrintable(QFontInfo(font).family() + QStringLiteral(" lacks a glyph")));
            }
        }
        // Equal advances for a narrow and a wide letter show that the monospace font is really
        // fixed-pitch.
        const QFontMetrics monoMetrics(mono);
        QCOMPARE(monoMetrics.horizontalAdvance(QLatin1Char('i')),
                 monoMetrics.horizontalAdvance(QLatin1Char('W')));
    }

    // Plain unsigned 1 and 2 map to Dark and Light. 0, out-of-range numbers, text and a missing
    // value give Unknown. A value nested in one or two QDBusVariant layers is unwrapped first.
    void portalValues_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<Scheme>("scheme");
        QTest::newRow("prefer dark") << QVariant(1u) << Scheme::Dark;
        QTest::newRow("prefer light") << QVariant(2u) << Scheme::Light;
        QTest::newRow("no preference") << QVariant(0u) << Scheme::Unknown;
        QTest::newRow("out of range") << QVariant(7u) << Scheme::Unknown;
        QTest::newRow("wrapped once") << QVariant::fromValue(QDBusVariant(QVariant(1u))) << Scheme::Dark;
        QTest::newRow("wrapped twice")
            << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(2u)))) << Scheme::Light;
        QTest::newRow("text") << QVariant(QStringLiteral("dark")) << Scheme::Unknown;
        QTest::newRow("missing") << QVariant() << Scheme::Unknown;
    }

    void portalValues() {
        QFETCH(QVariant, value);
        QFETCH(Scheme, scheme);
        QCOMPARE(quor::PortalColorSchemeSource::schemeFromPortalValue(value), scheme);
    }
};

// Creates the application object before running each test slot, which the palette, style and font
// checks need.
QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
