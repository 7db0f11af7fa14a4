/*
 * Predicts what the drivers do over several consecutive starts by running their code on a
 * simulated board. ReadInputs takes the records and the signature from a Tree; Predict puts them
 * on a board, answers its PCI reads from a PciSpace and calls RunStart for each start. RunStart
 * lets both images run, then ReplayLog turns the board's variable log and decision notes into
 * passes, writes and reads. All starts share one board and one PCI cache, so a start sees what the
 * one before it stored, and Board.Restart comes between them. A PCI file that cannot be read is
 * kept as a fault and thrown at the end of Predict.
 */
#include "inspect/engine.h"

#include "frame/pci_config.h"
#include "frame/services.h"
#include "inspect/image_link.h"
#include "records/records.h"
#include "sim/decision_log.h"
#include "sim/platform_sim.h"

namespace inspect {
namespace {

const DriverImage *const Images[] = {&SetupSyncDxeImage::Image, &SetupSyncAltDxeImage::Image};

// Bus goes to bit 8 and up, device to bit 3 and up: 0:1.2 gives 0x0A and 1:00.0 gives 0x100. Keys
// stay distinct while Device is below 32 and Function below 8.
UINT32 FunctionKey(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return ((UINT32)Bus << 8) | ((UINT32)Device << 3) | Function;
}

// Names the handler by what it noted when it ran.
std::string HandlerName(UINT64 Handler) {
  switch (Handler) {
    case SetupSyncHandlerSyncSetupOptions:
      return "SyncSetupOptions";
    case SetupSyncHandlerDetectExternalDisplay:
      return "DetectExternalDisplay";
  }
  return "unknown";
}

// Walks New alone, so bytes that a shorter New drops are not reported. Old {1, 2} against New {1,
// 3, 0, 5} gives offset 1 (2 to 3) and offset 3 (0 to 5); the added zero at offset 2 counts as no
// change.
std::vector<ByteChange> Differences(const Bytes &Old, const Bytes &New) {
  std::vector<ByteChange> Changes;
  for (size_t Offset = 0; Offset < New.size(); Offset++) {
    // A byte the old record did not have counts as a change from 0.
    UINT8 Before = Offset < Old.size() ? Old[Offset] : 0;
    if (Before != New[Offset]) {
      Changes.push_back({Offset, Before, New[Offset]});
    }
  }
  return Changes;
}

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

Store CurrentStore(const sim::Platform &Board) {
  Store Records;
  const struct {
    const char *Name;
    const CHAR16 *Wide;
    const EFI_GUID &Guid;
  } Kinds[] = {{"Setup", SetupVariableName, SetupVariableGuid},
               {"AmdSetup", AmdSetupVariableName, AmdSetupVariableGuid}};
  for (const auto &Kind : Kinds) {
    const sim::Variable *Stored = Board.FindVariable(Kind.Wide, Kind.Guid);
    // The entry is made before the null test, so both names are in the store even when a record is
    // absent; readers of StartResult::After use at() on them.
    Record &Entry = Records[Kind.Name];
    if (Stored != nullptr) {
      Entry.Present = true;
      Entry.Attributes = Stored->Attributes;
      Entry.Data = Stored->Data;
    }
  }
  return Records;
}

// Loads and starts each image, then installs the two protocols the drivers
// wait for; which image registered each notification function, and the
// drivers that registered any, as the board saw them.
std::map<EFI_EVENT_NOTIFY, std::string> StartImages(sim::Platform &Board, StartResult &Result) {
  std::map<EFI_EVENT_NOTIFY, std::string> RegisteredBy;
  for (const DriverImage *Image : Images) {
    size_t RegisteredBefore = Board.Notifies.size();
    EFI_STATUS Status = EFI_SUCCESS;
    if (sim::StartImage(Board, *Image, Status) != sim::NotifyEnd::Returned) {
      throw InputError(EXIT_INTERNAL, std::string("the entry of ") + Image->Name + " did not return");
    }
    // Notifies grows while an image's entry runs, so the entries from RegisteredBefore on are this
    // image's. ReplayLog uses the map to name the driver of each pass.
    for (size_t Index = RegisteredBefore; Index < Board.Notifies.size(); Index++) {
      RegisteredBy[Board.Notifies[Index].Event->NotifyFunction] = Image->Name;
    }
    if (Board.Notifies.size() > RegisteredBefore) {
      Result.Driver += (Result.Driver.empty() ? "" : "+") + std::string(Image->Name);
    }
  }
  Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  // A board that went down during the Metronome installation does not reach PCI I/O in this start.
  if (!Board.Down) {
    Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID);
  }
  return RegisteredBy;
}

// The board's variable log replayed into passes, writes and reads over the
// store as the start found it, each with the decisions noted during it.
void ReplayLog(const sim::Platform &Board, const std::map<EFI_EVENT_NOTIFY, std::string> &RegisteredBy, Store Running,
               StartResult &Result) {
  Pass Current;
  const std::vector<sim::NotedDecision> &Noted = Board.Decisions;
  size_t NextNote = 0;
  // The notes made before log entry Before, each told to the pass it came
  // in; a pass's first note names its handler.
  auto TakeNotes = [&](size_t Before) {
    // NextNote only moves forward, so the notes have to be in LogIndex order. The handler is set
    // before the note is pushed, so the handler note itself already carries its name.
    for (; NextNote < Noted.size() && Noted[NextNote].LogIndex <= Before; NextNote++) {
      const sim::NotedDecision &Note = Noted[NextNote];
      if (Note.Id == SetupSyncDecisionHandler) {
        Current.Handler = HandlerName(Note.Value);
      }
      Result.Decisions.push_back({Note.Id, Note.Value, Current.Handler});
    }
  };
  for (size_t Index = 0; Index < Board.VariableLog.size(); Index++) {
    TakeNotes(Index);
    const sim::VariableEvent &Event = Board.VariableLog[Index];
    switch (Event.What) {
      case sim::VariableEvent::Kind::PassBegin: {
        auto Found = RegisteredBy.find(Event.Function);
        Current.Driver = Found != RegisteredBy.end() ? Found->second : std::string();
        Current.Handler = "unknown";
        break;
      }
      case sim::VariableEvent::Kind::PassEnd:
        Current.End = Event.End == sim::NotifyEnd::Returned ? "returned"
                      : Event.End == sim::NotifyEnd::Reset  ? "restart"
                                                            : "halted";
        Result.Passes.push_back(Current);
        // Clearing the pass leaves Handler empty for notes that come outside any pass.
        Current = Pass();
        break;
      case sim::VariableEvent::Kind::Set: {
        VariableWrite Write;
        Write.Record = Narrow(Event.Name);
        Write.Handler = Current.Handler;
        Write.Attributes = Event.Attributes;
        Write.Size = Event.SizeIn;
        Write.Data = Event.Data;
        Record &Stored = Running[Write.Record];
        // The comparison has to come before an accepted write replaces Stored.Data, or each write
        // would be compared with itself. A record new to the store compares against empty data.
        Write.Changes = Differences(Stored.Data, Write.Data);
        Write.Status = Event.Status;
        if (Write.Accepted()) {
          Stored.Present = true;
          Stored.Attributes = Write.Attributes;
          Stored.Data = Write.Data;
        }
        Result.Writes.push_back(std::move(Write));
        break;
      }
      case sim::VariableEvent::Kind::Get:
        Result.Reads.push_back({Narrow(Event.Name), Current.Handler, Event.Status, Event.SizeIn, Event.SizeOut});
        break;
    }
  }
  // Notes made after the last log entry have no entry of their own to be taken at.
  TakeNotes(Board.VariableLog.size());
}

// The SMBus text as the lines it carries, each without its line end.
std::vector<std::string> SmbusLines(const std::string &Text) {
  // Empty lines are kept, and so is a last line without a line feed: "a\r\n\r\nb" gives "a", ""
  // and "b".
  std::vector<std::string> Lines;
  std::string Line;
  for (char Character : Text) {
    if (Character == '\n') {
      if (!Line.empty() && Line.back() == '\r') {
        Line.pop_back();
      }
      Lines.push_back(Line);
      Line.clear();
    } else {
      Line.push_back(Character);
    }
  }
  if (!Line.empty()) {
    Lines.push_back(Line);
  }
  return Lines;
}

bool Restarted(const sim::Platform &Board) {
  for (sim::NotifyEnd End : Board.NotifyEnds) {
    if (End == sim::NotifyEnd::Reset) {
      return true;
    }
  }
  return false;
}

StartResult RunStart(sim::Platform &Board, PciSpace &Pci) {
  StartResult Result;
  // Taken before the images run, since ReplayLog needs the store as the start found it. The reads
  // and decisions are cleared to cover this start alone, while the PCI cache stays.
  Store Running = CurrentStore(Board);
  Pci.Reads.clear();
  Board.Decisions.clear();
  std::map<EFI_EVENT_NOTIFY, std::string> RegisteredBy = StartImages(Board, Result);
  ReplayLog(Board, RegisteredBy, std::move(Running), Result);
  Result.SmbusText = Board.SmbusText;
  Result.Lines = SmbusLines(Board.SmbusText);
  Result.Restart = Restarted(Board);
  Result.After = CurrentStore(Board);
  Result.PciReads = Pci.Reads;
  return Result;
}

}  // namespace

