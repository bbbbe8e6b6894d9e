#pragma once

#include <QString>
#include <QtGlobal>

namespace quor {

// The one wording of a failed platform call in the media code: "<step> 失败（错误码 0x%08x）". The code is
// whatever the failing service returned (a negative errno, an AVERROR, an X11 error code), written as its
// 32-bit two's-complement value so that negative codes keep a fixed width.
QString formatHresultError(const QString& step, qint32 result);

} // namespace quor
