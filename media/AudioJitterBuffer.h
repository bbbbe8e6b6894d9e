#pragma once

#include "transport/EncodedAudioFrame.h"

#include <map>

namespace quor {

// Orders received Opus frames by sequence number and decides, one 20 ms frame at a time, whether the player
// plays a frame, conceals a missing one or waits. Playback begins once the start threshold is buffered; a gap
// is bridged by at most three concealed frames before playback jumps to the lowest buffered frame. Main
// thread only.
class AudioJitterBuffer {
public:
    static constexpr int kMinTargetMs = 60;
    static constexpr int kMaxTargetMs = 140;
    static constexpr int kFrameMs = 20;
    static constexpr int kMaxConcealedInARow = 3;

    enum class Step { Wait, Play, Conceal };

    void setTargetBufferMs(int ms);
    int targetBufferMs() const { return targetBufferMs_; }
    int startThreshold() const;
    int capacity() const;
    int size() const { return static_cast<int>(frames_.size()); }
    bool primed() const { return primed_; }
    quint32 nextSequence() const { return nextSequence_; }
    int concealedInARow() const { return concealedInARow_; }

    // Replaces a frame of the same sequence; beyond the cap the lowest sequences are dropped.
    void insert(const EncodedAudioFrame& frame);

    // Play: `frame` holds the frame to decode, already removed. Conceal: the caller synthesises one frame and
    // reports concealed() on success or takes takeLowest() when concealment failed.
    Step next(EncodedAudioFrame& frame);
    void concealed();
    bool takeLowest(EncodedAudioFrame& frame);

    // Forgets every frame and the playback position; the target and the concealment run are kept.
    void reset();

private:
    void take(std::map<quint32, EncodedAudioFrame>::iterator it, EncodedAudioFrame& frame);

    std::map<quint32, EncodedAudioFrame> frames_;
    int targetBufferMs_ = kMinTargetMs;
    int concealedInARow_ = 0;
    quint32 nextSequence_ = 0;
    bool primed_ = false;
};

} // namespace quor
