# Tests of the audio path: Opus wrappers, loopback capture and the Host pipeline, the Viewer's jitter buffer
# and playback, and the whole path through real PulseAudio null sinks.
add_library(quor_media_audio_testkit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AudioTestSignals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScriptedLoopbackSource.cpp)
quor_target_defaults(quor_media_audio_testkit)
target_include_directories(quor_media_audio_testkit PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quor_media_audio_testkit PUBLIC quor_media_audio)

quor_add_test(media_audio_opus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpusAudioCodecTest.cpp
  LIBS quor_media_audio_testkit)
quor_add_test(media_audio_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoopbackCaptureTest.cpp
  LIBS quor_media_audio_testkit)
quor_add_test(media_audio_jitter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioJitterBufferTest.cpp
  LIBS quor_media_audio_testkit)
quor_add_test(media_audio_host_pipeline_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostAudioPipelineTest.cpp
  LIBS quor_media_audio_testkit)

add_library(quor_media_audio_pulsekit STATIC ${CMAKE_CURRENT_LIST_DIR}/PulseTestKit.cpp)
quor_target_defaults(quor_media_audio_pulsekit)
target_link_libraries(quor_media_audio_pulsekit PUBLIC quor_media_audio_testkit Qt6::Core)

quor_add_test(media_audio_pulse_capture_test QT PULSE TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PulseCaptureTest.cpp
  LIBS quor_media_audio_pulsekit)
quor_add_test(media_audio_end_to_end_test QT PULSE TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioEndToEndTest.cpp
  LIBS quor_media_audio_pulsekit)
# A socket path that cannot exist: libpulse must fail to connect rather than find or start a daemon.
quor_add_test(media_audio_no_server_test QT TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioWithoutServerTest.cpp
  LIBS quor_media_audio
  ENV "PULSE_SERVER=unix:/nonexistent/quor-no-server/native")
quor_add_test(media_audio_viewer_pipeline_test QT PULSE TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ViewerAudioPipelineTest.cpp
  LIBS quor_media_audio_testkit)
quor_add_benchmark(media_audio_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPathBenchmark.cpp
  LIBS quor_media_audio_testkit)
quor_add_fuzz_target(media_audio_decode_fuzz SECONDS 10
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDecodeFuzz.cpp
  LIBS quor_media_audio
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz-corpus/audio-decode)

# These measure real-time sound through a sound server: other tests competing for the processors make
# the server drop audio, so they run alone.
set_tests_properties(media_audio_pulse_capture_test media_audio_end_to_end_test media_audio_viewer_pipeline_test
  PROPERTIES RUN_SERIAL TRUE)
