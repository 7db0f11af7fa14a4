// The one result structure behind every report form. The decisions come
// from the simulated start: what the drivers' code noted as it decided
// (frame/decision.h), which pass ran, what each write carried and whether
// the store took it, how each pass ended. The drivers' constants only name
// the values.
#include <algorithm>

#include "drivers/SetupSyncAltDxe/SetupSyncAltDxe.h"
#include "drivers/SetupSyncDxe/SetupSyncDxe.h"
#include "frame/driver_entry.h"
#include "frame/pci_config.h"
#include "graphics/graphics.h"
#include "inspect/engine.h"
#include "inspect/report.h"
#include "inspect/report_format.h"
#include "records/records.h"
#include "sync/sync_setup_options.h"

namespace inspect {
namespace {

// The drivers' own bindings, as their modules are built from them.
constexpr const DRIVER_BINDING *BINDINGS[] = {&SetupSyncDxeBinding, &SetupSyncAltDxeBinding};

// The driver that serves the alternate processors, or the one that serves
// every other.
const DRIVER_BINDING &Serving(bool Alternate) {
  for (const DRIVER_BINDING *Binding : BINDINGS) {
    // The binding's flag is compared with FALSE first, so any nonzero value counts as true before
    // it is matched against the bool.
    if ((Binding->ServesAltSignature != FALSE) == Alternate) {
      return *Binding;
    }
  }
  return *BINDINGS[0];
}

// False also for an empty name and for two names joined with "+", so a processor that no driver
// serves is described with the main driver's layout.
bool ServesAlternate(const std::string &Driver) {
  for (const DRIVER_BINDING *Binding : BINDINGS) {
    if (Driver == Binding->Name) {
      return Binding->ServesAltSignature != FALSE;
    }
  }
  return false;
}

// These two have to match the texts HandlerName gives in engine.cpp letter for letter: PassOf and
// WritesBy find a handler's passes and writes by comparing strings.
constexpr const char *SYNC = "SyncSetupOptions";
constexpr const char *GRAPHICS = "DetectExternalDisplay";

// Sensible bounds for a custom P-state: the SVI2 code range, and a core
// clock no processor of these families runs outside.
constexpr UINT8 HIGHEST_SENSIBLE_VID = 248;
// The messages in CheckPstate spell both clock bounds out as "below 100 MHz" and "above 10 GHz",
// so a changed bound needs its message changed too.
constexpr INT32 LOWEST_SENSIBLE_MHZ = 100;
constexpr INT32 HIGHEST_SENSIBLE_MHZ = 10000;

// One field of a record as the report names it. Offset counts from the start of the record and
// Width is in bytes, at most 4, since FieldValue gathers the bytes in a UINT32. The name is a
// string of its own because block fields get theirs put together from two parts.
struct NamedField {
  std::string Name;
  size_t Offset;
  int Width;
  bool Signed;
};

std::vector<NamedField> SetupFields() {
  std::vector<NamedField> Fields;
  // The leading colons pick the records' own table; without them the name would mean this
  // function.
  for (const RecordField &Field : ::SetupFields) {
    Fields.push_back({Field.Name, Field.Offset, Field.Width, Field.Signed});
  }
  return Fields;
}

std::vector<NamedField> AmdPstateBlockFields(const AmdSetupLayout &Layout) {
  std::vector<NamedField> Fields;
  for (const AmdSetupBlockName &Block : AmdSetupBlocks) {
    // Field offsets in the table count from the block's Ctrl byte, so Ctrl's place in the layout
    // is the base: with Ctrl at 100, a field at 4 is at 104 in the record. Each field is listed
    // once per block, named "Block.Field".
    UINTN Base = (Layout.*Block.Block).Ctrl.Offset;
    for (const RecordField &Field : ::AmdPstateBlockFields) {
      Fields.push_back({std::string(Block.Name) + "." + Field.Name, Base + Field.Offset, Field.Width, Field.Signed});
    }
  }
  return Fields;
}

// "AmdSetup"'s named fields outside the P-state blocks.
std::vector<NamedField> AmdOptionFields(const AmdSetupLayout &Layout) {
  std::vector<NamedField> Fields;
  for (const AmdSetupFieldName &Option : AmdSetupOptions) {
    UINTN Offset = (Layout.*Option.Field).Offset;
    // A layout that lacks an option marks it FIELD_ABSENT, which is no offset to read from. The
    // options it does have are taken as single unsigned bytes.
    if (Offset != FIELD_ABSENT) {
      Fields.push_back({Option.Name, Offset, 1, false});
    }
  }
  return Fields;
}

std::vector<NamedField> AmdSetupFields(const AmdSetupLayout &Layout) {
  // Block fields come first, then the options; CollectFields keeps this order in the report.
  std::vector<NamedField> Fields = AmdPstateBlockFields(Layout);
  for (const NamedField &Field : AmdOptionFields(Layout)) {
    Fields.push_back(Field);
  }
  return Fields;
}

std::optional<INT64> FieldValue(const Bytes &Data, const NamedField &Field) {
  // A field that is only partly inside the data has no value, so a short record gives nullopt for
  // its missing fields rather than a cut number.
  if (Field.Offset + (size_t)Field.Width > Data.size()) {
    return std::nullopt;
  }
  UINT32 Value = 0;
  // Runs from the highest byte down, since the fields are little-endian: 10 27 00 00 gives 0x2710,
  // which is 10000. The sign is taken from bit 31, so FF FF FF FF gives -1 for a signed field; a
  // signed field therefore has to be four bytes wide.
  for (int Index = Field.Width - 1; Index >= 0; Index--) {
    Value = (Value << 8) | Data[Field.Offset + (size_t)Index];
  }
  return Field.Signed ? (INT64)(INT32)Value : (INT64)Value;
}

std::string ShowValue(const NamedField &Field, INT64 Value) {
  return Field.Width == 1 ? ByteValue((unsigned)Value) : std::to_string(Value);
}

// "Fid 0 -> 136 (0x88), ..." for the named fields a write changes.
std::string FieldChanges(const VariableWrite &Write, const std::vector<NamedField> &Names) {
  std::string Text;
  for (const NamedField &Field : Names) {
    bool Touched = false;
    // A change counts when it falls on any byte of the field, so a wide field is named once
    // however many of its bytes changed.
    for (const ByteChange &Change : Write.Changes) {
      Touched = Touched || (Change.Offset >= Field.Offset && Change.Offset < Field.Offset + (size_t)Field.Width);
    }
    if (!Touched) {
      continue;
    }
    // Rebuilds the record as it was by putting the old bytes back into the new data, because a
    // wide field's old value also needs its unchanged bytes. For a four-byte field going from 10
    // to 266 only the second byte changes (0 to 1); with it put back the field reads 10 again.
    Bytes Before = Write.Data;
    for (const ByteChange &Change : Write.Changes) {
      Before[Change.Offset] = Change.Old;
    }
    Text += (Text.empty() ? "" : ", ") + Field.Name + " " + ShowValue(Field, *FieldValue(Before, Field)) + " -> " +
            ShowValue(Field, *FieldValue(Write.Data, Field));
  }
  return Text;
}

// The first read is the one wanted, since a later one in the same start may already see what a
// pass wrote. Null means that the drivers did not get to this record.
const VariableRead *FirstRead(const StartResult &Start, const std::string &Record) {
  for (const VariableRead &Read : Start.Reads) {
    if (Read.Record == Record) {
      return &Read;
    }
  }
  return nullptr;
}

std::vector<const VariableWrite *> WritesBy(const StartResult &Start, const std::string &Handler) {
  // The pointers lead into Start.Writes, in write order, and hold as long as Start does and its
  // list is not changed.
  std::vector<const VariableWrite *> Writes;
  for (const VariableWrite &Write : Start.Writes) {
    if (Write.Handler == Handler) {
      Writes.push_back(&Write);
    }
  }
  return Writes;
}

// Null means that the handler did not run in this start; the explanations and StartAfterReasonOf
// use that as their test.
const Pass *PassOf(const StartResult &Start, const std::string &Handler) {
  for (const Pass &Entry : Start.Passes) {
    if (Entry.Handler == Handler) {
      return &Entry;
    }
  }
  return nullptr;
}

// Empty when the store took every write, which PassEnding uses as its test for a refusal.
std::string Refusals(const std::vector<const VariableWrite *> &Writes) {
  std::string Text;
  for (const VariableWrite *Write : Writes) {
    if (!Write->Accepted()) {
      Text += (Text.empty() ? "" : ", ") + ("\"" + Write->Record + "\" (" + StatusText(Write->Status) + ")");
    }
  }
  return Text;
}

std::string Plural(size_t Count, const char *One, const char *Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// From the reads the drivers made: a record they never reached is judged by
// its size against the layout.
RecordState DescribeRecord(const std::string &Name, const StoredVariable &Stored, const StartResult &First,
                           size_t LayoutSize) {
  RecordState State;
  State.Name = Name;
  State.Present = Stored.Present;
  State.Size = (size_t)Stored.Size;
  State.Attributes = Stored.Attributes;
  const VariableRead *Read = FirstRead(First, Name);
  // What the drivers did goes before the layout: the buffer size they passed is the size they
  // expect. The layout's size stands in when they made no read of this record.
  State.ExpectedSize = Read != nullptr ? Read->BufferSize : LayoutSize;
  // Without a read, the answer is worked out as GetVariable would give it: absent first, then too
  // large for the buffer. A record of 700 bytes against a layout of 600 gives
  // EFI_BUFFER_TOO_SMALL, one of 500 gives EFI_SUCCESS and is caught by the size test below.
  EFI_STATUS Status = Read != nullptr           ? Read->Status
                      : !Stored.Present         ? EFI_NOT_FOUND
                      : State.Size > LayoutSize ? EFI_BUFFER_TOO_SMALL
                                                : EFI_SUCCESS;
  if (Status == EFI_NOT_FOUND) {
    // efivarfs lists only records with runtime access; one stored for boot
    // services alone would be there for the drivers and missing here.
    State.Reason = "\"" + Name + "\" is not in the variable store: its read answers EFI_NOT_FOUND (unless it is " +
                   "stored for boot services only, which the running system cannot see)";
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    State.Reason = Format(
        "\"%s\" holds %zu bytes, more than the %zu the drivers read: its read answers "
        "EFI_BUFFER_TOO_SMALL",
        Name.c_str(), State.Size, State.ExpectedSize);
  } else if (EFI_ERROR(Status)) {
    State.Reason = "\"" + Name + "\" cannot be read: " + StatusText(Status);
  } else if (State.Size < State.ExpectedSize) {
    // Reading a record shorter than the buffer succeeds, so the status alone does not show this
    // case and the sizes have to be compared.
    State.Reason = Format(
        "\"%s\" holds %zu bytes, fewer than the %zu the drivers read: a short record is refused, "
        "since its missing fields could not be stored",
        Name.c_str(), State.Size, State.ExpectedSize);
  } else {
    State.Usable = true;
  }
  if (Read == nullptr && State.Usable) {
    State.Reason.clear();
  }
  return State;
}

PstateCheck CheckPstate(const StoredVariable &Setup) {
  PstateCheck Check;
  // An absent or short record leaves the check at its defaults, with no problems; the offsets read
  // below need the full record size.
  if (!Setup.Present || Setup.Data.size() < SETUP_RECORD_SIZE) {
    return Check;
  }
  const Bytes &Data = Setup.Data;
  Check.Requested = Data[SetupField::CustomPstateEnable.Offset] == CUSTOM_PSTATE_ENABLED;
  Check.Fid = Data[SetupField::CustomPstateFid.Offset];
  Check.Did = Data[SetupField::CustomPstateDid.Offset];
  Check.Vid = Data[SetupField::CustomPstateVid.Offset];
  Check.VoltageUv = PstateVoltageUv(Check.Vid);
  // DID is the divisor of the clock, so DID 0 leaves the frequency unset and both clock checks
  // further down pass over it.
  if (Check.Did != 0) {
    Check.FrequencyMhz = PstateFrequencyMhz(Check.Fid, Check.Did);
  }
  // The codes are filled in above whether or not the custom P-state is switched on, but they are
  // judged only when it is, as otherwise they are not asked for.
  if (!Check.Requested) {
    return Check;
  }
  // The bound itself is allowed: 248 passes and 249 is the first code to be reported.
  if (Check.Vid > HIGHEST_SENSIBLE_VID) {
    Check.Problems.push_back(
        Format("VID %s is above %u, the last code with a voltage: it gives %d uV, a negative "
               "voltage",
               ByteValue(Check.Vid).c_str(), HIGHEST_SENSIBLE_VID, Check.VoltageUv));
  }
  if (Check.FrequencyMhz && *Check.FrequencyMhz > HIGHEST_SENSIBLE_MHZ) {
    Check.Problems.push_back(Format("FID %u over DID %u gives %d MHz, above 10 GHz", Check.Fid, Check.Did,
                                    *Check.FrequencyMhz));
  }
  if (Check.FrequencyMhz && *Check.FrequencyMhz < LOWEST_SENSIBLE_MHZ) {
    Check.Problems.push_back(Format("FID %u over DID %u gives %d MHz, below 100 MHz", Check.Fid, Check.Did,
                                    *Check.FrequencyMhz));
  }
  return Check;
}

// The last note of Id in the start, or null when the code never came to it.
const Decision *Noted(const StartResult &Start, SETUP_SYNC_DECISION Id) {
  const Decision *Last = nullptr;
  // Runs to the end instead of stopping at the first match, so when a decision was noted more than
  // once the latest note counts.
  for (const Decision &Entry : Start.Decisions) {
    if (Entry.Id == Id) {
      Last = &Entry;
    }
  }
  return Last;
}

using LinkedOptionDecision = LINKED_OPTION_NOTE;
using GraphicsDecision = GRAPHICS_NOTE;

std::optional<LinkedOptionDecision> LinkedOptionOf(const StartResult &Start) {
  // Nothing comes back when the start ended before the option was judged, so callers must test for
  // it. The global function of the same name unpacks the rule, the selector and the option values
  // from the one noted number.
  const Decision *Note = Noted(Start, SetupSyncDecisionLinkedOption);
  if (Note == nullptr) {
    return std::nullopt;
  }
  return ::LinkedOptionOf(Note->Value);
}

std::optional<SETUP_SYNC_PSTATE_RULE> PstateRuleOf(const StartResult &Start) {
  const Decision *Note = Noted(Start, SetupSyncDecisionPstate);
  if (Note == nullptr) {
    return std::nullopt;
  }
  // The noted value is the rule itself, with nothing to unpack. Callers compare the optional with
  // a rule directly, which is false when there was no note.
  return (SETUP_SYNC_PSTATE_RULE)Note->Value;
}

std::optional<GraphicsDecision> GraphicsOf(const StartResult &Start) {
  // As with the linked option, the global function unpacks the note; nothing comes back when the
  // graphics decision was not reached.
  const Decision *Note = Noted(Start, SetupSyncDecisionGraphics);
  if (Note == nullptr) {
    return std::nullopt;
  }
  return ::GraphicsOf(Note->Value);
}

// " behind 0:1.1 (display controller at 1:00.0)": the path that found it and
// the function the probe judged a display controller.
std::string WhereFound(const StartResult &Start, SETUP_SYNC_PROBE_PATH Path) {
  // Any path other than the bridge chain is worded as 0:1.1, so the caller has to rule out
  // SetupSyncProbeNone first, as WhatTheProbeFound does.
  std::string Where = Path == SetupSyncProbeBridgeChain ? " behind the bridge chain from 0:1.2" : " behind 0:1.1";
  for (const Decision &Note : Start.Decisions) {
    // The probe notes each bus it judged, and only those with a display controller are named. The
    // place is given as device 0, function 0 of that bus, so bus 1 shows as 1:00.0.
    if (Note.Id == SetupSyncDecisionProbedBus && ProbedBusOf(Note.Value).Display == 1) {
      Where += " (display controller at " + Location(ProbedBusOf(Note.Value).Bus, 0, 0) + ")";
    }
  }
  return Where;
}

std::string PassEnding(const Pass &Ran, const std::vector<const VariableWrite *> &Writes, const char *Restarts,
                       const char *Refused, const char *Kept) {
  // A restart is tested first, then a refusal, so a pass that restarted is told as such even if
  // the store refused one of its writes. Refused is added after the list of refused records, while
  // the other two texts stand alone as the ending.
  if (Ran.End == "restart") {
    return Restarts;
  }
  if (!Refusals(Writes).empty()) {
    return ". The store refuses " + Refusals(Writes) + Refused;
  }
  return Kept;
}

// Why the linked option needs nothing, from the rule the pass noted.
std::string LinkedOptionUnchanged(const LinkedOptionDecision &Linked) {
  // Fits a pass that wrote nothing: either the selector has neither known value, or the option
  // already agrees. SyncChangesNothing calls it in that case alone.
  if (Linked.Rule == SetupSyncLinkedSelectorUnknown) {
    return Format("LinkedOptionSelect is %u, neither %u (on) nor %u (off), so the linked option is left alone",
                  Linked.Select, LINKED_OPTION_SELECT_ON, LINKED_OPTION_SELECT_OFF);
  }
  return Format("the linked option agrees (LinkedOptionSelect %u, LinkedOptionEnable %u)", Linked.Select,
                Linked.Stored);
}

std::string SyncChangesNothing(const StartResult &First, const std::string &Who) {
  std::optional<LinkedOptionDecision> Linked = LinkedOptionOf(First);
  // With no note on the linked option there is no rule to give as the reason, so the sentence says
  // no more than that nothing changes.
  if (!Linked) {
    return Who + " changes nothing.";
  }
  std::string PstateText = PstateRuleOf(First) == SetupSyncPstateAlreadyInBlocks
                               ? "the custom P-state is already in both P-state blocks"
                               : "the P-state control bytes already agree";
  return Who + " changes nothing: " + LinkedOptionUnchanged(*Linked) + "; " + PstateText + ".";
}

// "writes "Setup" (...), then "AmdSetup" (...)".
std::string SyncWrites(const std::vector<const VariableWrite *> &Writes, const AmdSetupLayout &Layout,
                       bool PstatePushed) {
  std::vector<NamedField> SetupNames = SetupFields();
  // The P-state blocks get a note of their own.
  std::vector<NamedField> AmdOtherNames = AmdOptionFields(Layout);
  std::vector<NamedField> BlockNames = AmdPstateBlockFields(Layout);
  std::string Text;
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    const VariableWrite &Write = *Writes[Index];
    // Fields of "AmdSetup" outside the P-state blocks are named one by one. Changes inside the
    // blocks are summed up in a phrase, since both blocks hold the same fields and a list would
    // name each one twice.
    std::string Changes = FieldChanges(Write, Write.Record == "Setup" ? SetupNames : AmdOtherNames);
    if (Write.Record == "AmdSetup" && !FieldChanges(Write, BlockNames).empty()) {
      Changes += (Changes.empty() ? "" : ", ") +
                 std::string(PstatePushed ? "the custom P-state into both blocks" : "the P-state control bytes");
    }
    // Picks the separator by position: three writes read "A", "B", then "C", and two read "A",
    // then "B". A single write gets just the leading space that follows the word "writes".
    Text += std::string(Index == 0                   ? " "
                        : Index + 1 == Writes.size() ? ", then "
                                                     : ", ") +
            "\"" + Write.Record + "\" (" + (Changes.empty() ? "nothing new" : Changes) + ")" +
            (Write.Accepted() ? "" : ", refused: " + StatusText(Write.Status));
  }
  return Text;
}

std::string PstatePushedNote(const StartResult &First, const VariableWrite &Pushed, const AmdSetupLayout &Layout) {
  // The figures are read back from the bytes the write carried instead of being worked out again
  // from the codes, so the note shows what the drivers' code computed. Block 1 stands for both
  // blocks.
  const Bytes &Data = Pushed.Data;
  const AmdPstateBlock &Block = Layout.AmdPstateBlock1;
  // Nameless fields are enough here, as FieldValue uses just the offset, width and sign. The
  // voltage is read as signed because a high VID gives a negative one.
  INT64 Frequency = *FieldValue(Data, {"", Block.FrequencyMhz.Offset, 4, false});
  INT64 Voltage = *FieldValue(Data, {"", Block.VoltageUv.Offset, 4, true});
  return Format("The custom P-state (FID %s, DID %s, VID %s: %lld MHz, %lld uV) goes into both P-state blocks. ",
                ByteValue(Data[Block.Fid.Offset]).c_str(), ByteValue(Data[Block.Did.Offset]).c_str(),
                ByteValue(Data[Block.Vid.Offset]).c_str(), (long long)Frequency, (long long)Voltage) +
         (Pushed.Accepted() ? std::string("The processor's firmware reads \"AmdSetup\" early in a start, so the new "
                                          "values apply from the start after the one that writes them") +
                                  (First.Restart ? " (the restart below brings that start at once)." : ".")
                            : std::string("The store refuses it: the blocks keep their values."));
}

void ExplainSync(const Prediction &Result, const Analysis &Facts, std::vector<std::string> &Notes) {
  const StartResult &First = Result.First;
  const Pass *Ran = PassOf(First, SYNC);
  // No pass, no note: the reason why the option copy did not run is told elsewhere, by
  // ExplainPasses or the verdict.
  if (Ran == nullptr) {
    return;
  }
  std::vector<const VariableWrite *> Writes = WritesBy(First, SYNC);
  std::string Who = std::string(SYNC) + " (" + Ran->Driver + ", when the Metronome is installed)";
  // A pass without writes is told in one sentence and ends here; the notes further down are for
  // passes that wrote something.
  if (Writes.empty()) {
    Notes.push_back(SyncChangesNothing(First, Who));
    return;
  }
  // The writes have to be decoded with the layout of the driver that made them, which follows from
  // Facts.Alternate; DescribeProcessor must have set it by now.
  const AmdSetupLayout &Layout = Serving(Facts.Alternate).Layout;
  std::optional<SETUP_SYNC_PSTATE_RULE> Pstate = PstateRuleOf(First);
  Notes.push_back(Who + " writes" + SyncWrites(Writes, Layout, Pstate == SetupSyncPstatePushed) +
                  PassEnding(*Ran, Writes,
                             ", and restarts the platform: the linked option disagreed, and it takes effect only "
                             "after a restart.",
                             ": a refused write changes nothing, the option copy does not restart, and every start "
                             "tries again.",
                             "; it does not restart."));
  std::optional<LinkedOptionDecision> Linked = LinkedOptionOf(First);
  // The pass wanted to change the option but did not restart, so the note gives the value asked
  // for beside the one that stays.
  if (Linked && Linked->Rule == SetupSyncLinkedPushed && Ran->End != "restart") {
    Notes.push_back(Format("LinkedOptionSelect %u asks LinkedOptionEnable %u; it stays %u.", Linked->Select,
                           Linked->Wanted, Linked->Stored));
  }
  if (Pstate == SetupSyncPstatePushed) {
    Notes.push_back(PstatePushedNote(First, *Writes.front(), Layout));
  }
  // Matches CheckPstate, which gives no frequency for DID 0.
  if (Pstate == SetupSyncPstateDidZero) {
    Notes.push_back(
        "The custom P-state has DID 0, which is no divisor: its codes are not pushed, and only the "
        "P-state control bytes are kept in line.");
  }
}

void ExplainNoGraphicsPass(const StartResult &First, const Analysis &Facts, std::vector<std::string> &Notes) {
  // Two causes are told apart: a driver that registers nothing for PCI I/O has no graphics pass at
  // all, while one that does may have been cut short by the option copy's restart. With neither,
  // no note is added.
  if (!Registers(Facts.Driver, EFI_PCI_IO_PROTOCOL_GUID)) {
    Notes.push_back(Facts.Driver +
                    " has no graphics detection: iGPUControl, EXTVGA and AmdIgpuControl are "
                    "left as they are on this processor.");
    return;
  }
  const Pass *Sync = PassOf(First, SYNC);
  if (Sync != nullptr && Sync->End == "restart") {
    Notes.push_back(
        "The option copy restarts the platform before the first PCI I/O installation, so the "
        "graphics pass runs only at the start after it.");
  }
}

void NoteAbsentFunctions(const Prediction &Result, std::vector<std::string> &Notes) {
  // Without the directory every function is absent, so one sentence replaces the list.
  if (!Result.HasPciDevices) {
    Notes.push_back(std::string("There is no ") + PCI_DEVICES_DIR +
                    ": every PCI function reads as absent (0xFF), as on a board with nothing fitted.");
    return;
  }
  std::string Absent;
  // PciFiles gathers the functions read over all simulated starts, so the list can name one that
  // the first start did not touch.
  for (const PciFunctionFile &File : Result.PciFiles) {
    if (!File.Present) {
      Absent += (Absent.empty() ? "" : ", ") + Location(File.Bus, File.Device, File.Function);
    }
  }
  if (!Absent.empty()) {
    Notes.push_back("PCI functions on the probe path that are not present and read as 0xFF, as hardware answers: " +
                    Absent + " (bus:device.function in hexadecimal).");
  }
}

// ": the pass switches the integrated graphics off (iGPUControl 0)" and the
// like, from what the pass decided against what "Setup" held.
std::string IntegratedGraphicsChoice(const GraphicsDecision &Decided, UINT8 Stored, const VariableWrite *SetupWrite) {
  // Stored is the value before the start, so this is the case where the pass leaves the choice as
  // it is. It has to come first, since the switch-off rule can hold when the graphics are already
  // off.
  if (Decided.iGPUControl == Stored) {
    return Format(": iGPUControl stays %s", ByteValue(Stored).c_str());
  }
  if (Decided.Outcome == SetupSyncGraphicsSwitchOff) {
    // The wording depends on what became of the value: "switches" when the write was taken or
    // there was none, "decides to switch" when the store refused it and the old value stays.
    bool Kept = SetupWrite == nullptr || SetupWrite->Accepted();
    return Format(Kept ? ": the pass switches the integrated graphics off (iGPUControl %u)"
                       : ": the pass decides to switch the integrated graphics off (iGPUControl %u)",
                  Decided.iGPUControl);
  }
  // What is left is a change that is no switch-off, so the old and the new value are both shown:
  // the pass puts an earlier value back.
  return Format(": the earlier switch-off is undone (iGPUControl %s -> %s)", ByteValue(Stored).c_str(),
                ByteValue(Decided.iGPUControl).c_str());
}

std::string GraphicsWrites(const std::vector<const VariableWrite *> &Writes) {
  if (Writes.empty()) {
    return "; nothing to write.";
  }
  std::vector<NamedField> SetupNames = SetupFields();
  // Layout A is fixed here and in IntegratedGraphicsAfter, not looked up through Serving. A driver
  // with graphics detection on another layout would need its layout passed to both.
  std::vector<NamedField> AmdNames = AmdSetupFields(AmdSetupLayoutA);
  std::string Changes;
  for (const VariableWrite *Write : Writes) {
    std::string Fields = FieldChanges(*Write, Write->Record == "Setup" ? SetupNames : AmdNames);
    Changes += (Changes.empty() ? "" : "; ") + ("\"" + Write->Record + "\" " + (Fields.empty() ? "unchanged" : Fields));
  }
  return "; it writes " + Changes;
}

// "an external display controller was found behind 0:1.1 (...), and
// ExtVgaIgpuPolicy is 0", or that none was.
std::string WhatTheProbeFound(const StartResult &First, SETUP_SYNC_PROBE_PATH Path, const GraphicsDecision &Decided) {
  // Has to be tested before WhereFound is called, which has no wording for a probe that found
  // nothing.
  if (Path == SetupSyncProbeNone) {
    return "no external display controller was found behind 0:1.1 or behind the bridge chain from 0:1.2";
  }
  return "an external display controller was found" + WhereFound(First, Path) +
         Format(", and ExtVgaIgpuPolicy is %u", Decided.Policy);
}

const VariableWrite *LastWriteOf(const std::vector<const VariableWrite *> &Writes, const std::string &Record) {
  // When a pass wrote a record more than once, the last write is the one whose fate counts for the
  // choice described.
  const VariableWrite *Last = nullptr;
  for (const VariableWrite *Write : Writes) {
    if (Write->Record == Record) {
      Last = Write;
    }
  }
  return Last;
}

std::string IntegratedGraphicsAfter(const StartResult &First) {
  // Reads the store as the start left it, so a refused write shows up as the old value. Neither
  // line checks the size: both records must reach these offsets, and ExplainPasses returns before
  // this when either one is not usable.
  UINT8 Now = First.After.at("Setup").Data[SetupField::iGPUControl.Offset];
  UINT8 Amd = First.After.at("AmdSetup").Data[AmdSetupLayoutA.AmdIgpuControl.Offset];
  return Format("Integrated graphics after the next start: %s (iGPUControl %s, AmdIgpuControl %s).",
                Now == IGPU_SWITCHED_OFF ? "switched off" : "not switched off", ByteValue(Now).c_str(),
                ByteValue(Amd).c_str());
}

void ExplainGraphics(const Prediction &Result, Analysis &Facts, std::vector<std::string> &Notes) {
  const StartResult &First = Result.First;
  const Pass *Ran = PassOf(First, GRAPHICS);
  if (Ran == nullptr) {
    ExplainNoGraphicsPass(First, Facts, Notes);
    return;
  }
  const Decision *Probe = Noted(First, SetupSyncDecisionProbe);
  std::optional<GraphicsDecision> Decided = GraphicsOf(First);
  // The pass can end before the probe or the decision was noted; then there is nothing to describe
  // and ExternalDisplay keeps its default.
  if (Probe == nullptr || !Decided) {
    return;
  }
  SETUP_SYNC_PROBE_PATH Path = (SETUP_SYNC_PROBE_PATH)Probe->Value;
  Facts.ExternalDisplay = Path != SetupSyncProbeNone;
  NoteAbsentFunctions(Result, Notes);
  std::vector<const VariableWrite *> Writes = WritesBy(First, GRAPHICS);
  // Taken from the inputs, so the choice is shown against what "Setup" held before the start, not
  // against what the option copy may have written to it.
  UINT8 Stored = Result.In.Setup.Data[SetupField::iGPUControl.Offset];
  // Built from pieces that each bring their own punctuation. GraphicsWrites ends its text with a
  // full stop when there is nothing to write, which is why the last text handed to PassEnding is
  // empty in that case.
  Notes.push_back(std::string(GRAPHICS) + " (" + Ran->Driver +
                  ", at the first PCI I/O installation): " + WhatTheProbeFound(First, Path, *Decided) +
                  IntegratedGraphicsChoice(*Decided, Stored, LastWriteOf(Writes, "Setup")) + GraphicsWrites(Writes) +
                  PassEnding(*Ran, Writes,
                             ", and restarts the platform, since the integrated graphics choice takes effect only "
                             "after a restart.",
                             ": what was refused is not stored, the pass does not restart, and every start decides "
                             "the same again.",
                             Writes.empty() ? "" : "; no restart is needed."));
  Notes.push_back(IntegratedGraphicsAfter(First));
}

std::string Verdict(const Prediction &Result, const Analysis &Facts) {
  const StartResult &First = Result.First;
  const StartResult *Second = Result.Second();
  if (First.Quiet()) {
    // The first cause that holds is given, in the order that makes it the real one: an unusable
    // record stops the passes whoever serves the processor, and agreeing records are the reason
    // only when all else is in order.
    std::string Why = !Facts.Setup.Usable      ? Facts.Setup.Reason
                      : !Facts.AmdSetup.Usable ? Facts.AmdSetup.Reason
                      : Facts.Driver.empty()   ? std::string("neither driver registers for this processor")
                                               : std::string("the records already agree");
    return "Nothing will happen at the next start: " + Why + ".";
  }
  std::string Text = "The next start will ";
  std::vector<std::string> Parts;
  if (!First.Writes.empty()) {
    size_t Refused = First.Refused();
    Parts.push_back("write " + Plural(First.Writes.size(), "record", "records") +
                    (Refused == 0 ? "" : " (" + std::to_string(Refused) + " refused by the store)"));
  }
  // Printed lines are mentioned only when there is no write to report. So there are at most two
  // parts, this or the writes, and the restart, which read as "write 2 records and restart once".
  if (First.Writes.empty() && !First.Lines.empty()) {
    Parts.push_back("print " + Plural(First.Lines.size(), "diagnostic line", "diagnostic lines"));
  }
  Parts.push_back(First.Restart ? "restart once" : "not restart");
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Parts.size() ? " and " : ", ") + Parts[Index];
  }
  std::optional<int> Until = Result.StartsUntilQuiet();
  // Tested before the count, so the wording with a number is used from 2 up and its plural fits.
  if (Second != nullptr && Second->Quiet()) {
    Text += "; the start after is quiet";
  } else if (Until) {
    Text += Format("; the records agree after %d more starts", *Until);
  } else {
    Text += Format("; no start within %d simulated ones is quiet", MAX_SIMULATED_STARTS);
  }
  return Text + ".";
}

