#include "transport/NackGapTracker.h"

#include <algorithm>

namespace quor {

NackGapTracker::NackGapTracker(const NackTrackerConfig& config)
    : m_config(config) {
    m_config.retransmitDeadlineMs = std::max<qint64>(m_config.retransmitDeadlineMs, 1);
    m_config.maxNacksPerPacket = std::max(m_config.maxNacksPerPacket, 1);
    m_config.defaultRttMs = std::max<qint64>(m_config.defaultRttMs, 1);
    m_config.maxTracked = std::max(m_config.maxTracked, 1);
}

void NackGapTracker::onPacket(quint16 sequence, qint64 nowMs) {
    if (!m_started) {
        m_started = true;
        m_highestSequence = sequence;
        return;
    }
    // Distance from the highest packet, taken as a signed 16-bit step: forward jumps of up to 32 767
    // packets, anything else counts as late.
    const auto distance = static_cast<qint16>(static_cast<quint16>(sequence - quint16(m_highestSequence)));
    if (distance > 0) {
        onForwardJump(distance, nowMs);
    } else if (distance < 0) {
        onLatePacket(distance, nowMs);
    }
}

void NackGapTracker::onForwardJump(qint64 distance, qint64 nowMs) {
    const qint64 gap = distance - 1;
    if (gap > m_config.maxGap) {
        // A sender restart or a long outage: nothing of the old range can still be repaired in time.
        m_stats.givenUp += m_entries.size();
        m_entries.clear();
        m_stats.resets += 1;
        m_highestSequence += quint64(distance);
        return;
    }
    for (qint64 k = 1; k <= gap; ++k) {
        if (!m_entries.empty() && qint64(m_entries.size()) >= m_config.maxTracked) {
            m_entries.erase(m_entries.begin());
            m_stats.givenUp += 1;
        }
        const quint64 missing = m_highestSequence + quint64(k);
        m_entries.try_emplace(missing, MissingPacket{nowMs, nowMs + m_config.firstNackDelayMs, 0});
    }
    m_highestSequence += quint64(distance);
}

void NackGapTracker::onLatePacket(qint64 distance, qint64 nowMs) {
    if (quint64(-distance) > m_highestSequence) {
        return; // before the first packet of the stream
    }
    const auto entry = m_entries.find(m_highestSequence - quint64(-distance));
    if (entry == m_entries.end()) {
        return; // never missing, or already given up
    }
    if (entry->second.nackCount >= 1) {
        m_stats.recovered += 1;
        m_recoveryTimeSumMs += double(nowMs - entry->second.firstSeenMs);
        m_recoverySamples += 1;
    } else {
        m_stats.recoveredBeforeNack += 1;
    }
    m_entries.erase(entry);
}

std::vector<quint16> NackGapTracker::collectDue(qint64 nowMs, qint64 rttMs) {
    std::vector<quint16> due;
    if (m_entries.empty()) {
        return due;
    }
    const qint64 rtt = rttMs < 0 ? m_config.defaultRttMs : rttMs;
    const qint64 interval = std::max(rtt, m_config.minNackIntervalMs);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        MissingPacket& packet = it->second;
        const qint64 expiry = packet.firstSeenMs + m_config.retransmitDeadlineMs;
        // Past the deadline, or a retransmission asked for now would arrive too late, or the answer to the
        // last allowed NACK is overdue. Waiting for that answer matters: abandoning the packet right after
        // its last NACK would throw away the very retransmission that NACK asked for, and report a loss
        // (a freeze and a key-frame request on video) for a packet that is still on its way.
        const bool outOfNacks =
            packet.nackCount >= m_config.maxNacksPerPacket && nowMs >= packet.nextNackAtMs;
        if (nowMs >= expiry || nowMs + rtt >= expiry || outOfNacks) {
            m_stats.givenUp += 1;
            it = m_entries.erase(it);
            continue;
        }
        if (nowMs >= packet.nextNackAtMs) {
            due.push_back(quint16(it->first & 0xFFFF));
            packet.nackCount += 1;
            packet.nextNackAtMs = nowMs + interval;
            m_stats.nacksSent += 1;
        }
        ++it;
    }
    return due;
}

void NackGapTracker::setRetransmitDeadline(qint64 deadlineMs) {
    m_config.retransmitDeadlineMs = std::max<qint64>(1, deadlineMs);
}

NackStats NackGapTracker::snapshot() const {
    NackStats stats = m_stats;
    stats.averageRecoveryMs = m_recoverySamples > 0 ? m_recoveryTimeSumMs / double(m_recoverySamples) : 0.0;
    stats.tracked = int(m_entries.size());
    return stats;
}

} // namespace quor
