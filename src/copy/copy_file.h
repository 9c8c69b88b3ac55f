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

// The results of a copy, in the order in which its checks run. The scan
// prints a negative result r as r + 256.
// clang-format off
inline constexpr CopyResult CopyDone              = 0;    // copied
inline constexpr CopyResult CopySamePath          = 102;  // source and target paths equal
inline constexpr CopyResult CopyNoMemory          = 100;  // too little heap for the buffer
inline constexpr CopyResult CopyNoSource          = -3;   // the source search failed
inline constexpr CopyResult CopyNotDone           = 1;    // an empty source skipped, or the answer N
inline constexpr CopyResult CopyTargetExists      = -22;  // the target exists and NoOverwrite
inline constexpr CopyResult CopyTargetIsDirectory = -5;   // the target is a directory or volume
inline constexpr CopyResult CopyEscaped           = -6;   // Esc or Ctrl-C at the overwrite question
inline constexpr CopyResult CopyTargetLocked      = -7;   // the target's attributes cannot be cleared
inline constexpr CopyResult CopyNoTargetDrive     = -2;   // the target's drive is not valid
inline constexpr CopyResult CopyNoSpace           = -9;   // less free space than the source's size
inline constexpr CopyResult CopySourceOpenFailed  = -8;   // the source cannot be opened
inline constexpr CopyResult CopyReadFailed        = -10;  // a read failed, or the first one was empty
inline constexpr CopyResult CopySameFile          = 98;   // source and target are the same file
inline constexpr CopyResult CopyCreateFailed      = -11;  // the target cannot be created
inline constexpr CopyResult CopyWriteFailed       = -13;  // a write failed
inline constexpr CopyResult CopyDiskFull          = -14;  // fewer bytes written than read
inline constexpr CopyResult CopyDateFailed        = -15;  // the target's date cannot be set
inline constexpr CopyResult CopyTargetCloseFailed = -16;  // closing the target failed
inline constexpr CopyResult CopySourceCloseFailed = -17;  // closing the source failed
inline constexpr CopyResult CopySizeMismatch      = -18;  // the written file is missing or its size differs
inline constexpr CopyResult CopyAttributesFailed  = -21;  // the target's attributes cannot be set
inline constexpr CopyResult CopyStopped           = -19;  // Esc or Ctrl-C while the status line showed
// clang-format on

// A copy that shows the status line of a long copy reads the keyboard while
// it runs: Esc or Ctrl-C gives the copy up (CopyStopped, the target as it
// was) and stays unread, for the caller to end the run with. A run that ends
// during the copy (a signal) gives the target file up too.
CopyResult CopyFile(Io& io, std::string_view source, std::string_view target, uint16_t flags);

}  // namespace zeltra
