/*
 * Keeps frames in a map ordered by sequence, bounded at twice the start threshold, and tracks the
 * sequence the player expects next. The caller drives it one frame at a time through next, then
 * reports concealed or calls takeLowest as the Step demands.
 */
#include "media/AudioJitterBuffer.h"

#include <algorithm>

namespace quor {

void AudioJitterBuffer::setTargetBufferMs(int ms) {
    targetBufferMs_ = std::clamp(ms, kMinTargetMs, kMaxTargetMs);
}

// The target in whole frames, never below three: 60 ms gives 3, 140 ms gives 7, so capacity spans
// 6 to 14.
int AudioJitterBuffer::startThreshold() const {
    return std::max(3, targetBufferMs_ / kFrameMs);
}

int AudioJitterBuffer::capacity() const {
    return 2 * startThreshold();
}

void AudioJitterBuffer::insert(const EncodedAudioFrame& frame) {
    frames_[frame.sequence] = frame;
    // Overflow drops the lowest sequences, possibly the frame just inserted.
    while (size() > capacity()) {
        frames_.erase(frames_.begin());
    }
}

void AudioJitterBuffer::take(std::map<quint32, EncodedAudioFrame>::iterator it, EncodedAudioFrame& frame) {
    frame = std::move(it->second);
    nextSequence_ = it->first + 1;
    frames_.erase(it);
}

AudioJitterBuffer::Step AudioJitterBuffer::next(EncodedAudioFrame& frame) {
    if (!primed_) {
        if (size() < startThreshold()) {
            return Step::Wait;
        }
        nextSequence_ = frames_.begin()->first;
        primed_ = true;
    }
    const auto expected = frames_.find(nextSequence_);
    if (expected != frames_.end()) {
        concealedInARow_ = 0;
        take(expected, frame);
        return Step::Play;
    }
    // While the buffer refills nothing is played and nothing is concealed.
    if (size() < startThreshold()) {
        return Step::Wait;
    }
    // A lowest frame above nextSequence_ marks a gap, bridged for up to kMaxConcealedInARow
    // frames; after that, or when it lies below, playback jumps to it.
    if (frames_.begin()->first > nextSequence_ && concealedInARow_ < kMaxConcealedInARow) {
        return Step::Conceal;
    }
    takeLowest(frame);
    return Step::Play;
}

void AudioJitterBuffer::concealed() {
    ++concealedInARow_;
    ++nextSequence_;
}

bool AudioJitterBuffer::takeLowest(EncodedAudioFrame& frame) {
    concealedInARow_ = 0;
    if (frames_.empty()) {
        return false;
    }
    // A frame below the expected sequence arrived late (or starts a new upstream track): play it now and go
    // on from there.
    take(frames_.begin(), frame);
    return true;
}

void AudioJitterBuffer::reset() {
    frames_.clear();
    nextSequence_ = 0;
    primed_ = false;
}

} // namespace quor
