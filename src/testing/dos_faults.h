// A DOS services wrapper for tests: passes every call to another DosServices
// and makes the calls a test chooses fail.
//
//   FaultInjectingDos dos(host);
//   dos.FailNext(DosService::Write, DosGeneralFailure);      // next write: 162
//   dos.FailNext(DosService::Close, DosGeneralFailure, 2);   // second close from now
//   dos.ShortWrite(100);                                     // next write stores 100 bytes
//   dos.FailNext(DosService::Transfer, DosGeneralFailure);   // next transfer: the target fails
//   dos.FailTransferSource(DosGeneralFailure);               // next transfer: the source fails
//   dos.ShortTransfer(100);                                  // next transfer stores 100 bytes
//   dos.SetFreeSpace(1000);                                  // every drive: 1000 bytes free
//   dos.SetHeapTotal(40000);                                 // a small heap
//   dos.FailSearchesIn("C:\\SRC\\SUB\\", DosAccessDenied);       // an unreadable directory
//   dos.FailFinishOn(4);                                     // D: did not take the writes
//
// A failed call is not passed on and reports its code through the channel of
// that service: the DOS error variable for searches, attributes and dates,
// the input/output result for the others. A failing close still closes the
// file, so that nothing leaks, but as a failing close of the host does: a
// created file is given up and never takes its name. A transfer fails as a
// write does unless a test makes its source fail. Every call is logged in
// order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos_services.h"

namespace zeltra {

enum class DosService {
  FindFirst,
  FindNext,
  SetAttributes,
  SetFileDateTime,
  FreeSpace,
  MakeDirectory,
  Delete,
  Rename,
  Open,
  Create,
  Read,
  Write,
  Close,
  Transfer,
  Abandon,
  HeapAllocate,
  FinishWrites,
};

const char* DosServiceName(DosService service);

struct DosCall {
  DosService Service = DosService::FindFirst;
  std::string Path;   // the path or pattern; empty for calls by handle
  std::string Path2;  // the new name of a rename
  FileHandle File = NoFile;
  FileHandle File2 = NoFile;  // the target of a transfer
  uint32_t Value = 0;         // mode, attribute, date, byte count or drive
  int Injected = 0;           // the code this wrapper made the call fail with, 0 if none
};

class FaultInjectingDos : public DosServices {
 public:
  explicit FaultInjectingDos(DosServices& inner) : inner_(inner) {}

  // The Nth call of Service from now (1 = the next one) fails with Code.
  void FailNext(DosService service, int code, int nth = 1);
  // Every call of Service fails with Code until ClearFaults.
  void FailAlways(DosService service, int code);
  // Every find first whose pattern begins with Dir (such as "C:\\SRC\\SUB\\")
  // fails with Code until ClearFaults, as for a directory that cannot be read.
  void FailSearchesIn(std::string_view dir, int code);
  // The Nth write from now stores at most MaxBytes and reports no error.
  void ShortWrite(uint16_t maxBytes, int nth = 1);
  // The Nth transfer from now fails on its source, as a read would, having
  // moved nothing.
  void FailTransferSource(int code, int nth = 1);
  // The Nth transfer from now reads what it would and stores at most
  // MaxBytes of it, without an error, as on a full disk.
  void ShortTransfer(uint16_t maxBytes, int nth = 1);
  // FreeSpace answers Bytes for every drive.
  void SetFreeSpace(int32_t bytes);
  // The heap becomes a budget of Bytes kept by this wrapper.
  void SetHeapTotal(uint32_t bytes);
  // The failures this wrapper makes are told by DescribeFailure as the host
  // error Err would be (0, the default: as failures without one).
  void SetInjectedErrno(int err) { injectedErrno_ = err; }
  // The next FinishWrites is passed on and reports Drive (1 = A) as well,
  // as for a disk that failed to write what was copied to it.
  void FailFinishOn(uint8_t drive);
  void ClearFaults();

  const std::vector<DosCall>& Calls() const { return calls_; }
  // The logged services in order, e.g. "FindFirst Open Read Create Write".
  std::string CallSequence() const;
  int CountCalls(DosService service) const;

