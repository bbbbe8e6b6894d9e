#pragma once

#include <QList>
#include <QUrl>

class QQmlEngine;
class QQmlError;
class QQuickWidget;
class QWidget;

namespace quor {

// Builds the one QML view of a page object: a margin-less layout on `page` holding a QQuickWidget on
// `engine` (or on an engine of its own when `engine` is null) that sizes its root to the view and
// loads `source` with the page handed over as the required property "backend". Load errors go to the
// warning log; the page then stays usable with an empty view.
QQuickWidget* createPageQuickView(QWidget* page, QQmlEngine* engine, const QUrl& source);

// Writes each error of a QML load to the warning log in its text form, one message each, without quotes.
void logQmlErrors(const QList<QQmlError>& errors);

} // namespace quor
