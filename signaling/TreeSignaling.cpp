/*
 * Wires a room session and a parent-selection controller together. Four session signals feed the
 * controller, including roomReady, which stores the own node id. Three controller signals become
 * session sends. Each connection names its receiver as context, so Qt drops it when either object
 * is destroyed.
 */
#include "signaling/TreeSignaling.h"

#include "signaling/RoomNodeSession.h"
#include "signaling/TreeConnectionController.h"

namespace quor {

void connectTreeSignaling(RoomNodeSession* session, TreeConnectionController* controller) {
    if (!session || !controller)
        return;
    // Only the own node id from roomReady is kept; the first argument is ignored.
    QObject::connect(
        session, &RoomNodeSession::roomReady, controller,
        [controller](const QString&, qulonglong selfNodeId) { controller->setSelfNodeId(selfNodeId); });
    QObject::connect(session, &RoomNodeSession::parentSelectionRequested, controller,
                     &TreeConnectionController::beginSelection);
    QObject::connect(session, &RoomNodeSession::parentSelected, controller,
                     &TreeConnectionController::handleParentSelected);
    QObject::connect(session, &RoomNodeSession::reconnectRequired, controller,
                     &TreeConnectionController::handleReconnectRequired);
    QObject::connect(controller, &TreeConnectionController::parentChosen, session,
                     &RoomNodeSession::sendSelectParent);
    // The arguments are reordered: the controller reports the connection id first, while
    // sendLinkFailed takes the parent node id first.
    QObject::connect(controller, &TreeConnectionController::linkFailureReported, session,
                     [session](const QString& connectionId, qulonglong parentNodeId, const QString& reason) {
                         session->sendLinkFailed(parentNodeId, connectionId, reason);
                     });
    QObject::connect(controller, &TreeConnectionController::stateChanged, session,
                     [session, controller](TreeConnectionController::State state) {
                         // Only entry into Active sends link-ready; every other state change
                         // passes through this connection unused.
                         if (state != TreeConnectionController::State::Active)
                             return;
                         // If the controller holds no upstream parent at that moment, nothing is
                         // sent.
                         if (const auto parent = controller->selectedParent())
                             session->sendLinkReady(*parent, controller->upstreamConnectionId());
                     });
}

} // namespace quor
