#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quor::test {

// Encodes `frames` pictures of ffmpeg's test source at width x height with libx264 into an Annex-B
// stream without B frames whose access units each begin with an access unit delimiter. `extraArgs` go
// before the output (e.g. {"-profile:v", "high"}). Returns an empty array and fills `error` when ffmpeg
// fails.
QByteArray encodeTestStream(int width, int height, int frames, const QStringList& extraArgs, QString& error);

// Splits an Annex-B stream into access units at its access unit delimiters.
QList<QByteArray> splitAccessUnits(const QByteArray& stream);

} // namespace quor::test
