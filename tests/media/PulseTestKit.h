#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <vector>

namespace quor::test {

// Runs a PulseAudio command-line tool against the test's private daemon and returns its standard output;
// an empty result with `ok` false when it failed or did not finish within 10 s.
QByteArray runPulseTool(const QString& program, const QStringList& arguments, bool* ok = nullptr);

// Loads a null sink and returns its module index (-1 on failure).
int loadNullSink(const QString& name, int rate, int channels,
                 const QString& format = QStringLiteral("float32le"));
void unloadModule(int index);
bool setDefaultSink(const QString& name);

// Writes interleaved float samples as a raw s16le file and returns its path inside `dir`.
QString writeRawS16(const QString& dir, const QString& name, const std::vector<float>& samples);

// Starts `paplay` of a raw 48 kHz stereo s16le file into `sink`.
void startPlayback(QProcess& process, const QString& sink, const QString& file);

} // namespace quor::test
