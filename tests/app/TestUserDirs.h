#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

// Points the per-user settings, data and runtime folders at a private temporary folder, so a test never
// touches the real user's files and parallel tests never share a settings store. Call before the first
// QSettings or QStandardPaths use.
class TestUserDirs {
public:
    TestUserDirs() {
        const QString root = dir_.path();
        QDir(root).mkpath(QStringLiteral("config"));
        QDir(root).mkpath(QStringLiteral("data"));
        QDir(root).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
    }

    QString path() const { return dir_.path(); }
    QString dataHome() const { return dir_.path() + QStringLiteral("/data"); }

private:
    QTemporaryDir dir_;
};
