#pragma once

#include "rtc/mediahandler.h"
#include "transport/SyntheticLossConfig.h"

#include <QtGlobal>
#include <functional>
#include <memory>
#include <mutex>

namespace quor {

// Drops a share of the outgoing RTP packets of one send chain, at random or in evenly spaced bursts, to
// exercise the receivers' loss recovery without touching the real network. It sits after the NACK
// responder, so a dropped packet is already stored for retransmission: only its first transmission is
// lost. RTCP and everything the chain hands straight to the transport (retransmissions) pass untouched.
//
// Threads: outgoing() runs on whichever thread sends on the track; the burst state is guarded by m_mutex.
// The drop report runs after the mutex is released.
class SyntheticLossHandler final : public rtc::MediaHandler {
public:
    using DroppedCallback = std::function<void(quint64 count)>;

    SyntheticLossHandler(const SyntheticLossConfig& config, DroppedCallback onDropped);

    // Appends a loss handler to the chain when the process-wide configuration turns loss on; returns it,
    // or null when loss is off or there is no chain.
    static std::shared_ptr<SyntheticLossHandler> attachTo(const std::shared_ptr<rtc::MediaHandler>& chainHead,
                                                          DroppedCallback onDropped);

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

private:
    bool shouldDrop(const rtc::Message& message); // with m_mutex held

    const SyntheticLossConfig m_config;
    const DroppedCallback m_onDropped;
    const int m_period; // candidates from one burst start to the next

    std::mutex m_mutex; // guards the burst state below
    int m_burstRemaining = 0;
    quint64 m_packetCounter = 0;
};

} // namespace quor
