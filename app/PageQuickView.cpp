#include "app/PageQuickView.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickWidget>
#include <QVBoxLayout>

namespace quor {

namespace {

const QString kModuleImportPath = QStringLiteral("qrc:/qt/qml");

} // namespace

void logQmlErrors(const QList<QQmlError>& errors) {
    for (const QQmlError& error : errors) {
        qWarning().noquote() << error.toString();
    }
}

QQuickWidget* createPageQuickView(QWidget* page, QQmlEngine* engine, const QUrl& source) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QQuickWidget* view = nullptr;
    if (engine != nullptr) {
        view = new QQuickWidget(engine, page);
    } else {
        view = new QQuickWidget(page);
        view->engine()->addImportPath(kModuleImportPath);
    }
    view->setResizeMode(QQuickWidget::SizeRootObjectToView);

    // Qt 6.4 has no QQuickWidget::setInitialProperties: create the root here so that the required
    // "backend" is set before the root's bindings run, then hand it to the view.
    auto* component = new QQmlComponent(view->engine(), source, QQmlComponent::PreferSynchronous, view);
    QObject* root = nullptr;
    if (component->isReady()) {
        root = component->createWithInitialProperties(
            {{QStringLiteral("backend"), QVariant::fromValue(static_cast<QObject*>(page))}},
            view->engine()->rootContext());
    }
    logQmlErrors(component->errors());
    view->setContent(source, component, root);
    layout->addWidget(view);
    return view;
}

} // namespace quor
