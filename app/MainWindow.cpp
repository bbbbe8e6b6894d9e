/*
 * Builds the frameless window around one QStackedWidget and one QQmlEngine, and publishes the
 * theme controller and the window itself to QML as context properties before any page loads. The
 * start page is made once and kept for the window's life. The Settings page is made on demand and
 * deleted on the way back, so each visit reads the stored settings afresh.
 */
#include "app/MainWindow.h"

#include "app/PageQuickView.h"
#include "app/SettingsPage.h"
#include "app/ThemeController.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QStackedWidget>
#include <QWindow>

namespace quor {

namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;

const QString kModuleImportPath = QStringLiteral("qrc:/qt/qml");
const QUrl kStartPageSource(QStringLiteral("qrc:/qt/qml/Quorvane/Ui/StartPage.qml"));

} // namespace

MainWindow::MainWindow(QWidget* parent, ColorSchemeSource* systemScheme)
    : QMainWindow(parent) {
    setWindowFlag(Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("Quorvane"));
    setFixedSize(kWindowWidth, kWindowHeight);

    stack_ = new QStackedWidget(this);
    engine_ = new QQmlEngine(this);
    engine_->addImportPath(kModuleImportPath);
    themeController_ = new ThemeController(this, systemScheme);
    // Set before createStartPage() loads QML, so the first bindings already find both names.
    engine_->rootContext()->setContextProperty(QStringLiteral("themeController"), themeController_);
    engine_->rootContext()->setContextProperty(QStringLiteral("windowController"), this);

    startPage_ = createStartPage();
    stack_->addWidget(startPage_);
    setCentralWidget(stack_);
}

// The stack goes first, with every page and view, then the engine they used, then the theme controller.
MainWindow::~MainWindow() = default;

void MainWindow::minimize() {
    showMinimized();
}

void MainWindow::requestClose() {
    close();
}

void MainWindow::startSystemMove() {
    // windowHandle() is null until the native window exists; the request then does nothing.
    if (QWindow* window = windowHandle()) {
        window->startSystemMove();
    }
}

QQuickWidget* MainWindow::createStartPage() {
    auto* view = new QQuickWidget(engine_, this);
    view->setObjectName(QStringLiteral("StartPage"));
    view->setResizeMode(QQuickWidget::SizeRootObjectToView);
    view->setClearColor(Qt::transparent);
    view->setSource(kStartPageSource);
    if (view->status() == QQuickWidget::Error) {
        logQmlErrors(view->errors());
    }
    QQuickItem* root = view->rootObject();
    if (root == nullptr) {
        return view;
    }
    // The Host and Viewer pages join here with their own page objects.
    connect(root, SIGNAL(settingsRequested()), this, SLOT(showSettingsPage()));
    return view;
}

void MainWindow::showStartPage() {
    stack_->setCurrentWidget(startPage_);
    // The request that leads here comes from inside the page, so its deletion waits for the event loop.
    if (settingsPage_ != nullptr) {
        stack_->removeWidget(settingsPage_);
        settingsPage_->deleteLater();
        settingsPage_ = nullptr;
    }
}

void MainWindow::showSettingsPage() {
    if (settingsPage_ == nullptr) {
        // Shares engine_, so its view sees the same context properties and import path as the
        // start page.
        settingsPage_ = new SettingsPage(stack_, engine_);
        stack_->addWidget(settingsPage_);
        connect(settingsPage_, &SettingsPage::backRequested, this, &MainWindow::showStartPage);
    }
    stack_->setCurrentWidget(settingsPage_);
}

} // namespace quor
