#pragma once

namespace quor {

class RoomNodeSession;
class TreeConnectionController;

// Joins a room session to a parent-selection controller: the server's selections, confirmations and
// rebuild demands drive the controller, and the controller's choice, link failure and entry into Active
// become "select-parent", "link-failed" and "link-ready". Call once per pair, before other receivers
// are connected, so these connections run first. Does nothing when either pointer is null.
void connectTreeSignaling(RoomNodeSession* session, TreeConnectionController* controller);

} // namespace quor
