/*
 * Marks the guard as started and clears the error; starting cannot fail here.
 */
#include "media/MediaFoundationScope.h"

namespace quor {

bool MediaFoundationScope::start(QString& error) {
    mediaFoundationStarted_ = true;
    error.clear();
    return true;
}

} // namespace quor
