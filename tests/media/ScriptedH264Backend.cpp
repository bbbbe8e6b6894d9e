/*
 * Stands in for an H.264 encoder so tests can inject failures. open fails with the scripted error,
 * returns success with no encoder when packets are scripted, or otherwise opens a real libx264
 * backend. encode counts every call and fails from the chosen call onward; before that it returns
 * scripted packets or the real encoder's output. The counters sit in a shared Calls object, so a
 * test can read them after the factory has made and discarded backends.
 */
#include "ScriptedH264Backend.h"

#include "media/LibavH264Backend.h"

namespace quor::test {

ScriptedH264Backend::ScriptedH264Backend(Script script)
    : script_(std::move(script)) {
    ++script_.calls->created;
}

ScriptedH264Backend::~ScriptedH264Backend() = default;

H264BackendFactory ScriptedH264Backend::factory(Script script) {
    // The lambda holds its own copy of the script, and every backend it makes copies it again. All
    // copies share the same Calls pointer, so `created`, `opened` and `encodes` add up across
    // every backend this factory produces.
    return [script] { return std::make_unique<ScriptedH264Backend>(script); };
}

bool ScriptedH264Backend::open(const H264EncoderSettings& settings, QStringList& logLines, QString& error) {
    ++script_.calls->opened;
    if (!script_.openError.isEmpty()) {
        error = script_.openError;
        return false;
    }
    if (script_.packets) {
        return true;
    }
    real_ = std::make_unique<LibavH264Backend>(LibavH264Backend::Kind::X264);
    return real_->open(settings, logLines, error);
}

bool ScriptedH264Backend::encode(const QByteArray& nv12, qint64 pts, bool forceKeyFrame,
                                 std::vector<H264Packet>& out, QString& error) {
    // Post-increment makes `call` 0-based and counts the call before the failure check, so failed
    // calls are counted too. With failEncodeAt = 2, calls 0 and 1 succeed and every later one
    // fails.
    const int call = script_.calls->encodes++;
    out.clear();
    if (script_.failEncodeAt >= 0 && call >= script_.failEncodeAt) {
        error = script_.encodeError;
        return false;
    }
    if (script_.packets) {
        out = script_.packets(call, pts);
        return true;
    }
    return real_->encode(nv12, pts, forceKeyFrame, out, error);
}

QByteArray ScriptedH264Backend::sequenceHeader() const {
    return script_.sequenceHeader;
}

} // namespace quor::test
