/*
 * Builds the catalog from the system's libavcodec: each hardware kind found available becomes a
 * factory, tried in VAAPI, NVENC, QSV order, and libx264 is always set as the software factory.
 */
#include "media/H264BackendCatalog.h"

#include "media/LibavH264Backend.h"

namespace quor {

H264BackendCatalog H264BackendCatalog::system() {
    H264BackendCatalog catalog;
    for (LibavH264Backend::Kind kind :
         {LibavH264Backend::Kind::Vaapi, LibavH264Backend::Kind::Nvenc, LibavH264Backend::Kind::Qsv}) {
        if (LibavH264Backend::isAvailable(kind)) {
            // The kind is captured by value, so each factory opens a fresh backend of its own kind
            // every time it is called.
            catalog.hardware.push_back([kind] { return std::make_unique<LibavH264Backend>(kind); });
        }
    }
    catalog.software = [] { return std::make_unique<LibavH264Backend>(LibavH264Backend::Kind::X264); };
    return catalog;
}

} // namespace quor
