/*
 * Writes the step and its code as eight zero-padded hex digits; -1, for example, is shown as
 * ffffffff.
 */
#include "media/HresultError.h"

#include <QCoreApplication>

namespace quor {

QString formatHresultError(const QString& step, qint32 result) {
    return QCoreApplication::translate("quor::formatHresultError", "%1 失败（错误码 0x%2）")
        .arg(step)
        .arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0'));
}

} // namespace quor
