// A small program that drives the screen kit and the channel routing from its
// arguments, for the pseudo-terminal tests.
//
// Each argument is one command, run in order:
//   text=T        writes T at the cursor (\r \n \a \\ and \xHH are decoded,
//                 other backslashes stay)
//   attr=HH       sets the text attribute
//   move=C,R      moves the cursor (window coordinates)
//   clear         clears to the line end
//   window=L,T,R,B  sets the current window (screen coordinates)
//   popup=L,T,R,B[,top[,bottom]]  creates and shows a framed, cleared pop-up
//   plainpopup=L,T,R,B  a pop-up without frame that keeps what is beneath
//   remove        removes the newest pop-up still shown
//   keys=N        reads N key codes, writes them on the screen as [a b c] and
//                 appends them to the report file
//   report=PATH   the file for key codes
//   dump=PATH     writes the screen copy: characters (UTF-8) and attributes
//   waiting=PATH  creates PATH, to tell a test that the next command waits
//   route         routes the standard channels and opens the screen channel
//   out=T, screen=T  a line on standard output or on the screen channel
//   outpart=T     text on standard output without a line end
//   pause=MS, tone=HZ, exit=N
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/program_exit.h"
#include "console/console_routing.h"
#include "screen/screen.h"
#include "terminal/tty.h"
#include "testing/dos_null.h"

namespace {

using namespace zeltra;

// Device information from the host: a terminal is the console, /dev/null a
// character device that is not, anything else a file.
class DemoDos : public NullDos {
 public:
  int DeviceInformation(int handle) override {
    struct stat st {};
    if (fstat(handle, &st) != 0) return -1;
    if (isatty(handle)) return 0x83;
    if (S_ISCHR(st.st_mode)) return 0x84;
    return 0x02;
  }
};

std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'a') {
      out += '\a';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == '\\') {
      out += '\\';
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// Written under another name first, so that a test never reads half a file.
void Dump(const Kit& kit, const std::string& path) {
  {
    std::ofstream out(path + ".part");
    out << kit.Columns << " " << kit.Rows << " " << kit.CursorX << " " << kit.CursorY << " "
        << (kit.CursorVisible ? 1 : 0) << "\n";
    for (const Cell& c : kit.Screen) out << int{c.Char} << " " << int{c.Attr} << "\n";
  }
  std::rename((path + ".part").c_str(), path.c_str());
}

struct Demo {
  Io& io;
  std::vector<std::unique_ptr<Popup>> popups;
  std::string report;
};

void Run(Demo& d, const std::string& arg) {
  Kit& kit = d.io.Screen;
  const size_t eq = arg.find('=');
  const std::string cmd = arg.substr(0, eq);
  const std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
  if (cmd == "text") {
    KitWrite(kit, Decode(val));
  } else if (cmd == "attr") {
    kit.TextAttribute = static_cast<uint8_t>(std::stoi(val, nullptr, 16));
  } else if (cmd == "move") {
    const auto p = Split(val);
    MoveCursor(kit, std::stoi(p.at(0)), std::stoi(p.at(1)));
  } else if (cmd == "clear") {
    ClearToLineEnd(kit);
  } else if (cmd == "window") {
    const auto p = Split(val);
    kit.CurrentWindow =
        Rect{std::stoi(p.at(0)), std::stoi(p.at(1)), std::stoi(p.at(2)), std::stoi(p.at(3))};
  } else if (cmd == "popup" || cmd == "plainpopup") {
    const auto p = Split(val);
    const bool framed = cmd == "popup";
    std::unique_ptr<Popup> popup;
    if (CreatePopup(kit, popup, std::stoi(p.at(0)), std::stoi(p.at(1)), std::stoi(p.at(2)),
                    std::stoi(p.at(3)), framed, framed, false, 0x1F, 0x1E, 0x1B,
                    p.size() > 4 ? p[4] : "", p.size() > 5 ? p[5] : "") &&
        ShowPopup(kit, *popup)) {
      d.popups.push_back(std::move(popup));
    }
  } else if (cmd == "remove") {
    if (!d.popups.empty()) {
      RemovePopup(kit, d.popups.back());
      d.popups.pop_back();
    }
  } else if (cmd == "keys") {
    std::string shown = "[";
    std::string line;
    for (int i = 0, n = std::stoi(val); i < n; ++i) {
      const int code = ReadKeyCode(kit);
      shown += (i ? " " : "") + std::to_string(code);
      line += (i ? " " : "") + std::to_string(code);
    }
    KitWrite(kit, shown + "]");
    if (!d.report.empty()) std::ofstream(d.report, std::ios::app) << line << "\n";
  } else if (cmd == "report") {
    d.report = val;
  } else if (cmd == "dump") {
    Dump(kit, val);
  } else if (cmd == "waiting") {
    std::ofstream(val + ".part") << "waiting\n";
    std::rename((val + ".part").c_str(), val.c_str());
  } else if (cmd == "route") {
    RouteStandardChannels(d.io);
    OpenScreenChannel(d.io);
  } else if (cmd == "out") {
    WriteStdoutLine(d.io, Decode(val));
  } else if (cmd == "outpart") {
    WriteStdout(d.io, Decode(val));
  } else if (cmd == "screen") {
    WriteScreenLine(d.io, Decode(val));
  } else if (cmd == "pause") {
    PauseMilliseconds(kit, std::stoi(val));
  } else if (cmd == "tone") {
    ToneOn(kit, std::stoi(val));
    ToneOff(kit);
  } else if (cmd == "exit") {
    EndProgram(std::stoi(val));
  } else {
    std::fprintf(stderr, "kit_demo: unknown command %s\n", arg.c_str());
    EndProgram(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  DemoDos dos;
  std::unique_ptr<Terminal> terminal = OpenControllingTerminal();
  Kit kit;
  Console console;
  Io io{dos, kit, console};
  Demo demo{io, {}, {}};
  int code = 0;
  try {
    ScreenKitStartup(kit, *terminal);
    ConsoleRoutingStartup(io);
    for (int i = 1; i < argc; ++i) Run(demo, argv[i]);
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  }
  FlushChannels(io);
  ScreenKitShutdown(kit);
  const int endingSignal = terminal->EndingSignal();
  terminal.reset();
  EndBySignal(endingSignal);
  return code;
}
