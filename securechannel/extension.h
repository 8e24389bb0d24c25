// The room extensions' offer and answer: a mark after the JSON object of c1 and s1, which a reader that does not
// know it never looks at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace securechannel {

// The highest version of the extensions this build speaks (docs/PROTOCOL.md,
// "Room extensions"). Version 1: the hello, the invitation proof and the
// delivery receipts.
inline constexpr uint8_t ExtensionVersion = 1;

// The mark: one space, "QMX/" and the version as one decimal digit, right
// after the JSON object of the line. A reader of the plain protocol decodes
// the first JSON value of a line and ignores what follows it, so the mark
// costs such a peer nothing.
inline constexpr std::string_view ExtensionMarkPrefix = " QMX/";

// " QMX/<v>", or nothing for version 0.
std::string extensionMark(uint8_t version);

// The version a received line carries: its last six bytes are the mark with
// a digit from 1 to 9; 0 for any other line.
uint8_t extensionOffered(std::string_view line);

}  // namespace securechannel
