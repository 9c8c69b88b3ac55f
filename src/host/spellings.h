// The host spelling last found or opened under each DOS name, which a new
// entry of that DOS name takes: a search by the name or an open remembers
// it, and a search that lists a directory remembers its subdirectories,
// with their permission bits, which a directory made under that name takes.
//
// A walk finds every entry of the trees it reads, so this is asked to
// remember hundreds of thousands of names, most of them only once: the names
// are kept in a packed-name table that gives each its place in a list of
// spellings, and a name seen before with the same spelling costs no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/rules/names.h"

namespace zeltra {

class HostSpellings {
 public:
  // Bounded, yet large enough for every entry of a large directory: a walk
  // makes a destination subdirectory only after it has found the rest of
  // the source directory, and the subdirectory must still find its spelling.
  // When the table holds this many names it starts again empty.
  static constexpr size_t MaxNames = size_t{1} << 18;

  // DirMode: the permission bits of the directory found, or NoMode; a
  // spelling remembered again without them keeps those it had.
  static constexpr uint32_t NoMode = UINT32_MAX;
  void Remember(std::string_view dosName, std::string_view hostName, uint32_t dirMode = NoMode);
  // The spelling remembered for the DOS name, or nullptr.
  const std::string* Find(std::string_view dosName) const;
  // The permission bits of the directory last found under the DOS name, or
  // NoMode.
  uint32_t DirectoryMode(std::string_view dosName) const;
  size_t Size() const { return spellings_.size(); }

 private:
  DosNameTable index_;  // DOS name -> place in spellings_
  std::vector<std::string> spellings_;
  std::vector<uint32_t> modes_;  // beside spellings_
};

}  // namespace zeltra