UINT8 PciSpace::Read(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  UINT32 Key = FunctionKey(Bus, Device, Function);
  auto Found = Cache_.find(Key);
  if (Found == Cache_.end()) {
    PciFunctionFile File;
    try {
      File = Source_.ReadPciFunction(Bus, Device, Function);
    } catch (const InputError &Error) {
      // The first fault is kept and the function cached as absent, so the simulation can go on to
      // its end; Predict then throws the fault and drops the result.
      if (!Fault) {
        Fault = Error;
      }
      File = PciFunctionFile{Bus, Device, Function, false, {}, PciFunctionPath(Bus, Device, Function)};
    }
    Found = Cache_.emplace(Key, std::move(File)).first;
    Order_.push_back(Key);
  }
  const PciFunctionFile &File = Found->second;
  // A register past the end of the file's bytes reads as PCI_ABSENT too: with 64 bytes on file,
  // register 0x40 does. The record's Present flag tells this from a function that is not there.
  UINT8 Value = (File.Present && Register < File.Config.size()) ? File.Config[Register] : PCI_ABSENT;
  Reads.push_back({Bus, Device, Function, Register, Value, File.Present});
  return Value;
}

std::vector<PciFunctionFile> PciSpace::FilesRead() const {
  std::vector<PciFunctionFile> Files;
  for (UINT32 Key : Order_) {
    Files.push_back(Cache_.at(Key));
  }
  return Files;
}

