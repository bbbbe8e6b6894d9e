#include "transport/SyntheticLossHandler.h"

#include "rtc/rtp.h"

#include <QRandomGenerator64>
#include <algorithm>

namespace quor {

SyntheticLossHandler::SyntheticLossHandler(const SyntheticLossConfig& config, DroppedCallback onDropped)
    : m_config(config)
    , m_onDropped(std::move(onDropped))
    // With at most 500 per mille the period is more than twice the burst, so bursts never merge and the
    // long-run loss is burst / period.
    , m_period(std::max(1, config.burst * 1000 / std::max(1, config.permille))) {}

std::shared_ptr<SyntheticLossHandler>
SyntheticLossHandler::attachTo(const std::shared_ptr<rtc::MediaHandler>& chainHead,
                               DroppedCallback onDropped) {
    const SyntheticLossConfig config = SyntheticLossConfig::processWide();
    if (!config.enabled() || !chainHead) {
        return nullptr;
    }
    auto handler = std::make_shared<SyntheticLossHandler>(config, std::move(onDropped));
    chainHead->addToChain(handler);
    return handler;
}

bool SyntheticLossHandler::shouldDrop(const rtc::Message& message) {
    if (!rtc::isRtpMessage(message)) {
        return false;
    }
    if (m_config.random) {
        // Scale the 32-bit draw to 0..999 without the bias of a modulo.
        const quint64 draw = QRandomGenerator64::global()->generate() & 0xFFFF'FFFFu;
        return ((draw * 1000) >> 32) < quint64(m_config.permille);
    }
    ++m_packetCounter;
    if (m_burstRemaining > 0) {
        --m_burstRemaining;
        return true;
    }
    if (m_packetCounter % quint64(m_period) == 0) {
        m_burstRemaining = m_config.burst - 1;
        return true;
    }
    return false;
}

void SyntheticLossHandler::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
    quint64 dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        // In order: the burst state advances with every candidate.
        rtc::message_vector kept;
        kept.reserve(messages.size());
        for (auto& message : messages) {
            if (message && shouldDrop(*message)) {
                ++dropped;
            } else {
                kept.push_back(std::move(message));
            }
        }
        messages = std::move(kept);
    }
    if (dropped > 0 && m_onDropped) {
        m_onDropped(dropped);
    }
}

} // namespace quor