// Which image serves the processor, and why: the gate's own note says
// whether the masked signature is an alternate one.
void DescribeProcessor(const Prediction &Result, Analysis &Facts) {
  UINT32 Signature = Result.In.Signature;
  // Decodes the CPUID signature: the extended family is added only when the base family is 0xF,
  // and the extended model becomes the upper digit of the model. 0x00660F01 has base family 0xF
  // and extended family 6, which gives 15h, and model digits 6 and 0, which give 60h.
  unsigned BaseFamily = (Signature >> 8) & 0xF;
  Facts.Family = BaseFamily == 0xF ? BaseFamily + ((Signature >> 20) & 0xFF) : BaseFamily;
  Facts.Model = (((Signature >> 16) & 0xF) << 4) | ((Signature >> 4) & 0xF);
  const Decision *Gate = Noted(Result.First, SetupSyncDecisionProcessorGate);
  // Stays 0 when the gate left no note in this start.
  Facts.Masked = Gate != nullptr ? ProcessorGateOf(Gate->Value).Masked : 0;
  // Two separate answers: AltSignature is what the gate judged and picks the gate text, while
  // Facts.Alternate follows from the driver that registered and picks the layout. With no driver
  // registered the latter is false whatever the gate said.
  bool AltSignature = Gate != nullptr && ProcessorGateOf(Gate->Value).Alternate;
  Facts.Driver = Result.First.Driver;
  Facts.Alternate = ServesAlternate(Facts.Driver);
  Facts.Layout = Serving(Facts.Alternate).Layout.Name;
  std::string Other = Serving(!Facts.Alternate).Name;
  const DRIVER_BINDING &Alternate = Serving(true);
  const DRIVER_BINDING &Main = Serving(false);
  Facts.DriverText = Facts.Driver.empty() ? std::string("none: neither driver registers for this processor")
                                          : Format("%s serves this processor (family %Xh, model %Xh); %s stays idle",
                                                   Facts.Driver.c_str(), Facts.Family, Facts.Model, Other.c_str());
  Facts.GateText = AltSignature
                       ? Format(
                             "the masked signature 0x%08X is one of the two alternate signatures (0x%08X: family "
                             "15h models 60h-6Fh; 0x%08X: family 17h models 00h-0Fh): %s registers "
                             "the option copy on \"AmdSetup\" layout %c; %s registers nothing, so there "
                             "is no graphics detection",
                             Facts.Masked, ALT_SIGNATURE_FAMILY_15H_60H, ALT_SIGNATURE_FAMILY_17H_00H, Alternate.Name,
                             Alternate.Layout.Name, Main.Name)
                       : Format(
                             "the masked signature 0x%08X is neither 0x%08X (family 15h models 60h-6Fh) nor "
                             "0x%08X (family 17h models 00h-0Fh): %s registers the option copy on "
                             "\"AmdSetup\" layout %c and the graphics detection; %s registers nothing",
                             Facts.Masked, ALT_SIGNATURE_FAMILY_15H_60H, ALT_SIGNATURE_FAMILY_17H_00H, Main.Name,
                             Main.Layout.Name, Alternate.Name);
}

