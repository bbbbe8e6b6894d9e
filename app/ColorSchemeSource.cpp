/*
 * Gives the abstract colour-scheme source its out-of-line virtual destructor.
 */
#include "app/ColorSchemeSource.h"

namespace quor {

ColorSchemeSource::~ColorSchemeSource() = default;

} // namespace quor
