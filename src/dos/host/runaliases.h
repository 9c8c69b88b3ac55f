// The aliases that a run has shown, each with the host name that holds it,
// so that one host name has one DOS name in every directory of the run.
//
// An alias is worked out from the host name and a round; two host names can
// want the same alias. The first host name that a directory listing shows
// under an alias holds it for the rest of the run, and every other host name
// that wants it moves on to its next round, in every directory. A real 8.3
// name still wins its own DOS name in its directory: where it keeps a host
// name from an alias, that alias is recorded as held by the 8.3 name, so the
// host name takes the same further round in every directory.
//
// Only what is needed to settle clashes is kept: the names shown under an
// alias (entries with a real 8.3 name are not), each as its alias in a
// 16-byte slot of a DosNameTable with a 32-bit tag of the host name. Two host
// names count as one only when they want the same alias and have the same
// tag, one chance in four billion for each such pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dos/rules/names.h"

namespace zeltra {

class RunAliases {
 public:
  // The tag that stands for a host name here.
  static uint32_t TagOf(std::string_view hostName);
  // Whether another host name than the one of Tag holds Alias.
  bool HeldByOther(std::string_view alias, uint32_t tag) const {
    const uint32_t* holder = held_.Find(alias);
    return holder != nullptr && *holder != tag;
  }
  // The host name of Tag holds Alias from now on, unless another does.
  void Hold(std::string_view alias, uint32_t tag) { held_.TryEmplace(alias, tag); }
  size_t Size() const { return held_.Size(); }

 private:
  DosNameTable held_;  // alias -> tag of its holder
};

}  // namespace zeltra