  int DosError() override;
  void SetDosError(int code) override;
  int IoResult() override;
  void SetIoResult(int code) override;
  // The inner services' account, unless this wrapper made a failure of an
  // input/output service since the last ClearFaults.
  HostFailure DescribeFailure(std::string_view path) override;
  void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) override;
  void FindNext(DirSearchRecord& rec) override;
  void DecideTarget(std::string_view path, const DirSearchRecord* seen) override {
    inner_.DecideTarget(path, seen);
  }
  bool DirectoryIdentity(std::string_view dir, SearchIdentity& id) override {
    return inner_.DirectoryIdentity(dir, id);
  }
  void FindByHostName(std::string_view dir, std::string_view name,
                      std::vector<HostNameMatch>& found) override {
    inner_.FindByHostName(dir, name, found);
  }
  void DirectoriesHolding(std::string_view dir, std::vector<SearchIdentity>& found) override {
    inner_.DirectoriesHolding(dir, found);
  }
  uint32_t RoomNeeded(std::string_view source, std::string_view target, uint32_t size) override {
    return inner_.RoomNeeded(source, target, size);
  }
  void FindLeftOut(std::string_view dir, LeftOutEntries& out) override {
    inner_.FindLeftOut(dir, out);
  }
  void SetAttributes(std::string_view path, uint8_t attr) override;
  bool TakeAttributeLoss(AttributeLoss& loss) override { return inner_.TakeAttributeLoss(loss); }
  void SetFileDateTime(FileHandle file, PackedDateTime time) override;
  int32_t FreeSpace(uint8_t drive) override;
  void MakeDirectory(std::string_view path) override;
  void Delete(std::string_view path) override;
  void Rename(std::string_view from, std::string_view to) override;
  FileHandle Open(std::string_view path, uint8_t mode) override;
  FileHandle Create(std::string_view path) override;
  uint16_t Read(FileHandle file, uint8_t* buffer, uint16_t count) override;
  uint16_t Write(FileHandle file, const uint8_t* buffer, uint16_t count) override;
  void Close(FileHandle file) override;
  TransferCount Transfer(FileHandle from, FileHandle to, uint32_t count, uint8_t* buffer,
                         uint16_t bufferSize) override;
  void Abandon(FileHandle file) override;
  int DeviceInformation(int handle) override;
  void SetCtrlBreakChecking(bool on) override;
  uint8_t CurrentDrive() override;
  bool CurrentDirectory(uint8_t drive, std::string& dir) override;
  std::string CommandTail() override;
  uint32_t HeapFree() override;
  uint8_t* HeapAllocate(uint32_t size) override;
  void HeapRelease(uint8_t* block, uint32_t size) override;
  std::vector<uint8_t> FinishWrites() override;
  std::vector<std::string> TakeCopiesChangedBeforeLanding() override {
    return inner_.TakeCopiesChangedBeforeLanding();
  }

 private:
  struct Fault {
    int Countdown = 1;  // calls to go; the call that brings it to 0 fails
    int Code = 0;
    bool Always = false;
  };
  // Counts the call down and returns the code it fails with, or 0.
  int Inject(DosService service);
  // Counts each of Faults down and returns the code of the first that comes
  // due (removing every one that does), or -1.
  static int CountDown(std::vector<Fault>& faults);
  size_t Log(DosService service);

  DosServices& inner_;
  std::multimap<DosService, Fault> faults_;
  std::vector<int> shortWrites_;  // countdowns, one per pending short write
  std::vector<uint16_t> shortWriteSizes_;
  std::vector<Fault> sourceFaults_;
  std::vector<Fault> shortTransfers_;  // the code holds the most bytes stored
  std::vector<std::pair<std::string, int>> failedDirs_;
  std::optional<int32_t> freeSpace_;
  std::optional<uint32_t> heapTotal_;
  uint32_t heapUsed_ = 0;
  int injectedIo_ = 0;  // the code of the latest input/output failure made here
  int injectedErrno_ = 0;
  std::vector<DosCall> calls_;
  std::vector<uint8_t> finishFailures_;
};

}  // namespace zeltra
