#pragma once

#include "media/H264EncoderBackend.h"

namespace quor {

// The backends the encoder may use: hardware candidates in the order they are tried, and the software
// encoder that is always the last resort.
struct H264BackendCatalog {
    std::vector<H264BackendFactory> hardware;
    H264BackendFactory software;

    // The system's libavcodec encoders: h264_vaapi, h264_nvenc and h264_qsv where this libavcodec has
    // them (each is only used when it opens), then libx264.
    static H264BackendCatalog system();
};

} // namespace quor
