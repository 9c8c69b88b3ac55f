// The fault-injecting DOS services wrapper: a log, pending faults counted
// down per service, and overrides of free space and heap size.
#include "testing/dos_faults.h"

#include <algorithm>

namespace zeltra {

// Stands between a caller and another DosServices, logging the calls it intercepts and making
// chosen ones fail. The usual path is the same throughout: Log adds an entry, the arguments are
// filled in, Inject counts down the faults waiting for that service, and then either the injected
// code is stored in the inner object or the call goes on to it. Short writes, transfer faults and
// unreadable directories wait in lists of their own, consulted by the one method each concerns.
// Faults count calls from the moment they are set, so a test sets them before the calls they are
// meant for.
const char* DosServiceName(DosService service) {
  switch (service) {
    case DosService::FindFirst:
      return "FindFirst";
    case DosService::FindNext:
      return "FindNext";
    case DosService::SetAttributes:
      return "SetAttributes";
    case DosService::SetFileDateTime:
      return "SetFileDateTime";
    case DosService::FreeSpace:
      return "FreeSpace";
    case DosService::MakeDirectory:
      return "MakeDirectory";
    case DosService::Delete:
      return "Delete";
    case DosService::Rename:
      return "Rename";
    case DosService::Open:
      return "Open";
    case DosService::Create:
      return "Create";
    case DosService::Read:
      return "Read";
    case DosService::Write:
      return "Write";
    case DosService::Close:
      return "Close";
    case DosService::Transfer:
      return "Transfer";
    case DosService::Abandon:
      return "Abandon";
    case DosService::HeapAllocate:
      return "HeapAllocate";
    case DosService::FinishWrites:
      return "FinishWrites";
  }
  // Reached just for a value outside the enumerators; without a default label a compiler can warn
  // when a new service has no case.
  return "?";
}

// Adds to the faults already waiting for this service and replaces none. A count below 1 becomes
// 1, because Inject tests for exactly 0 after decrementing and a countdown starting at 0 would
// step past it.
void FaultInjectingDos::FailNext(DosService service, int code, int nth) {
  faults_.emplace(service, Fault{nth < 1 ? 1 : nth, code, false});
}

void FaultInjectingDos::FailAlways(DosService service, int code) {
  faults_.emplace(service, Fault{1, code, true});
}

// The countdown and its size go to the same index of two vectors, so whatever adds or removes an
// entry must do so in both.
void FaultInjectingDos::ShortWrite(uint16_t maxBytes, int nth) {
  shortWrites_.push_back(nth < 1 ? 1 : nth);
  shortWriteSizes_.push_back(maxBytes);
}

void FaultInjectingDos::FailTransferSource(int code, int nth) {
  sourceFaults_.push_back(Fault{nth < 1 ? 1 : nth, code, false});
}

// Fault.Code carries the byte limit here, not an error code, which lets CountDown serve this list
// and sourceFaults_ alike.
void FaultInjectingDos::ShortTransfer(uint16_t maxBytes, int nth) {
  shortTransfers_.push_back(Fault{nth < 1 ? 1 : nth, maxBytes, false});
}

void FaultInjectingDos::FailSearchesIn(std::string_view dir, int code) {
  failedDirs_.emplace_back(std::string(dir), code);
}

void FaultInjectingDos::SetFreeSpace(int32_t bytes) { freeSpace_ = bytes; }

// Usage starts again from 0. Set the budget before the first allocation: HeapRelease decides who
// frees a block by whether a budget is set at that time, not by who allocated it.
void FaultInjectingDos::SetHeapTotal(uint32_t bytes) {
  heapTotal_ = bytes;
  heapUsed_ = 0;
}

// The call log, the heap budget, the injected errno and the drives queued by FailFinishOn stay as
// they are.
void FaultInjectingDos::ClearFaults() {
  faults_.clear();
  shortWrites_.clear();
  shortWriteSizes_.clear();
  sourceFaults_.clear();
  shortTransfers_.clear();
  freeSpace_.reset();
  failedDirs_.clear();
  injectedIo_ = 0;
}

std::string FaultInjectingDos::CallSequence() const {
  std::string out;
  for (const DosCall& c : calls_) {
    if (!out.empty()) out += ' ';
    out += DosServiceName(c.Service);
  }
  return out;
}

// Calls that were made to fail count too, since they are logged before a fault is looked for.
int FaultInjectingDos::CountCalls(DosService service) const {
  int n = 0;
  for (const DosCall& c : calls_) n += c.Service == service ? 1 : 0;
  return n;
}

// One call moves every countdown of its service, even after a code has been found. With faults set
// for the 1st and 2nd write, the first write takes them from 1 and 2 to 0 and 1, fires the first
// and erases it; the second write fires the other. If several are due at once, the one set
// earliest gives the code, as a multimap keeps equal keys in insertion order, and the other due
// ones are used up with it.
int FaultInjectingDos::Inject(DosService service) {
  int code = 0;
  auto [begin, end] = faults_.equal_range(service);
  for (auto it = begin; it != end;) {
    if (it->second.Always) {
      if (code == 0) code = it->second.Code;
      ++it;
      continue;
    }
    if (--it->second.Countdown == 0) {
      if (code == 0) code = it->second.Code;
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  // These six report through the DOS error variable or their return value, so they leave alone the
  // code that DescribeFailure tells.
  const bool io = service != DosService::FindFirst && service != DosService::FindNext &&
                  service != DosService::SetAttributes && service != DosService::SetFileDateTime &&
                  service != DosService::FreeSpace && service != DosService::HeapAllocate;
  if (code != 0 && io) injectedIo_ = code;
  return code;
}

// An index, not a reference: the log may grow while a call is passed on.
size_t FaultInjectingDos::Log(DosService service) {
  calls_.push_back(DosCall{});
  calls_.back().Service = service;
  return calls_.size() - 1;
}

// The error variables live in the inner object alone. Injected codes are stored there through the
// setters, so callers read an injected failure just as they read one of the inner services.
int FaultInjectingDos::DosError() { return inner_.DosError(); }
void FaultInjectingDos::SetDosError(int code) { inner_.SetDosError(code); }
int FaultInjectingDos::IoResult() { return inner_.IoResult(); }
void FaultInjectingDos::SetIoResult(int code) { inner_.SetIoResult(code); }

HostFailure FaultInjectingDos::DescribeFailure(std::string_view path) {
  HostFailure failure = inner_.DescribeFailure(path);
  if (injectedIo_ != 0) {
    failure.Code = injectedIo_;
    failure.Errno = injectedErrno_;
    failure.Reason.clear();
  }
  return failure;
}

void FaultInjectingDos::FindFirst(std::string_view pattern, uint8_t attrMask,
                                  DirSearchRecord& rec) {
  const size_t at = Log(DosService::FindFirst);
  calls_[at].Path = std::string(pattern);
  calls_[at].Value = attrMask;
  // Counted faults go first and move on even for a directory listed in failedDirs_. The prefixes
  // are tried only if no fault was due, byte for byte and case-sensitive, and the last match gives
  // the code.
  if ((calls_[at].Injected = Inject(DosService::FindFirst)) == 0) {
    for (const auto& [prefix, code] : failedDirs_) {
      if (pattern.substr(0, prefix.size()) == prefix) calls_[at].Injected = code;
    }
  }
  if (calls_[at].Injected != 0) {
    inner_.SetDosError(calls_[at].Injected);
    return;
  }
  inner_.FindFirst(pattern, attrMask, rec);
}

void FaultInjectingDos::FindNext(DirSearchRecord& rec) {
  const size_t at = Log(DosService::FindNext);
  if ((calls_[at].Injected = Inject(DosService::FindNext)) != 0) {
    inner_.SetDosError(calls_[at].Injected);
    return;
  }
  inner_.FindNext(rec);
}

void FaultInjectingDos::SetAttributes(std::string_view path, uint8_t attr) {
  const size_t at = Log(DosService::SetAttributes);
  calls_[at].Path = std::string(path);
  calls_[at].Value = attr;
  if ((calls_[at].Injected = Inject(DosService::SetAttributes)) != 0) {
    inner_.SetDosError(calls_[at].Injected);
    return;
  }
  inner_.SetAttributes(path, attr);
}

void FaultInjectingDos::SetFileDateTime(FileHandle file, PackedDateTime time) {
  const size_t at = Log(DosService::SetFileDateTime);
  calls_[at].File = file;
  calls_[at].Value = time;
  if ((calls_[at].Injected = Inject(DosService::SetFileDateTime)) != 0) {
    inner_.SetDosError(calls_[at].Injected);
    return;
  }
  inner_.SetFileDateTime(file, time);
}

// An injected failure shows as -1 and goes before the SetFreeSpace value; its code is kept in the
// log only.
int32_t FaultInjectingDos::FreeSpace(uint8_t drive) {
  const size_t at = Log(DosService::FreeSpace);
  calls_[at].Value = drive;
  if ((calls_[at].Injected = Inject(DosService::FreeSpace)) != 0) return -1;
  if (freeSpace_) return *freeSpace_;
  return inner_.FreeSpace(drive);
}

void FaultInjectingDos::MakeDirectory(std::string_view path) {
  const size_t at = Log(DosService::MakeDirectory);
  calls_[at].Path = std::string(path);
  if ((calls_[at].Injected = Inject(DosService::MakeDirectory)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return;
  }
  inner_.MakeDirectory(path);
}

void FaultInjectingDos::Delete(std::string_view path) {
  const size_t at = Log(DosService::Delete);
  calls_[at].Path = std::string(path);
  if ((calls_[at].Injected = Inject(DosService::Delete)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return;
  }
  inner_.Delete(path);
}

void FaultInjectingDos::Rename(std::string_view from, std::string_view to) {
  const size_t at = Log(DosService::Rename);
  calls_[at].Path = std::string(from);
  calls_[at].Path2 = std::string(to);
  if ((calls_[at].Injected = Inject(DosService::Rename)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return;
  }
  inner_.Rename(from, to);
}

FileHandle FaultInjectingDos::Open(std::string_view path, uint8_t mode) {
  const size_t at = Log(DosService::Open);
  calls_[at].Path = std::string(path);
  calls_[at].Value = mode;
  if ((calls_[at].Injected = Inject(DosService::Open)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return NoFile;
  }
  // Since C++17 the right side of an assignment is evaluated first, so calls_[at] is looked up
  // after the inner call, when the log may have moved in memory.
  return calls_[at].File = inner_.Open(path, mode);
}

FileHandle FaultInjectingDos::Create(std::string_view path) {
  const size_t at = Log(DosService::Create);
  calls_[at].Path = std::string(path);
  if ((calls_[at].Injected = Inject(DosService::Create)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return NoFile;
  }
  return calls_[at].File = inner_.Create(path);
}

uint16_t FaultInjectingDos::Read(FileHandle file, uint8_t* buffer, uint16_t count) {
  const size_t at = Log(DosService::Read);
  calls_[at].File = file;
  calls_[at].Value = count;
  if ((calls_[at].Injected = Inject(DosService::Read)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return 0;
  }
  return inner_.Read(file, buffer, count);
}

uint16_t FaultInjectingDos::Write(FileHandle file, const uint8_t* buffer, uint16_t count) {
  const size_t at = Log(DosService::Write);
  calls_[at].File = file;
  calls_[at].Value = count;
  // A write that fails here returns before the short-write countdowns, so it does not count
  // towards them.
  if ((calls_[at].Injected = Inject(DosService::Write)) != 0) {
    inner_.SetIoResult(calls_[at].Injected);
    return 0;
  }
  // If several short writes come due together, the smallest size holds and all of them are used
  // up: sizes 100 and 40 due on a write of 512 pass on 40. A size above count changes nothing.
  uint16_t limit = count;
  for (size_t i = 0; i < shortWrites_.size();) {
    if (--shortWrites_[i] == 0) {
      if (shortWriteSizes_[i] < limit) limit = shortWriteSizes_[i];
      shortWrites_.erase(shortWrites_.begin() + static_cast<long>(i));
      shortWriteSizes_.erase(shortWriteSizes_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return inner_.Write(file, buffer, limit);
}

void FaultInjectingDos::Close(FileHandle file) {
  const size_t at = Log(DosService::Close);
  calls_[at].File = file;
  calls_[at].Injected = Inject(DosService::Close);
  if (calls_[at].Injected == 0) {
    inner_.Close(file);
    return;
  }
  // The file is closed all the same, as a close that fails on the host:
  // a created file does not take its name.
  inner_.Abandon(file);
  // Drops whatever result the abandon left, so that the injected code is the one the caller finds.
  inner_.IoResult();
  inner_.SetIoResult(calls_[at].Injected);
}

// Passed on even when a failure is injected, so the inner services give up the file either way;
// only the reported result changes.
void FaultInjectingDos::Abandon(FileHandle file) {
  const size_t at = Log(DosService::Abandon);
  calls_[at].File = file;
  calls_[at].Injected = Inject(DosService::Abandon);
  inner_.Abandon(file);
  if (calls_[at].Injected != 0) {
    inner_.IoResult();
    inner_.SetIoResult(calls_[at].Injected);
  }
}

// None due is -1 and not 0, because 0 is a valid limit for a short transfer.
int FaultInjectingDos::CountDown(std::vector<Fault>& faults) {
  int due = -1;
  for (size_t i = 0; i < faults.size();) {
    if (--faults[i].Countdown == 0) {
      if (due < 0) due = faults[i].Code;
      faults.erase(faults.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return due;
}

TransferCount FaultInjectingDos::Transfer(FileHandle from, FileHandle to, uint32_t count,
                                          uint8_t* buffer, uint16_t bufferSize) {
  const size_t at = Log(DosService::Transfer);
  calls_[at].File = from;
  calls_[at].File2 = to;
  calls_[at].Value = count;
  // All three kinds are counted before one is acted on, so a transfer that fails still uses up
  // whatever was due with it. The source fault goes before the target fault, and that before the
  // short transfer.
  const int sourceCode = CountDown(sourceFaults_);
  const int targetCode = Inject(DosService::Transfer);
  const int shortTo = CountDown(shortTransfers_);
  if (sourceCode > 0) {
    calls_[at].Injected = sourceCode;
    // Set by hand because source faults do not pass through Inject, which does this for the
    // target's.
    injectedIo_ = sourceCode;
    inner_.SetIoResult(sourceCode);
    return TransferCount{.SourceFailed = true};
  }
  if (targetCode != 0) {
    calls_[at].Injected = targetCode;
    inner_.SetIoResult(targetCode);
    return TransferCount{};
  }
  if (shortTo >= 0) {
    // A read, then a write of part of what it read, through the buffer.
    TransferCount moved;
    // Calls the inner services directly, so the log keeps one Transfer and faults set for Read or
    // Write do not count it. At most one buffer is moved: count 70000, a buffer of 32768 and a
    // limit of 100 read 32768 bytes and store 100.
    moved.Read =
        inner_.Read(from, buffer, static_cast<uint16_t>(std::min<uint32_t>(count, bufferSize)));
    const int readCode = inner_.IoResult();
    if (readCode != 0) {
      // Asking for the result can clear it, so it is put back for the caller.
      inner_.SetIoResult(readCode);
      moved.SourceFailed = true;
      return moved;
    }
    const auto stored =
        static_cast<uint16_t>(std::min<uint32_t>(moved.Read, static_cast<uint32_t>(shortTo)));
    moved.Written = inner_.Write(to, buffer, stored);
    return moved;
  }
  return inner_.Transfer(from, to, count, buffer, bufferSize);
}

int FaultInjectingDos::DeviceInformation(int handle) { return inner_.DeviceInformation(handle); }
void FaultInjectingDos::SetCtrlBreakChecking(bool on) { inner_.SetCtrlBreakChecking(on); }
uint8_t FaultInjectingDos::CurrentDrive() { return inner_.CurrentDrive(); }
bool FaultInjectingDos::CurrentDirectory(uint8_t drive, std::string& dir) {
  return inner_.CurrentDirectory(drive, dir);
}
std::string FaultInjectingDos::CommandTail() { return inner_.CommandTail(); }

uint32_t FaultInjectingDos::HeapFree() {
  if (heapTotal_) return *heapTotal_ - heapUsed_;
  return inner_.HeapFree();
}

uint8_t* FaultInjectingDos::HeapAllocate(uint32_t size) {
  const size_t at = Log(DosService::HeapAllocate);
  calls_[at].Value = size;
  if ((calls_[at].Injected = Inject(DosService::HeapAllocate)) != 0) return nullptr;
  if (!heapTotal_) return inner_.HeapAllocate(size);
  // Compares with what is left instead of adding to heapUsed_, which could wrap. With 40000 in all
  // and 30000 used, 20000 is refused and 10000 just fits.
  if (size > *heapTotal_ - heapUsed_) return nullptr;
  heapUsed_ += size;
  return new uint8_t[size == 0 ? 1 : size];
}

void FaultInjectingDos::HeapRelease(uint8_t* block, uint32_t size) {
  if (block == nullptr) return;
  if (!heapTotal_) {
    inner_.HeapRelease(block, size);
    return;
  }
  // Stops at 0, since blocks given out before SetHeapTotal reset the count may be larger than the
  // usage on record.
  heapUsed_ -= size < heapUsed_ ? size : heapUsed_;
  delete[] block;
}

void FaultInjectingDos::FailFinishOn(uint8_t drive) { finishFailures_.push_back(drive); }

// The queued drives are reported once, and one the inner services already named is not repeated:
// inner 3 with 4 and 3 queued gives 3, 4.
std::vector<uint8_t> FaultInjectingDos::FinishWrites() {
  Log(DosService::FinishWrites);
  std::vector<uint8_t> failed = inner_.FinishWrites();
  for (const uint8_t drive : finishFailures_) {
    if (std::find(failed.begin(), failed.end(), drive) == failed.end()) failed.push_back(drive);
  }
  finishFailures_.clear();
  std::sort(failed.begin(), failed.end());
  return failed;
}

}  // namespace zeltra
