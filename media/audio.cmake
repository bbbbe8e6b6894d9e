# System sound: Opus wrappers, PulseAudio loopback capture with the Host's audio pipeline, and the Viewer's
# jitter buffer and playback.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUOR_AUDIO_OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(QUOR_AUDIO_PULSE REQUIRED IMPORTED_TARGET libpulse)

quor_add_library(quor_media_audio
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OpusAudioEncoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OpusAudioDecoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseMonitorSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WasapiLoopbackCapture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StereoResampler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostAudioPipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioJitterBuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ViewerAudioPipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoopbackAudioSource.h
    ${CMAKE_CURRENT_LIST_DIR}/OpusAudioEncoder.h
    ${CMAKE_CURRENT_LIST_DIR}/OpusAudioDecoder.h
    ${CMAKE_CURRENT_LIST_DIR}/PulseMonitorSource.h
    ${CMAKE_CURRENT_LIST_DIR}/WasapiLoopbackCapture.h
    ${CMAKE_CURRENT_LIST_DIR}/StereoResampler.h
    ${CMAKE_CURRENT_LIST_DIR}/HostAudioPipeline.h
    ${CMAKE_CURRENT_LIST_DIR}/AudioJitterBuffer.h
    ${CMAKE_CURRENT_LIST_DIR}/ViewerAudioPipeline.h
  PUBLIC_LIBS quor_transport_records quor_media_common Qt6::Core Qt6::Multimedia PkgConfig::QUOR_AUDIO_PULSE
  PRIVATE_LIBS PkgConfig::QUOR_AUDIO_OPUS)
target_link_libraries(quor_media INTERFACE quor_media_audio)
