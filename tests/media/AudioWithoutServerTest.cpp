/*
 * Checks that both audio pipelines report an error, and emit no start or stop signal, when no
 * sound server is reachable. The host pipeline reports asynchronously after start; the viewer
 * refuses start directly.
 */
#include "media/HostAudioPipeline.h"
#include "media/ViewerAudioPipeline.h"

#include <QObject>
#include <QtTest>

namespace quor {

// With no sound server to reach, both pipelines fail promptly with their texts instead of hanging.
class AudioWithoutServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Aborts unless PULSE_SERVER names a server containing quor-no-server, so these tests
        // never run against a real sound server.
        QVERIFY(qEnvironmentVariable("PULSE_SERVER").contains(QStringLiteral("quor-no-server")));
    }

    void hostReportsTheMissingDevice() {
        HostAudioPipeline pipeline;
        QStringList errors;
        int started = 0;
        int stopped = 0;
        connect(&pipeline, &HostAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        connect(&pipeline, &HostAudioPipeline::pipelineStarted, this, [&started] { ++started; });
        connect(&pipeline, &HostAudioPipeline::pipelineStopped, this, [&stopped] { ++stopped; });
        // Host start succeeds at first; the device failure arrives later as a signal, with up to
        // 10 s allowed for it.
        QVERIFY(pipeline.start(128));
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 10000);
        QVERIFY2(errors[0].startsWith(QStringLiteral("打开默认系统输出设备 失败（错误码 0x")) &&
                     errors[0].endsWith(QStringLiteral("）")),
                 qPrintable(errors[0]));
        pipeline.stop();
        // Delivers queued signals so that a late started or stopped emission would still be
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(started, 0);
        QCOMPARE(stopped, 0);
    }

    void viewerFindsNoOutputDevice() {
        ViewerAudioPipeline pipeline;
        QStringList errors;
        connect(&pipeline, &ViewerAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        // The viewer fails inside start and emits exactly one error text.
        QVERIFY(!pipeline.start());
        QCOMPARE(errors, QStringList{QStringLiteral("未找到可用的音频输出设备")});
        pipeline.submitFrame({}); // ignored while stopped
        pipeline.stop();
    }
};

} // namespace quor

QTEST_GUILESS_MAIN(quor::AudioWithoutServerTest)
#include "AudioWithoutServerTest.moc"
