# Viewer video: H.264 decoding to pictures on a thread of its own. The item that draws them
# (ViewerVideoItem) is compiled into the QML module, which registers it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUOR_AVCODEC_VIEWER REQUIRED IMPORTED_TARGET libavcodec libavutil)

quor_add_library(quor_media_viewer_video
  SOURCES
    DecodedVideoFrame.h
    Nv12ToRgb32.h Nv12ToRgb32.cpp
    MfH264Decoder.h MfH264Decoder.cpp
    ViewerDecoderPipeline.h ViewerDecoderPipeline.cpp
  PUBLIC_LIBS Qt6::Core Qt6::Gui quor_transport_records quor_media_common
  PRIVATE_LIBS PkgConfig::QUOR_AVCODEC_VIEWER)
target_link_libraries(quor_media INTERFACE quor_media_viewer_video)