void DescribeRecords(const Prediction &Result, Analysis &Facts) {
  const AmdSetupLayout &Layout = Serving(Facts.Alternate).Layout;
  Facts.Setup = DescribeRecord("Setup", Result.In.Setup, Result.First, SETUP_RECORD_SIZE);
  Facts.AmdSetup = DescribeRecord("AmdSetup", Result.In.AmdSetup, Result.First, Layout.Size);
  // Asks only whether both records exist; whether they can be used is kept apart in Usable, and
  // ExplainPasses gives a reason for inertness only when this holds.
  Facts.Applicable = Facts.Setup.Present && Facts.AmdSetup.Present;
  if (!Facts.AmdSetup.Present || Facts.AmdSetup.Usable) {
    return;
  }
  const AmdSetupLayout &OtherLayout = Serving(!Facts.Alternate).Layout;
  // A present but unusable record that is exactly as long as the other driver's layout most likely
  // belongs to that layout, so the reason gets a hint. The size must match to the byte.
  if (Facts.AmdSetup.Size == OtherLayout.Size) {
    Facts.AmdSetup.Reason +=
        Format(" (%zu bytes is layout %c, the other processor group's)", OtherLayout.Size, OtherLayout.Name);
  }
}

void CollectFields(const Prediction &Result, Analysis &Facts) {
  const AmdSetupLayout &Layout = Serving(Facts.Alternate).Layout;
  // The three arrays go together by index: 0 is "Setup" and 1 is "AmdSetup".
  const StoredVariable *Before[2] = {&Result.In.Setup, &Result.In.AmdSetup};
  const char *Records[2] = {"Setup", "AmdSetup"};
  std::vector<NamedField> Names[2] = {SetupFields(), AmdSetupFields(Layout)};
  for (int Index = 0; Index < 2; Index++) {
    // An absent record adds no fields at all, while a short one adds each field, with no value for
    // those past its end.
    if (!Before[Index]->Present) {
      continue;
    }
    for (const NamedField &Named : Names[Index]) {
      FieldState Field;
      Field.Record = Records[Index];
      Field.Name = Named.Name;
      Field.Offset = Named.Offset;
      Field.Width = Named.Width;
      Field.Signed = Named.Signed;
      Field.Stored = FieldValue(Before[Index]->Data, Named);
      // Predicted is the value after the first start alone; what later starts would change is not
      // shown here.
      Field.Predicted = FieldValue(Result.First.After.at(Records[Index]).Data, Named);
      Facts.Fields.push_back(Field);
    }
  }
}

