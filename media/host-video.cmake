# Host video: desktop capture (X11), BGRA to NV12 conversion, H.264 encoding and the Host media pipeline.
pkg_check_modules(QUOR_HOST_VIDEO_DEPS REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-damage xcb-randr libavcodec libavutil)

quor_add_library(quor_media_host_video
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BgraToNv12Converter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DesktopDuplicationCapture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/H264BackendCatalog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/H264ByteStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostCaptureLoop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostMediaPipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LibavH264Backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MfH264Encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PerformanceWindow.cpp
  PUBLIC_LIBS Qt6::Core quor_transport_records quor_media_common
  PRIVATE_LIBS PkgConfig::QUOR_HOST_VIDEO_DEPS yuv)
target_link_libraries(quor_media INTERFACE quor_media_host_video)
