#pragma once

#include "media/CapturedFrame.h"
#include "transport/EncodedVideoFrame.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <vector>

namespace quor::test {

// A BGRA picture with a gradient, a moving box and noise, different for every index.
CapturedFrame makeMovingFrame(int width, int height, int index);

// The NAL unit types of an Annex-B access unit, in order.
std::vector<int> nalTypes(const QByteArray& accessUnit);

// True when SPS (7) and PPS (8) both appear before the first IDR slice (5) of the access unit.
bool parameterSetsPrecedeIdr(const QByteArray& accessUnit);

// Writes the access units to `path` as one Annex-B stream and returns ffprobe's JSON view of it
// (stream profile, size, B frames; per-frame pict_type and key_frame). Empty on failure, with `error`.
QJsonObject probeStream(const QList<EncodedVideoFrame>& units, const QString& path, QString& error);

} // namespace quor::test
