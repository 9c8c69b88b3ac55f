// Fuzzes CheckPathSpec over a small DOS in memory. The first bytes choose the
// current directory, what the drive probe and the search answer and the name
// of the entry found; the rest is the specification.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmdline/path_spec.h"

namespace {

// Aborts instead of using assert, so a broken rule still stops the fuzzer in a build with NDEBUG.
void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view Forbidden = "\"+,/;<=>[]|";
// The selector bytes are reduced modulo 10, the length of this table, so both must change
// together. Byte 12 picks entry 2, which is 3.
constexpr int Errors[] = {0, 2, 3, 5, 15, 18, 150, 152, 162, 255};

// Answers searches from preset fields, telling them apart only by their order: the first FindFirst
// gets ProbeError, later ones SearchError. An instance therefore serves one CheckPathSpec call, as
// Searches is never reset.
class MemoryDos : public zeltra::DosServices {
 public:
  int ProbeError = 0;
  int SearchError = 0;
  zeltra::DirSearchRecord Finds;
  std::string CurrentDir;
  int Searches = 0;

  int DosError() override { return error_; }
  void SetDosError(int code) override { error_ = code; }
  int IoResult() override { return 0; }
  void SetIoResult(int) override {}
  void FindFirst(std::string_view pattern, uint8_t, zeltra::DirSearchRecord& rec) override {
    // Only the first search may carry a pattern longer than 79 characters.
    Require(pattern.size() <= 79 || Searches == 0);
    error_ = Searches++ == 0 ? ProbeError : SearchError;
    // On an error rec stays as the caller passed it.
    if (error_ == 0) rec = Finds;
  }
  // A search yields one entry at most.
  void FindNext(zeltra::DirSearchRecord&) override { error_ = 18; }
  // From here on nothing touches error_, so DosError keeps reporting the last search.
  void SetAttributes(std::string_view, uint8_t) override {}
  void SetFileDateTime(zeltra::FileHandle, zeltra::PackedDateTime) override {}
  int32_t FreeSpace(uint8_t) override { return -1; }
  void MakeDirectory(std::string_view) override {}
  void Delete(std::string_view) override {}
  void Rename(std::string_view, std::string_view) override {}
  zeltra::FileHandle Open(std::string_view, uint8_t) override { return zeltra::NoFile; }
  zeltra::FileHandle Create(std::string_view) override { return zeltra::NoFile; }
  uint16_t Read(zeltra::FileHandle, uint8_t*, uint16_t) override { return 0; }
  uint16_t Write(zeltra::FileHandle, const uint8_t*, uint16_t) override { return 0; }
  void Close(zeltra::FileHandle) override {}
  zeltra::TransferCount Transfer(zeltra::FileHandle, zeltra::FileHandle, uint32_t, uint8_t*,
                                 uint16_t) override {
    return {};
  }
  void Abandon(zeltra::FileHandle) override {}
  int DeviceInformation(int) override { return -1; }
  void SetCtrlBreakChecking(bool) override {}
  // Must match the one drive for which CurrentDirectory succeeds.
  uint8_t CurrentDrive() override { return 3; }
  bool CurrentDirectory(uint8_t drive, std::string& dir) override {
    if (drive != 3) return false;
    dir = CurrentDir;
    return true;
  }
  std::string CommandTail() override { return {}; }
  uint32_t HeapFree() override { return 0; }
  uint8_t* HeapAllocate(uint32_t) override { return nullptr; }
  void HeapRelease(uint8_t*, uint32_t) override {}

 private:
  int error_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  MemoryDos dos;
  dos.ProbeError = Errors[data[0] % 10];
  dos.SearchError = Errors[data[1] % 10];
  dos.Finds.Attr = data[2];
  const size_t nameLength = data[3] % 13;
  std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  dos.Finds.Name = std::string(rest.substr(0, nameLength));
  rest.remove_prefix(std::min(nameLength, rest.size()));
  // A current directory as DOS keeps it: at most 64 characters.
  const size_t dirLength = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % 65;
  if (!rest.empty()) rest.remove_prefix(1);
  dos.CurrentDir = std::string(rest.substr(0, dirLength));
  rest.remove_prefix(std::min(dirLength, rest.size()));

  const std::string given(rest);
  std::string spec = given;
  const uint8_t r = zeltra::CheckPathSpec(dos, spec);
  if (r == 241) {
    Require(spec == given);
    Require(dos.Searches == 0);
    return 0;
  }
  // A form that does not fit is refused whole, never cut. A check that comes
  // before the length (a second colon, which only a current directory of
  // this target's making can bring) refuses it for its own reason.
  if (r == zeltra::PathSpecTooLong) Require(spec.size() > 79);
  if (r == 0) Require(spec.size() <= 79);
  Require(spec.size() >= 3 && spec[1] == ':' && spec[2] == '\\');
  if (r == 0) {
    Require(dos.Searches == 2);
    // Nothing forbidden comes in unless the current directory brought it.
    if (dos.CurrentDir.find_first_of(Forbidden) == std::string::npos) {
      Require(spec.find_first_of(Forbidden) == std::string::npos);
    }
  }
  return 0;
}
