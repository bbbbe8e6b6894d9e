# DTLS-SRTP, SCTP data channels and the peer connection, over the ICE agent.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)

quor_add_library(quor_rtc_peer
  SOURCES
    transport.cpp
    demux.cpp
    certificate.cpp
    dtlstransport.cpp
    srtpsession.cpp
    srtptransport.cpp
    serialexecutor.cpp
    sctptransport.cpp
    dcep.cpp
    datachannel.cpp
    datachannelset.cpp
    configuration.cpp
    icetransport.cpp
    track.cpp
    peerconnection.cpp
  PUBLIC_LIBS quor_rtc quor_ice OpenSSL::SSL
  PRIVATE_LIBS PkgConfig::SRTP2 PkgConfig::USRSCTP)
set_target_properties(quor_rtc_peer PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
