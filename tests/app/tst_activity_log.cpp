/*
 * Tests ActivityLogWriter against a private temporary user folder. The tests check how its file is
 * named and placed, and that lines reach disk in order while it runs. They also check that
 * destruction writes all queued lines, and that an uncreatable folder or an unopenable file drops
 * lines without error. init and cleanup give each test its own folders.
 */
#include "TestUserDirs.h"
#include "app/ActivityLogWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <memory>

using quor::ActivityLogWriter;

namespace {

// A file that is missing or cannot be opened reads as an empty array, so the comparison that uses
// it simply fails.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Under the data home, the organization and application names set in initTestCase each add one
// folder level.
QString logFolder(const TestUserDirs& dirs) {
    return dirs.dataHome() + QStringLiteral("/Quorvane/Quorvane/logs");
}

} // namespace

class ActivityLogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestUserDirs> dirs_;

private Q_SLOTS:
    void initTestCase() {
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    }

    // Each test gets a new TestUserDirs, which points the XDG variables at a new temporary folder.
    // This also undoes any variable a previous test changed; cleanup then removes the folder.
    void init() { dirs_ = std::make_unique<TestUserDirs>(); }
    void cleanup() { dirs_.reset(); }

    void linesAreWrittenInOrderAndFlushedWhileRunning() {
        const QDateTime before = QDateTime::currentDateTime();
        ActivityLogWriter writer(QStringLiteral("host"));
        const QFileInfo file(writer.path());
        QCOMPARE(file.absolutePath(), logFolder(*dirs_));
        const QRegularExpression name(QStringLiteral("^(\\d{8}-\\d{6})-host\\.log$"));
        const auto match = name.match(file.fileName());
        QVERIFY2(match.hasMatch(), qPrintable(file.fileName()));
        const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
        // The stamp must lie between one second before the writer was made and now. Names hold
        // whole seconds, so a stamp truncated just after before can still read up to one second
        // earlier.
        QVERIFY(stamp.secsTo(before) <= 1 && stamp.secsTo(QDateTime::currentDateTime()) >= 0);

        writer.append(QStringLiteral("[10:00:00.000] 第一行"));
        writer.append(QStringLiteral("[10:00:00.001] second"));
        writer.append(QStringLiteral("[10:00:00.002] 无法连接 ✓"));
        const QByteArray expected = QStringLiteral("[10:00:00.000] 第一行\n[10:00:00.001] second\n"
                                                   "[10:00:00.002] 无法连接 ✓\n")
                                        .toUtf8();
        // The writer is still alive: the lines must already have been flushed to disk.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(writer.path()), expected, 5000);
    }

    void destructionWritesEverythingQueued() {
        QString path;
        QByteArray expected;
        {
            ActivityLogWriter writer(QStringLiteral("viewer"));
            path = writer.path();
            // Many lines appended just before the writer leaves scope check that destruction
            // writes everything still queued, not only what already reached the disk.
            for (int i = 0; i < 2000; ++i) {
                const QString line = QStringLiteral("line %1").arg(i);
                writer.append(line);
                expected += line.toUtf8() + '\n';
            }
        }
        QCOMPARE(readAll(path), expected);
    }

    void uncreatableFolderDropsLinesWithoutThread() {
        // A regular file where the data folder should be makes every folder below it uncreatable.
        const QString blocker = dirs_->path() + QStringLiteral("/not-a-folder");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // With XDG_DATA_HOME pointing at a regular file, every log folder below it becomes
        // uncreatable. The writer then has no path and, as the test name says, no thread.
        qputenv("XDG_DATA_HOME", blocker.toUtf8());
        {
            ActivityLogWriter writer(QStringLiteral("host"));
            QVERIFY(writer.path().isEmpty());
            writer.append(QStringLiteral("dropped"));
        }
        // The blocker stays empty, so the dropped line went nowhere, not even into the file
        // standing where the folder should be.
        QCOMPARE(QFileInfo(blocker).size(), 0);
    }

    void unopenableFileDropsLines() {
        // Folders in place of the files this writer could name make its file unopenable.
        const QDateTime now = QDateTime::currentDateTime();
        // Three consecutive seconds of names are blocked, so the writer's stamp still hits one of
        // them if the clock moves on once or twice before it is built.
        for (int second = 0; second < 3; ++second) {
            const QString stamp = now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss"));
            QVERIFY(QDir().mkpath(QStringLiteral("%1/%2-host.log").arg(logFolder(*dirs_), stamp)));
        }
        QString path;
        {
            ActivityLogWriter writer(QStringLiteral("host"));
            path = writer.path();
            writer.append(QStringLiteral("dropped"));
        }
        // The writer still names a path, but that path is one of the prepared folders, so no line
        // could have been written.
        QVERIFY(!path.isEmpty());
        QVERIFY(QFileInfo(path).isDir());
    }

    void writersOfOnePrefixInOneSecondKeepBothLogs() {
        QString firstPath;
        {
            ActivityLogWriter first(QStringLiteral("viewer"));
            firstPath = first.path();
            first.append(QStringLiteral("first run"));
        }
        ActivityLogWriter second(QStringLiteral("viewer"));
        second.append(QStringLiteral("second run"));
        // Both writers name their file by the second, and only a shared name tests appending to
        // the earlier log. When the seconds differ, the test is skipped rather than failed.
        if (second.path() != firstPath) {
            QSKIP("the two writers started in different seconds");
        }
        QTRY_COMPARE_WITH_TIMEOUT(readAll(firstPath), QByteArray("first run\nsecond run\n"), 5000);
    }

    void prefixesGetSeparateFiles() {
        // Two writers alive at once, probably in the same second, must still get separate files
        // through their prefixes.
        ActivityLogWriter host(QStringLiteral("host"));
        ActivityLogWriter viewer(QStringLiteral("viewer"));
        QVERIFY(host.path() != viewer.path());
        QVERIFY(host.path().endsWith(QStringLiteral("-host.log")));
        QVERIFY(viewer.path().endsWith(QStringLiteral("-viewer.log")));
    }
};

QTEST_GUILESS_MAIN(ActivityLogTest)
#include "tst_activity_log.moc"