size_t StartResult::Refused() const {
  size_t Count = 0;
  for (const VariableWrite &Write : Writes) {
    Count += Write.Accepted() ? 0 : 1;
  }
  return Count;
}

std::string StatusText(EFI_STATUS Status) { return sim::StatusName(Status); }

std::optional<int> Prediction::StartsUntilQuiet() const {
  // Later[0] is the start after First, so a quiet Later[1] gives 2.
  for (size_t Index = 0; Index < Later.size(); Index++) {
    if (Later[Index].Quiet()) {
      return (int)Index + 1;
    }
  }
  return std::nullopt;
}

Inputs ReadInputs(Tree &Source, std::optional<UINT32> Signature) {
  Inputs In;
  Source.CheckRoot();
  In.Signature = Signature ? *Signature : Source.ReadSignature();
  Source.CheckEfivarfs();
  // Which layout applies is known once the drivers have run, so the larger of the two sizes is
  // passed for the read.
  size_t LargestAmdSetup = AmdSetupLayoutA.Size > AmdSetupLayoutB.Size ? AmdSetupLayoutA.Size : AmdSetupLayoutB.Size;
  In.Setup = Source.ReadVariable("Setup", GuidText(SetupVariableGuid), SETUP_RECORD_SIZE);
  In.AmdSetup = Source.ReadVariable("AmdSetup", GuidText(AmdSetupVariableGuid), LargestAmdSetup);
  In.Board.Vendor = Source.ReadDmiText("board_vendor");
  In.Board.Name = Source.ReadDmiText("board_name");
  In.Board.Firmware = Source.ReadDmiText("bios_version");
  return In;
}

bool Registers(const std::string &Driver, const EFI_GUID &Protocol) {
  for (const DriverImage *Image : Images) {
    if (Driver == Image->Name) {
      return Image->Registers(Protocol);
    }
  }
  return false;
}

Prediction Predict(const Tree &Source, const Inputs &In) {
  Prediction Result;
  Result.In = In;
  Result.HasPciDevices = Source.HasPciDevices();
  PciSpace Pci(Source);
  sim::Platform Board;
  if (In.Setup.Present) {
    Board.StoreVariable(SetupVariableName, SetupVariableGuid, In.Setup.Attributes, In.Setup.Data);
  }
  if (In.AmdSetup.Present) {
    Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, In.AmdSetup.Attributes, In.AmdSetup.Data);
  }
  Board.CpuidSignature = In.Signature;
  // Board keeps a reference to Pci, which is declared first and so outlives it.
  Board.PciSource = [&Pci](const sim::PciRead &Read) {
    return Pci.Read(Read.Bus, Read.Device, Read.Function, Read.Register);
  };
  Result.First = RunStart(Board, Pci);
  // First counts as one of the simulated starts: with a limit of 4, Later holds at most three.
  for (int Start = 1; Start < MAX_SIMULATED_STARTS; Start++) {
    Board.Restart();
    Result.Later.push_back(RunStart(Board, Pci));
    // A quiet start leaves the store as it was, so simulating another would add nothing.
    if (Result.Later.back().Quiet()) {
      break;
    }
  }
  if (Pci.Fault) {
    throw *Pci.Fault;
  }
  Result.PciFiles = Pci.FilesRead();
  return Result;
}

}  // namespace inspect
