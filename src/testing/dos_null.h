// A DOS with one empty drive C: and nothing else: no files, no devices, no
// heap. For the programs, tests and benchmarks that need the DOS services
// only for a few answers; they override what they need.
#pragma once

#include <string>
#include <string_view>

#include "dos/dos_services.h"

namespace zeltra {

// Refuses requests at once with fixed answers, keeping no state but two error codes. Searches,
// attributes and dates leave their code in dosError_, which stays until it is overwritten, while
// file and directory requests leave theirs in ioResult_. A derived class that makes some requests
// succeed has to report through the same two channels.
class NullDos : public DosServices {
 public:
  int DosError() override { return dosError_; }
  void SetDosError(int code) override { dosError_ = code; }
  // Reading clears the code: after Delete the first call gives DosFileNotFound and the next gives
  // 0, so a caller needing it twice must keep it.
  int IoResult() override {
    const int code = ioResult_;
    ioResult_ = 0;
    return code;
  }
  void SetIoResult(int code) override { ioResult_ = code; }
  void FindFirst(std::string_view, uint8_t, DirSearchRecord&) override {
    dosError_ = DosFileNotFound;
  }
  void FindNext(DirSearchRecord&) override { dosError_ = DosNoMoreFiles; }
  void SetAttributes(std::string_view, uint8_t) override { dosError_ = DosFileNotFound; }
  void SetFileDateTime(FileHandle, PackedDateTime) override { dosError_ = DosInvalidHandle; }
  int32_t FreeSpace(uint8_t) override { return -1; }
  void MakeDirectory(std::string_view) override { ioResult_ = DosAccessDenied; }
  void Delete(std::string_view) override { ioResult_ = DosFileNotFound; }
  void Rename(std::string_view, std::string_view) override { ioResult_ = DosFileNotFound; }
  FileHandle Open(std::string_view, uint8_t) override {
    ioResult_ = DosFileNotFound;
    return NoFile;
  }
  FileHandle Create(std::string_view) override {
    ioResult_ = DosAccessDenied;
    return NoFile;
  }
  uint16_t Read(FileHandle, uint8_t*, uint16_t) override {
    ioResult_ = DosInvalidHandle;
    return 0;
  }
  uint16_t Write(FileHandle, const uint8_t*, uint16_t) override {
    ioResult_ = DosInvalidHandle;
    return 0;
  }
  void Close(FileHandle) override { ioResult_ = DosInvalidHandle; }
  TransferCount Transfer(FileHandle, FileHandle, uint32_t, uint8_t*, uint16_t) override {
    ioResult_ = DosInvalidHandle;
    return TransferCount{.SourceFailed = true};
  }
  void Abandon(FileHandle) override { ioResult_ = DosInvalidHandle; }
  int DeviceInformation(int) override { return -1; }
  void SetCtrlBreakChecking(bool) override {}
  uint8_t CurrentDrive() override { return 3; }
  // Drives count from 1 = A, so 3 is C:, as in CurrentDrive. The directory is emptied even when
  // the answer is false.
  bool CurrentDirectory(uint8_t drive, std::string& dir) override {
    dir.clear();
    return drive == 3;
  }
  std::string CommandTail() override { return {}; }
  uint32_t HeapFree() override { return 0; }
  // Agrees with HeapFree's 0. An override that hands out blocks needs its own HeapRelease, as the
  // one here frees nothing.
  uint8_t* HeapAllocate(uint32_t) override { return nullptr; }
  void HeapRelease(uint8_t*, uint32_t) override {}

 private:
  int dosError_ = 0;
  int ioResult_ = 0;
};

}  // namespace zeltra
