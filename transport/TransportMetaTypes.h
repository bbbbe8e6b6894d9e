#pragma once

#include "transport/EncodedAudioFrame.h"
#include "transport/EncodedVideoFrame.h"
#include "transport/RelayChildStats.h"
#include "transport/WebRtcPeerStats.h"

#include <QList>
#include <QMetaType>

namespace quor {

// Registers the transport's records with the meta-type system under their qualified names, so that
// queued connections and name lookups (QMetaType::fromName) find them before the first signal carries
// one. Cheap and idempotent: every component that emits them across threads calls it on construction.
inline void registerTransportMetaTypes() {
    qRegisterMetaType<quor::EncodedVideoFrame>();
    qRegisterMetaType<quor::EncodedAudioFrame>();
    qRegisterMetaType<quor::WebRtcPeerStats>();
    qRegisterMetaType<quor::RelayChildStats>();
    qRegisterMetaType<QList<quor::RelayChildStats>>();
}

} // namespace quor
