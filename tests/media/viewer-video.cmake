# Viewer video: decoder, pipeline and item. The H.264 streams are made by ffmpeg at test time.
if(NOT TARGET quor_media_viewer_video)
  return()
endif()

add_library(quor_test_h264_streams STATIC H264TestStreams.h H264TestStreams.cpp)
target_link_libraries(quor_test_h264_streams PUBLIC Qt6::Core)
quor_target_defaults(quor_test_h264_streams)

quor_add_test(media_nv12torgb32 QT SOURCES Nv12ToRgb32Test.cpp LIBS quor_media_viewer_video)
quor_add_test(media_mfh264decoder QT SOURCES MfH264DecoderTest.cpp
  LIBS quor_media_viewer_video quor_test_h264_streams TIMEOUT 180)
quor_add_test(media_viewerdecoderpipeline QT SOURCES ViewerDecoderPipelineTest.cpp
  LIBS quor_media_viewer_video quor_test_h264_streams)
quor_add_test(media_viewervideoitem QT SOURCES ViewerVideoItemTest.cpp LIBS quor_qml)
quor_add_fuzz_target(media_h264decoder_fuzz SOURCES H264DecoderFuzz.cpp LIBS quor_media_viewer_video
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/h264)
quor_add_benchmark(media_viewerdecode_bench SOURCES ViewerDecodeBenchmark.cpp
  LIBS quor_media_viewer_video quor_test_h264_streams)
if(TARGET quorvane-media)
  quor_add_test(media_decodecommand QT SOURCES DecodeCommandTest.cpp LIBS quor_test_h264_streams)
  add_dependencies(media_decodecommand quorvane-media)
endif()
