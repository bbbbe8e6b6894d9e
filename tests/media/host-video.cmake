# Tests of the Host video path: capture, conversion, encoding and the Host media pipeline.
add_library(quor_host_video_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/H264TestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScriptedH264Backend.cpp)
quor_target_defaults(quor_host_video_test_support)
target_include_directories(quor_host_video_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quor_host_video_test_support PUBLIC quor_media_host_video Qt6::Core)

quor_add_test(media_h264_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MfH264EncoderTest.cpp
  LIBS quor_host_video_test_support)

quor_add_test(media_h264_bytestream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/H264ByteStreamTest.cpp
  LIBS quor_media_host_video)

quor_add_test(media_host_video_texts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostVideoTextsTest.cpp
  LIBS quor_media_host_video)

quor_add_test(media_bgra_nv12_converter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BgraToNv12ConverterTest.cpp
  LIBS quor_media_host_video)

quor_add_fuzz_target(media_h264_bytestream_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/H264ByteStreamFuzz.cpp
  LIBS quor_media_host_video
  SECONDS 10)

quor_add_test(media_desktop_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopDuplicationCaptureTest.cpp ${CMAKE_CURRENT_LIST_DIR}/XrandrCommand.cpp
  LIBS quor_media_host_video quor_media_screen_painter
  XVFB)

quor_add_test(media_host_pipeline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostMediaPipelineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/XrandrCommand.cpp
  LIBS quor_host_video_test_support quor_media_screen_painter
  QT XVFB TIMEOUT 180)

quor_add_benchmark(media_host_video_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostVideoBenchmark.cpp ${CMAKE_CURRENT_LIST_DIR}/XrandrCommand.cpp
  LIBS quor_host_video_test_support quor_media_screen_painter
  XVFB)
if(TEST media_host_video_bench_smoke)
  # Captures up to 1440p, so the display must be that large.
  set_property(TEST media_host_video_bench_smoke APPEND PROPERTY ENVIRONMENT "QUOR_XVFB_SCREEN=2560x1440x24")
endif()

quor_add_test(media_encode_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncodeCommandTest.cpp
  LIBS Qt6::Core
  QT XVFB)
add_dependencies(media_encode_command_test quorvane-media)

# Captures and encodes in real time for a fixed duration and counts the frames: it runs alone so that
# other tests do not starve it.
set_tests_properties(media_encode_command_test PROPERTIES RUN_SERIAL TRUE)
