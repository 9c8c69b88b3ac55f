// The read-only question's window as a terminal shows it, for the
// end-to-end tests of what a resized terminal shows while it is open.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zeltra::testing {

// Whether the screen's Rows (UTF-8, one a row) show the window of the
// question for A.TXT whole, as far as the terminal's Columns let, on five
// rows one below the other at its columns, and no piece of it anywhere else.
// Text the program never wrote may stand beside it.
bool ShowsWindowAlone(const std::vector<std::string>& rows, size_t columns);

}  // namespace zeltra::testing
