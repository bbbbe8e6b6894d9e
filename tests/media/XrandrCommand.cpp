/*
 * Drives the xrandr tool for the tests. xrandr runs it once and counts it as a success only on a
 * normal exit with code 0 within 30 seconds. setXvfbScreenSize reads the listed modes and, when no
 * mode of that size is listed, declares one and attaches it to the output "screen". It then
 * switches that output and the framebuffer to the mode.
 */
#include "XrandrCommand.h"

#include <QProcess>

namespace quor::test {

bool xrandr(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("xrandr"), arguments);
    return process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool setXvfbScreenSize(int width, int height) {
    const QString mode = QStringLiteral("%1x%2").arg(width).arg(height);
    // Xvfb offers only its start-up mode; a mode for another size is declared first.
    QProcess query;
    query.start(QStringLiteral("xrandr"), {QStringLiteral("--query")});
    query.waitForFinished(30'000);
    const bool known =
        QString::fromLatin1(query.readAllStandardOutput()).contains(QStringLiteral("   %1 ").arg(mode));
    if (!known) {
        xrandr({QStringLiteral("--newmode"), mode, QStringLiteral("0"), QString::number(width),
                QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), QString::number(height),
                QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")});
        xrandr({QStringLiteral("--addmode"), QStringLiteral("screen"), mode});
    }
    // Only this last command decides the result; the outcomes of --newmode and --addmode are not
    // checked.
    return xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"), mode,
                   QStringLiteral("--fb"), mode});
}

} // namespace quor::test
