// Runs the drivers' own code through a start as the firmware would: both
// entries with the processor gate, the Metronome installation, then the
// first PCI I/O installation. Passes are named, and decisions kept, as the
// drivers' code noted them. UEFI semantics come from the simulated board;
// variables, PCI configuration and the signature come from a Tree. Variable
// writes, port writes and the restart are only recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/decision.h"
#include "inspect/tree.h"

namespace inspect {

struct ByteChange {
  size_t Offset;
  UINT8 Old;
  UINT8 New;
};

struct VariableWrite {
  std::string Record;
  std::string Handler;
  UINT32 Attributes = 0;
  size_t Size = 0;
  Bytes Data;
  // Against the store just before this write; a refused write's changes
  // never reach the store.
  std::vector<ByteChange> Changes;
  EFI_STATUS Status = EFI_SUCCESS;
  bool Accepted() const { return !EFI_ERROR(Status); }
};

// A GetVariable the drivers made: how big their buffer was and what the
// store answered.
struct VariableRead {
  std::string Record;
  std::string Handler;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t BufferSize = 0;
  // On success the record's size; on EFI_BUFFER_TOO_SMALL the size needed.
  size_t Size = 0;
};

struct PciReadRecord {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Register;
  UINT8 Value;
  bool Present;
};

struct Pass {
  std::string Driver;
  std::string Handler;
  // "returned" or "restart"; "halted" would be a fault.
  std::string End;
};

// A decision the drivers' code noted (frame/decision.h), in the pass it
// came in; Handler is empty for a note made at an entry.
struct Decision {
  SETUP_SYNC_DECISION Id;
  UINT64 Value;
  std::string Handler;
};

struct Record {
  bool Present = false;
  UINT32 Attributes = 0;
  Bytes Data;
};

using Store = std::map<std::string, Record>;

struct StartResult {
  // The image that registered its notifications; empty when none did.
  std::string Driver;
  std::vector<Pass> Passes;
  std::vector<VariableWrite> Writes;
  std::vector<VariableRead> Reads;
  std::vector<Decision> Decisions;
  // As sent over SMBus, without the carriage return and line feed.
  std::vector<std::string> Lines;
  std::string SmbusText;
  bool Restart = false;
  std::vector<PciReadRecord> PciReads;
  Store After;

  bool Quiet() const { return Writes.empty() && Lines.empty() && !Restart; }
  size_t Refused() const;
};

// From /sys/class/dmi/id; each empty when the system does not say.
struct BoardIdentity {
  std::string Vendor;
  std::string Name;
  std::string Firmware;
};

struct Inputs {
  UINT32 Signature = 0;
  BoardIdentity Board;
  StoredVariable Setup;
  StoredVariable AmdSetup;
};

// PCI configuration as the probe reads it, fetched on demand.
class PciSpace {
 public:
  explicit PciSpace(const Tree &Source) : Source_(Source) {}
  UINT8 Read(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
  // Every function file read, present or not, in first-read order.
  std::vector<PciFunctionFile> FilesRead() const;
  std::vector<PciReadRecord> Reads;
  // A file that could not be read; raised once the start has ended.
  std::optional<InputError> Fault;

 private:
  const Tree &Source_;
  std::map<UINT32, PciFunctionFile> Cache_;
  std::vector<UINT32> Order_;
};

constexpr int MAX_SIMULATED_STARTS = 4;

// Where a prediction's inputs came from when they came from a capture.
struct CaptureOrigin {
  std::string File;
  std::string Version;
  std::string Time;
  // This prediction is the one the capture recorded when it was made.
  bool Matches = false;
};

struct Prediction {
  Inputs In;
  std::optional<CaptureOrigin> Origin;
  StartResult First;
  // The starts after the first, up to the first quiet one or the limit.
  std::vector<StartResult> Later;
  std::vector<PciFunctionFile> PciFiles;
  bool HasPciDevices = true;

  const StartResult *Second() const { return Later.empty() ? nullptr : &Later.front(); }
  // How many starts it takes until one changes nothing (1 when the next is
  // already quiet); nullopt when none within the limit is.
  std::optional<int> StartsUntilQuiet() const;
};

// "EFI_SECURITY_VIOLATION" and the like.
std::string StatusText(EFI_STATUS Status);

Inputs ReadInputs(Tree &Source, std::optional<UINT32> Signature);
Prediction Predict(const Tree &Source, const Inputs &In);
// Whether the embedded image of Driver registers a notification for
// Protocol, as its module declares; false for a name no image has.
bool Registers(const std::string &Driver, const EFI_GUID &Protocol);

}  // namespace inspect
