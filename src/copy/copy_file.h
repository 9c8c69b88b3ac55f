// Copying one file to one target path, with every check before, during and
// after the transfer.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/console_routing.h"

namespace zeltra {

inline constexpr uint16_t ConfirmOverwrite = 1;
inline constexpr uint16_t IncludeHidden = 2;
inline constexpr uint16_t KeepAttributes = 4;
inline constexpr uint16_t DeleteSource = 8;
inline constexpr uint16_t ViaTempFile = 16;
inline constexpr uint16_t ShowMessages = 64;
inline constexpr uint16_t ShowProgress = 128;
inline constexpr uint16_t SkipEmpty = 256;
inline constexpr uint16_t NoOverwrite = 512;
inline constexpr uint16_t OverwriteReadOnly = 1024;

inline constexpr uint16_t CopyBufferSize = 40960;

using CopyResult = int8_t;

CopyResult CopyFile(Io& io, std::string_view source, std::string_view target, uint16_t flags);

}  // namespace zeltra