// What the passes did, or why they could do nothing.
void ExplainPasses(const Prediction &Result, Analysis &Facts) {
  // The order matters: without a driver no pass ran, so the state of the records explains nothing.
  // ExplainSync and ExplainGraphics come last because they index into the records and need both to
  // be usable.
  if (Facts.Driver.empty()) {
    if (Facts.Applicable) {
      Facts.InertReason = "no_driver";
    }
    return;
  }
  if (!Facts.Setup.Usable || !Facts.AmdSetup.Usable) {
    // "Setup" is named first when both records fail; the reason for "AmdSetup" then follows as a
    // note of its own.
    const RecordState &Failed = !Facts.Setup.Usable ? Facts.Setup : Facts.AmdSetup;
    if (Facts.Applicable) {
      Facts.InertReason = Failed.Name == "Setup" ? "setup_size" : "amdsetup_size";
    }
    Facts.Notes.push_back(Failed.Reason +
                          ". Every pass ends at that read: nothing is written, nothing is printed "
                          "and the platform does not restart.");
    if (!Facts.Setup.Usable && !Facts.AmdSetup.Usable) {
      Facts.Notes.push_back(Facts.AmdSetup.Reason + " as well.");
    }
    return;
  }
  std::optional<LinkedOptionDecision> Linked = LinkedOptionOf(Result.First);
  // Does not return: an unknown selector stops only the linked option, and the P-state copy and
  // the graphics pass still have to be explained.
  if (Linked && Linked->Rule == SetupSyncLinkedSelectorUnknown) {
    Facts.InertReason = "linked_option_selector";
  }
  ExplainSync(Result, Facts, Facts.Notes);
  ExplainGraphics(Result, Facts, Facts.Notes);
}

