#pragma once

#include "signaling/ParentCandidate.h"

#include <QList>
#include <QString>

namespace quor {

// A round of parent selection as the server offers it in room receipts and "reconnect-required".
struct ParentSelection {
    QString selectionId;               // never empty once read
    QList<ParentCandidate> candidates; // in the order received; may be empty

    friend bool operator==(const ParentSelection&, const ParentSelection&) = default;
};

} // namespace quor
