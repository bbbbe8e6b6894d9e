#pragma once

#include <QtGlobal>

namespace quor {

// Limits and timing of the NACK logic of one incoming track. Times in milliseconds.
struct NackTrackerConfig {
    qint64 retransmitDeadlineMs = 200; // a packet missing this long is given up
    int maxNacksPerPacket = 3;
    qint64 minNackIntervalMs = 20; // smallest spacing of two NACKs for one packet
    qint64 defaultRttMs = 50;      // assumed while no round-trip time is known
    int maxGap = 96;               // a larger forward jump resets the tracker instead of being tracked
    int maxTracked = 256;          // most missing packets tracked at once
    qint64 firstNackDelayMs = 0;   // wait before the first NACK of a newly missing packet

    static NackTrackerConfig video(qint64 firstNackDelayMs) {
        NackTrackerConfig config;
        config.firstNackDelayMs = firstNackDelayMs;
        return config;
    }

    static NackTrackerConfig audio(qint64 firstNackDelayMs) {
        NackTrackerConfig config;
        config.retransmitDeadlineMs = 60;
        config.maxNacksPerPacket = 2;
        config.maxGap = 32;
        config.maxTracked = 64;
        config.firstNackDelayMs = firstNackDelayMs;
        return config;
    }
};

} // namespace quor