std::string RestartReasonOf(const StartResult &First) {
  std::string Reason;
  // Each pass that ended in a restart replaces the reason before it, so the last one is told. The
  // result is empty when no pass restarted.
  for (const Pass &Entry : First.Passes) {
    if (Entry.End != "restart") {
      continue;
    }
    Reason = Entry.Handler == SYNC ? std::string(SYNC) + " restarts the platform: the linked option disagreed"
                                   : std::string(GRAPHICS) +
                                         " restarts the platform: the integrated graphics choice "
                                         "changed and only takes effect after a restart";
  }
  return Reason;
}

// Empty when the start after the next one is quiet.
std::string StartAfterReasonOf(const Prediction &Result) {
  const StartResult *Second = Result.Second();
  // Also empty when no later start was simulated.
  if (Second == nullptr || Second->Quiet()) {
    return "";
  }
  std::string Written;
  for (const VariableWrite &Write : Second->Writes) {
    Written += (Written.empty() ? "\"" : ", \"") + Write.Record + "\"";
  }
  std::string Reason = "it writes " + (Written.empty() ? std::string("nothing") : Written) +
                       (Second->Restart ? " and restarts again" : "");
  // Second restart explained: the option copy's restart kept the graphics pass from running in the
  // first start, so its writes come one start later. Both starts have to be looked at to tell this
  // from a pass that ran twice.
  if (Result.First.Restart && PassOf(Result.First, GRAPHICS) == nullptr && PassOf(*Second, GRAPHICS) != nullptr) {
    Reason += ", because the first restart came from the option copy before the graphics pass could run";
  }
  if (Second->Refused() > 0) {
    Reason += ", and the store refuses it again";
  }
  std::optional<int> Until = Result.StartsUntilQuiet();
  // The count starts at the first start after the next one, so 2 means that the start after this
  // one is quiet.
  Reason += Until ? Format("; the records agree after %d more start(s)", *Until)
                  : Format("; no start within %d simulated ones is quiet", MAX_SIMULATED_STARTS);
  return Reason;
}

}  // namespace

