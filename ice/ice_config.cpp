/*
 * Maps each IceState to a lowercase name; a value outside the enumerators, such as one cast from
 * an integer, falls through the switch to "unknown".
 */
#include "ice/ice_config.h"

namespace quor::ice {

const char* iceStateName(IceState state) {
    switch (state) {
    case IceState::New:
        return "new";
    case IceState::Checking:
        return "checking";
    case IceState::Connected:
        return "connected";
    case IceState::Completed:
        return "completed";
    case IceState::Failed:
        return "failed";
    case IceState::Disconnected:
        return "disconnected";
    }
    return "unknown";
}

} // namespace quor::ice
