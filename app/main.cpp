#include "app/MainWindow.h"
#include "app/PortalColorSchemeSource.h"
#include "app/UiTheme.h"

#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quorvane_UiPlugin)

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));

    // One reader of the desktop's colour preference serves the start-up style and the theme controller.
    auto* systemScheme = new quor::PortalColorSchemeSource;
    quor::setupApplicationStyle(app, systemScheme->scheme());

    quor::MainWindow window(nullptr, systemScheme);
    window.show();
    return QApplication::exec();
}
