#include "app/ThemeController.h"
#include "tests/app/FakeColorSchemeSource.h"
#include "tests/app/TestUserDirs.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Quorvane_UiPlugin)

namespace {

// Stands in for the main window as the title bar's controller and counts its calls.
class WindowControllerStub : public QObject {
    Q_OBJECT
    Q_PROPERTY(int moves MEMBER moves_ NOTIFY callsChanged)
    Q_PROPERTY(int minimizes MEMBER minimizes_ NOTIFY callsChanged)
    Q_PROPERTY(int closes MEMBER closes_ NOTIFY callsChanged)

public:
    using QObject::QObject;
    Q_INVOKABLE void startSystemMove() {
        ++moves_;
        Q_EMIT callsChanged();
    }
    Q_INVOKABLE void minimize() {
        ++minimizes_;
        Q_EMIT callsChanged();
    }
    Q_INVOKABLE void requestClose() {
        ++closes_;
        Q_EMIT callsChanged();
    }

Q_SIGNALS:
    void callsChanged();

private:
    int moves_ = 0;
    int minimizes_ = 0;
    int closes_ = 0;
};

} // namespace

// Gives every test engine what the main window gives the real one: the module's import path and the
// two root-context properties, with a theme controller whose mode the tests switch.
class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        auto* theme =
            new quor::ThemeController(engine, new FakeColorSchemeSource(FakeColorSchemeSource::Scheme::Dark));
        theme->setMode(1);
        engine->rootContext()->setContextProperty(QStringLiteral("themeController"), theme);
        engine->rootContext()->setContextProperty(QStringLiteral("windowController"),
                                                  new WindowControllerStub(engine));
    }

private:
    TestUserDirs dirs_;
};

QUICK_TEST_MAIN_WITH_SETUP(qml_controls, Setup)
#include "tst_qml_controls.moc"
