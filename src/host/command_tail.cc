// The command tail: what DOS would have stored for the program's arguments,
// joined with blanks, an empty argument or one holding a blank in double
// quotes with its own double quotes doubled, in code page 437. An argument
// that code page 437 cannot show is refused rather than turned into "?",
// which a DOS program would read as a wildcard; a tail over 127 characters
// is refused rather than cut, which would change the last argument, the
// destination.
#include <string>
#include <vector>

#include "base/cp437.h"
#include "host/host_dos.h"

namespace zeltra {

bool BuildCommandTail(const std::vector<std::string>& args, std::string& tail, std::string& error) {
  tail.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string cp;
    if (!Utf8ToCp437(args[i], cp)) {
      error = "zeltra: argument " + std::to_string(i + 1) + " \"" + ShowGiven(args[i]) +
              "\" holds a character that code page 437 cannot show";
      return false;
    }
    if (i > 0) tail.push_back(' ');
    if (cp.empty() || cp.find(' ') != std::string::npos) {
      tail.push_back('"');
      for (char c : cp) {
        if (c == '"') tail.push_back('"');
        tail.push_back(c);
      }
      tail.push_back('"');
    } else {
      tail += cp;
    }
  }
  if (tail.size() > 127) {
    tail.clear();
    error = "Command line too long.";
    return false;
  }
  return true;
}

}  // namespace zeltra
