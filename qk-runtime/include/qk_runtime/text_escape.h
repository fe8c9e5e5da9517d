// Text written where one line must stay one line: log lines, debug forms of
// errors, texts shown to the user that came from elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace qk_runtime {

// The text in double quotes, with quotes and backslashes escaped and every
// control character written as an escape: "say \"hi\"\\\n\u{1b}".
std::string quoted(std::string_view text);

// The text as is but for its control characters (C0, DEL and C1), each
// written as the escape `quoted` uses: a line break becomes \n, ESC becomes
// \u{1b}. Quotes and backslashes stay as they are. For values written plain,
// so that no text can start a line of its own or drive a terminal.
std::string escape_controls(std::string_view text);

}  // namespace qk_runtime
