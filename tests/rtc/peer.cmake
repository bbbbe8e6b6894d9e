# Tests of DTLS, SRTP, SCTP data channels and the peer connection.
quor_add_test(rtc_peer_transport_test SOURCES peer/rtc_peer_transport_test.cpp
  LIBS quor_rtc_peer quor_rtc_testsupport)
quor_add_test(rtc_peer_dtls_test SOURCES peer/rtc_peer_dtls_test.cpp
  LIBS quor_rtc_peer quor_rtc_testsupport TIMEOUT 120)
quor_add_test(rtc_peer_openssl_test SOURCES peer/rtc_peer_openssl_test.cpp
  LIBS quor_rtc_peer quor_rtc_testsupport NETNS TIMEOUT 120 LABELS interop)
quor_add_test(rtc_peer_datachannel_test SOURCES peer/rtc_peer_datachannel_test.cpp
  LIBS quor_rtc_peer quor_rtc_testsupport TIMEOUT 120)
quor_add_test(rtc_peer_connection_test SOURCES peer/rtc_peer_connection_test.cpp
  LIBS quor_rtc_peer NETNS TIMEOUT 120)
if(TARGET quorvane-rtc-peer)
  quor_add_test(rtc_peer_tool_test SOURCES peer/rtc_peer_tool_test.cpp
    LIBS quor_rtc_peer_tool quor_rtc_testsupport NETNS TIMEOUT 120 LABELS interop
    ENV "QUOR_RTC_PEER_TOOL=$<TARGET_FILE:quorvane-rtc-peer>")
  add_dependencies(rtc_peer_tool_test quorvane-rtc-peer)
endif()
quor_add_fuzz_target(rtc_peer_dcep_fuzz SOURCES peer/fuzz/dcep_fuzz.cpp LIBS quor_rtc_peer SECONDS 10
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/peer/fuzz/corpus/dcep)
quor_add_benchmark(rtc_peer_bench SOURCES peer/bench/rtc_peer_bench.cpp LIBS quor_rtc_peer quor_rtc_testsupport
  NETNS)
if(TARGET quorvane-rtc-peer)
  quor_add_test(rtc_peer_aiortc_test SOURCES peer/rtc_peer_aiortc_test.cpp
    LIBS quor_rtc_testsupport NETNS TIMEOUT 120 LABELS interop
    ENV "QUOR_RTC_PEER_TOOL=$<TARGET_FILE:quorvane-rtc-peer>")
  add_dependencies(rtc_peer_aiortc_test quorvane-rtc-peer)
endif()
if(TARGET quorvane-rtc-peer)
  quor_add_test(rtc_peer_chromium_test SOURCES peer/rtc_peer_chromium_test.cpp
    LIBS quor_rtc_testsupport NETNS TIMEOUT 240 LABELS interop
    ENV "QUOR_RTC_PEER_TOOL=$<TARGET_FILE:quorvane-rtc-peer>")
  add_dependencies(rtc_peer_chromium_test quorvane-rtc-peer)
endif()
