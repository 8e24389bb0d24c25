// Drops the comments of the page's own scripts as they are assembled into app.js.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::tools {

// Returns the script without its comments, the code byte for byte as written:
//   - a comment alone on its lines goes with those lines;
//   - one after code on its line goes with the blanks before it;
//   - one with code on both sides becomes a space, or a line break if it spans lines
//     (a line break can end a statement, a space cannot).
// Comments opening with "/*!" or naming "@license" stay where they are. Strings, template
// literals and regular expression literals are copied as written, "//" and "/*" in them
// included. A comment, string, template or regular expression left open is an error: the
// text is then not the script it was taken for, and cutting into it could change what runs.
qm::Result<std::string> StripJsComments(std::string_view src);

}  // namespace qm::tools
