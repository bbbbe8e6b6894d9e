#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace quor {

// One parent that the signaling server offers a Viewer. Lists of it travel in signals.
struct ParentCandidate {
    quint64 nodeId = 0; // 0 is the Host
    int depth = 0;      // 0 for the Host, 1 for a Viewer directly under it; nothing else is stored
    QString displayName;

    friend bool operator==(const ParentCandidate&, const ParentCandidate&) = default;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::ParentCandidate)
Q_DECLARE_METATYPE(QList<quor::ParentCandidate>)