Analysis Analyze(const Prediction &Result) {
  Analysis Facts;
  Facts.Version = SETUPSYNC_VERSION;
  Facts.Board = Result.In.Board;
  // The order of these calls matters. DescribeProcessor sets Driver and Alternate, which pick the
  // layout for DescribeRecords and CollectFields; DescribeRecords sets Usable and Applicable,
  // which ExplainPasses and Verdict read. Verdict also takes its reason from the records' texts,
  // so it comes last.
  DescribeProcessor(Result, Facts);
  DescribeRecords(Result, Facts);
  Facts.Pstate = CheckPstate(Result.In.Setup);
  CollectFields(Result, Facts);
  ExplainPasses(Result, Facts);
  // The warnings follow the notes on the passes, and they are given even when no pass ran, since
  // CheckPstate looks at the stored record alone.
  for (const std::string &Problem : Facts.Pstate.Problems) {
    Facts.Notes.push_back("Warning: the custom P-state is not sensible: " + Problem + ".");
  }
  Facts.RestartReason = RestartReasonOf(Result.First);
  if (Result.First.Quiet()) {
    Facts.Notes.push_back("Nothing to do: the next start writes nothing, prints nothing and does not restart.");
  }
  Facts.StartAfterReason = StartAfterReasonOf(Result);
  Facts.Verdict = Verdict(Result, Facts);
  return Facts;
}

}  // namespace inspect
