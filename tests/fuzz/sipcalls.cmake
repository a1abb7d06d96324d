# Message-summary bodies and peer SDP: no crash, no read past the input, and
# a parsed summary's sums never exceed what the lines could hold.
fenwa_fuzzer(sip_mwi_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sip_mwi_fuzz.cpp DEPS sip_mwi sip_sdp)
