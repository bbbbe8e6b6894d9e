// Splits an H.264 Annex-B byte stream into access units (ITU-T H.264 section 7.4.1.2.3): a new unit
// begins at an access unit delimiter, at parameter sets or SEI that follow a picture's slices, or at
// a slice whose first_mb_in_slice is 0 after slices of an earlier picture.
#pragma once

#include "rtc/common.h"

#include <string>
#include <vector>

namespace quor::rtcpeer {

struct AccessUnit {
    rtc::binary data; // Annex-B, four-octet start codes
    bool keyFrame = false;
};

// The units of a whole stream; empty when the bytes contain no NAL unit.
std::vector<AccessUnit> splitAccessUnits(const rtc::binary& stream);
// Reads a file; false (and the reason in error) when it cannot be read or holds no unit.
bool readAccessUnits(const std::string& path, std::vector<AccessUnit>* units, std::string* error);
// True when the unit holds an IDR slice (NAL type 5).
bool containsIdr(const rtc::binary& annexB);

} // namespace quor::rtcpeer
