// The pop-up question before an existing target is overwritten.
#pragma once

#include <string_view>

#include "console/console_routing.h"

namespace zeltra {

enum class OverwriteAnswer { Yes, No, Abort };

OverwriteAnswer OverwritePrompt(Io& io, std::string_view fileName, bool readOnly);

}  // namespace zeltra
