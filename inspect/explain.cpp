// The one result structure behind every report form. The decisions come
// from the simulated start: which pass ran, what each write carried and
// whether the store took it, how each pass ended. The drivers' constants
// only name the values.
#include <algorithm>

#include "frame/driver_entry.h"
#include "frame/pci_config.h"
#include "inspect/report.h"
#include "inspect/report_format.h"
#include "records/records.h"
#include "sync/sync_setup_options.h"

namespace inspect {
namespace {

constexpr const char *SYNC = "SyncSetupOptions";
constexpr const char *GRAPHICS = "DetectExternalDisplay";

// Sensible bounds for a custom P-state: the SVI2 code range, and a core
// clock no processor of these families runs outside.
constexpr UINT8 HIGHEST_SENSIBLE_VID = 248;
constexpr INT32 LOWEST_SENSIBLE_MHZ = 100;
constexpr INT32 HIGHEST_SENSIBLE_MHZ = 10000;

struct FieldSpec {
  std::string Name;
  size_t Offset;
  int Width;
  bool Signed;
};

std::vector<FieldSpec> SetupFields() {
  using namespace SetupField;
  return {{"LinkedOptionEnable", LinkedOptionEnable.Offset, 1, false},
          {"iGPUControl", iGPUControl.Offset, 1, false},
          {"LinkedOptionSelect", LinkedOptionSelect.Offset, 1, false},
          {"ExtVgaIgpuPolicy", ExtVgaIgpuPolicy.Offset, 1, false},
          {"EXTVGA", EXTVGA.Offset, 1, false},
          {"CustomPstateEnable", CustomPstateEnable.Offset, 1, false},
          {"CustomPstateFid", CustomPstateFid.Offset, 1, false},
          {"CustomPstateDid", CustomPstateDid.Offset, 1, false},
          {"CustomPstateVid", CustomPstateVid.Offset, 1, false},
          {"CustomPstateCtrl1", CustomPstateCtrl1.Offset, 1, false},
          {"CustomPstateCtrl2", CustomPstateCtrl2.Offset, 1, false}};
}

void AddBlock(std::vector<FieldSpec> &Fields, const std::string &Block, const AmdPstateBlock &At) {
  Fields.push_back({Block + ".Ctrl", At.Ctrl.Offset, 1, false});
  Fields.push_back({Block + ".FrequencyMhz", At.FrequencyMhz.Offset, 4, false});
  Fields.push_back({Block + ".VoltageUv", At.VoltageUv.Offset, 4, true});
  Fields.push_back({Block + ".Fid", At.Fid.Offset, 1, false});
  Fields.push_back({Block + ".Did", At.Did.Offset, 1, false});
  Fields.push_back({Block + ".Vid", At.Vid.Offset, 1, false});
}

std::vector<FieldSpec> AmdSetupFields(const AmdSetupLayout &Layout) {
  std::vector<FieldSpec> Fields;
  AddBlock(Fields, "AmdPstateBlock1", Layout.AmdPstateBlock1);
  AddBlock(Fields, "AmdPstateBlock2", Layout.AmdPstateBlock2);
  if (Layout.AmdIgpuControl.Offset != FIELD_ABSENT) {
    Fields.push_back({"AmdIgpuControl", Layout.AmdIgpuControl.Offset, 1, false});
  }
  Fields.push_back({"AmdLinkedOptionValid", Layout.AmdLinkedOptionValid.Offset, 1, false});
  Fields.push_back({"AmdLinkedOption", Layout.AmdLinkedOption.Offset, 1, false});
  return Fields;
}

std::optional<INT64> FieldValue(const Bytes &Data, const FieldSpec &Field) {
  if (Field.Offset + (size_t)Field.Width > Data.size()) {
    return std::nullopt;
  }
  UINT32 Value = 0;
  for (int Index = Field.Width - 1; Index >= 0; Index--) {
    Value = (Value << 8) | Data[Field.Offset + (size_t)Index];
  }
  return Field.Signed ? (INT64)(INT32)Value : (INT64)Value;
}

std::string ShowValue(const FieldSpec &Field, INT64 Value) {
  return Field.Width == 1 ? ByteValue((unsigned)Value) : std::to_string(Value);
}

// "Fid 0 -> 136 (0x88), ..." for the named fields a write changes.
std::string FieldChanges(const VariableWrite &Write, const std::vector<FieldSpec> &Specs) {
  std::string Text;
  for (const FieldSpec &Spec : Specs) {
    bool Touched = false;
    for (const ByteChange &Change : Write.Changes) {
      Touched = Touched || (Change.Offset >= Spec.Offset && Change.Offset < Spec.Offset + (size_t)Spec.Width);
    }
    if (!Touched) {
      continue;
    }
    Bytes Before = Write.Data;
    for (const ByteChange &Change : Write.Changes) {
      Before[Change.Offset] = Change.Old;
    }
    Text += (Text.empty() ? "" : ", ") + Spec.Name + " " + ShowValue(Spec, *FieldValue(Before, Spec)) + " -> " +
            ShowValue(Spec, *FieldValue(Write.Data, Spec));
  }
  return Text;
}

const VariableRead *FirstRead(const StartResult &Start, const std::string &Record) {
  for (const VariableRead &Read : Start.Reads) {
    if (Read.Record == Record) {
      return &Read;
    }
  }
  return nullptr;
}

std::vector<const VariableWrite *> WritesBy(const StartResult &Start, const std::string &Handler) {
  std::vector<const VariableWrite *> Writes;
  for (const VariableWrite &Write : Start.Writes) {
    if (Write.Handler == Handler) {
      Writes.push_back(&Write);
    }
  }
  return Writes;
}

const Pass *PassOf(const StartResult &Start, const std::string &Handler) {
  for (const Pass &Entry : Start.Passes) {
    if (Entry.Handler == Handler) {
      return &Entry;
    }
  }
  return nullptr;
}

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
  State.ExpectedSize = Read != nullptr ? Read->BufferSize : LayoutSize;
  EFI_STATUS Status = Read != nullptr ? Read->Status
                      : !Stored.Present ? EFI_NOT_FOUND
                      : State.Size > LayoutSize ? EFI_BUFFER_TOO_SMALL
                                                : EFI_SUCCESS;
  if (Status == EFI_NOT_FOUND) {
    // efivarfs lists only records with runtime access; one stored for boot
    // services alone would be there for the drivers and missing here.
    State.Reason = "\"" + Name + "\" is not in the variable store: its read answers EFI_NOT_FOUND (unless it is " +
                   "stored for boot services only, which the running system cannot see)";
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    State.Reason = Format("\"%s\" holds %zu bytes, more than the %zu the drivers read: its read answers "
                          "EFI_BUFFER_TOO_SMALL",
                          Name.c_str(), State.Size, State.ExpectedSize);
  } else if (EFI_ERROR(Status)) {
    State.Reason = "\"" + Name + "\" cannot be read: " + StatusText(Status);
  } else if (State.Size < State.ExpectedSize) {
    State.Reason = Format("\"%s\" holds %zu bytes, fewer than the %zu the drivers read: a short record is refused, "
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
  if (!Setup.Present || Setup.Data.size() < SETUP_RECORD_SIZE) {
    return Check;
  }
  const Bytes &Data = Setup.Data;
  Check.Requested = Data[SetupField::CustomPstateEnable.Offset] == CUSTOM_PSTATE_ENABLED;
  Check.Fid = Data[SetupField::CustomPstateFid.Offset];
  Check.Did = Data[SetupField::CustomPstateDid.Offset];
  Check.Vid = Data[SetupField::CustomPstateVid.Offset];
  Check.VoltageUv = PstateVoltageUv(Check.Vid);
  if (Check.Did != 0) {
    Check.FrequencyMhz = PstateFrequencyMhz(Check.Fid, Check.Did);
  }
  if (!Check.Requested) {
    return Check;
  }
  if (Check.Vid > HIGHEST_SENSIBLE_VID) {
    Check.Problems.push_back(Format("VID %s is above %u, the last code with a voltage: it gives %d uV, a negative "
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

void ExplainSync(const Prediction &Result, const Analysis &Facts, std::vector<std::string> &Notes) {
  const StartResult &First = Result.First;
  const Pass *Ran = PassOf(First, SYNC);
  if (Ran == nullptr) {
    return;
  }
  const AmdSetupLayout &Layout = Facts.Layout == 'B' ? AmdSetupLayoutB : AmdSetupLayoutA;
  const Bytes &Setup = Result.In.Setup.Data;
  std::vector<const VariableWrite *> Writes = WritesBy(First, SYNC);
  std::string Who = std::string(SYNC) + " (" + Ran->Driver + ", when the Metronome is installed)";
  if (Writes.empty()) {
    UINT8 Select = Setup[SetupField::LinkedOptionSelect.Offset];
    std::string Linked =
        Select == LINKED_OPTION_SELECT_ON || Select == LINKED_OPTION_SELECT_OFF
            ? Format("the linked option agrees (LinkedOptionSelect %u, LinkedOptionEnable %u)", Select,
                     Setup[SetupField::LinkedOptionEnable.Offset])
            : Format("LinkedOptionSelect is %u, neither %u (on) nor %u (off), so the linked option is left alone",
                     Select, LINKED_OPTION_SELECT_ON, LINKED_OPTION_SELECT_OFF);
    std::string Pstate = Facts.Pstate.Requested && Facts.Pstate.Did != 0
                             ? "the custom P-state is already in both P-state blocks"
                             : "the P-state control bytes already agree";
    Notes.push_back(Who + " changes nothing: " + Linked + "; " + Pstate + ".");
    return;
  }
  std::vector<FieldSpec> SetupSpecs = SetupFields();
  std::vector<FieldSpec> AmdSpecs = AmdSetupFields(Layout);
  // The P-state blocks get a note of their own.
  std::vector<FieldSpec> AmdOtherSpecs;
  std::vector<FieldSpec> BlockSpecs;
  for (const FieldSpec &Spec : AmdSpecs) {
    (Spec.Name.rfind("AmdPstateBlock", 0) == 0 ? BlockSpecs : AmdOtherSpecs).push_back(Spec);
  }
  std::string Text = Who + " writes";
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    const VariableWrite &Write = *Writes[Index];
    std::string Changes = FieldChanges(Write, Write.Record == "Setup" ? SetupSpecs : AmdOtherSpecs);
    if (Write.Record == "AmdSetup" && !FieldChanges(Write, BlockSpecs).empty()) {
      Changes += (Changes.empty() ? "" : ", ") + std::string("the custom P-state into both blocks");
    }
    Text += std::string(Index == 0 ? " " : Index + 1 == Writes.size() ? ", then " : ", ") + "\"" + Write.Record +
            "\" (" + (Changes.empty() ? "nothing new" : Changes) + ")" +
            (Write.Accepted() ? "" : ", refused: " + StatusText(Write.Status));
  }
  bool LinkedChange = false;
  bool PstateChange = false;
  for (const VariableWrite *Write : Writes) {
    std::string Changes = FieldChanges(*Write, Write->Record == "Setup" ? SetupSpecs : AmdSpecs);
    LinkedChange = LinkedChange || Changes.find("Linked") != std::string::npos;
    PstateChange = PstateChange || Changes.find("AmdPstateBlock") != std::string::npos;
  }
  if (Ran->End == "restart") {
    Text += ", and restarts the platform: the linked option disagreed, and it takes effect only after a restart.";
  } else if (!Refusals(Writes).empty()) {
    Text += ". The store refuses " + Refusals(Writes) +
            ": a refused write changes nothing, the option copy does not restart, and every start tries again.";
  } else {
    Text += "; it does not restart.";
  }
  Notes.push_back(Text);
  if (LinkedChange && Ran->End != "restart") {
    UINT8 Select = Setup[SetupField::LinkedOptionSelect.Offset];
    Notes.push_back(Format("LinkedOptionSelect %u asks LinkedOptionEnable %u; it stays %u.", Select,
                           Select == LINKED_OPTION_SELECT_ON ? LINKED_OPTION_ENABLED : LINKED_OPTION_DISABLED,
                           Setup[SetupField::LinkedOptionEnable.Offset]));
  }
  if (PstateChange) {
    const Bytes &Pushed = Writes.front()->Data;
    const AmdPstateBlock &Block = Layout.AmdPstateBlock1;
    INT64 Frequency = *FieldValue(Pushed, {"", Block.FrequencyMhz.Offset, 4, false});
    INT64 Voltage = *FieldValue(Pushed, {"", Block.VoltageUv.Offset, 4, true});
    bool Stored = Writes.front()->Accepted();
    Notes.push_back(Format("The custom P-state (FID %s, DID %s, VID %s: %lld MHz, %lld uV) goes into both P-state "
                           "blocks. ",
                           ByteValue(Pushed[Block.Fid.Offset]).c_str(), ByteValue(Pushed[Block.Did.Offset]).c_str(),
                           ByteValue(Pushed[Block.Vid.Offset]).c_str(), (long long)Frequency, (long long)Voltage) +
                    (Stored ? std::string("The processor's firmware reads \"AmdSetup\" early in a start, so the new "
                                          "values apply from the start after the one that writes them") +
                                  (First.Restart ? " (the restart below brings that start at once)." : ".")
                            : std::string("The store refuses it: the blocks keep their values.")));
  }
}

void ExplainGraphics(const Prediction &Result, Analysis &Facts, std::vector<std::string> &Notes) {
  const StartResult &First = Result.First;
  const Pass *Ran = PassOf(First, GRAPHICS);
  if (Ran == nullptr) {
    if (Facts.Alternate || Facts.Driver != "SetupSyncDxe") {
      Notes.push_back(Facts.Driver + " has no graphics detection: iGPUControl, EXTVGA and AmdIgpuControl are "
                      "left as they are on this processor.");
    } else if (PassOf(First, SYNC) != nullptr && PassOf(First, SYNC)->End == "restart") {
      Notes.push_back("The option copy restarts the platform before the first PCI I/O installation, so the "
                      "graphics pass runs only at the start after it.");
    }
    return;
  }
  std::vector<const VariableWrite *> Writes = WritesBy(First, GRAPHICS);
  const VariableWrite *SetupWrite = nullptr;
  for (const VariableWrite *Write : Writes) {
    if (Write->Record == "Setup") {
      SetupWrite = Write;
    }
  }
  // What the pass decided is in the record it passed to the store, taken or
  // not; with no write, the stored EXTVGA already said it.
  const Bytes &Decided = SetupWrite != nullptr ? SetupWrite->Data : First.After.at("Setup").Data;
  bool Found = Decided[SetupField::EXTVGA.Offset] == 1;
  Facts.ExternalDisplay = Found;

  std::string Absent;
  for (const PciFunctionFile &File : Result.PciFiles) {
    if (!File.Present) {
      Absent += (Absent.empty() ? "" : ", ") + Location(File.Bus, File.Device, File.Function);
    }
  }
  if (!Result.HasPciDevices) {
    Notes.push_back(std::string("There is no ") + PCI_DEVICES_DIR +
                    ": every PCI function reads as absent (0xFF), as on a board with nothing fitted.");
  } else if (!Absent.empty()) {
    Notes.push_back("PCI functions on the probe path that are not present and read as 0xFF, as hardware answers: " +
                    Absent + " (bus:device.function in hexadecimal).");
  }
  std::string Where;
  if (Found) {
    bool SecondPath = false;
    for (const PciReadRecord &Read : First.PciReads) {
      SecondPath = SecondPath || (Read.Bus == 0 && Read.Device == 1 && Read.Function == 2 &&
                                  Read.Register == PCI_SECONDARY_BUS);
    }
    Where = SecondPath ? " behind the bridge chain from 0:1.2" : " behind 0:1.1";
    for (const PciReadRecord &Read : First.PciReads) {
      if (Read.Register == PCI_BASE_CLASS && Read.Value == PCI_CLASS_DISPLAY) {
        Where += " (display controller at " + Location(Read.Bus, Read.Device, Read.Function) + ")";
      }
    }
  }
  std::string Text = std::string(GRAPHICS) + " (" + Ran->Driver + ", at the first PCI I/O installation): " +
                     (Found ? "an external display controller was found" + Where
                            : std::string("no external display controller was found behind 0:1.1 or behind the "
                                          "bridge chain from 0:1.2"));
  UINT8 Policy = Result.In.Setup.Data[SetupField::ExtVgaIgpuPolicy.Offset];
  UINT8 Igpu = Result.In.Setup.Data[SetupField::iGPUControl.Offset];
  UINT8 Wanted = Decided[SetupField::iGPUControl.Offset];
  if (Found) {
    Text += Format(", and ExtVgaIgpuPolicy is %u", Policy);
  }
  if (Wanted != Igpu) {
    bool Kept = SetupWrite == nullptr || SetupWrite->Accepted();
    Text += Wanted == 0 ? (Kept ? ": the pass switches the integrated graphics off (iGPUControl 0)"
                                : ": the pass decides to switch the integrated graphics off (iGPUControl 0)")
                        : Format(": the earlier switch-off is undone (iGPUControl %s -> %s)", ByteValue(Igpu).c_str(),
                                 ByteValue(Wanted).c_str());
  } else {
    Text += Format(": iGPUControl stays %s", ByteValue(Igpu).c_str());
  }
  std::vector<FieldSpec> Specs = SetupFields();
  std::vector<FieldSpec> AmdSpecs = AmdSetupFields(AmdSetupLayoutA);
  std::string Changes;
  for (const VariableWrite *Write : Writes) {
    std::string Fields = FieldChanges(*Write, Write->Record == "Setup" ? Specs : AmdSpecs);
    Changes += (Changes.empty() ? "" : "; ") + ("\"" + Write->Record + "\" " + (Fields.empty() ? "unchanged" : Fields));
  }
  Text += Writes.empty() ? "; nothing to write." : "; it writes " + Changes;
  if (Ran->End == "restart") {
    Text += ", and restarts the platform, since the integrated graphics choice takes effect only after a restart.";
  } else if (!Refusals(Writes).empty()) {
    Text += ". The store refuses " + Refusals(Writes) +
            ": what was refused is not stored, the pass does not restart, and every start decides the same again.";
  } else if (!Writes.empty()) {
    Text += "; no restart is needed.";
  }
  Notes.push_back(Text);
  UINT8 Now = First.After.at("Setup").Data[SetupField::iGPUControl.Offset];
  Notes.push_back(Format("Integrated graphics after the next start: %s (iGPUControl %s, AmdIgpuControl %s).",
                         Now == 0 ? "switched off" : "not switched off", ByteValue(Now).c_str(),
                         ByteValue(First.After.at("AmdSetup").Data[AmdSetupLayoutA.AmdIgpuControl.Offset]).c_str()));
}

std::string Verdict(const Prediction &Result, const Analysis &Facts) {
  const StartResult &First = Result.First;
  const StartResult *Second = Result.Second();
  if (First.Quiet()) {
    std::string Why = !Facts.Setup.Usable ? Facts.Setup.Reason
                      : !Facts.AmdSetup.Usable ? Facts.AmdSetup.Reason
                      : Facts.Driver.empty() ? std::string("neither driver registers for this processor")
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
  if (First.Writes.empty() && !First.Lines.empty()) {
    Parts.push_back("print " + Plural(First.Lines.size(), "diagnostic line", "diagnostic lines"));
  }
  Parts.push_back(First.Restart ? "restart once" : "not restart");
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Parts.size() ? " and " : ", ") + Parts[Index];
  }
  std::optional<int> Until = Result.StartsUntilQuiet();
  if (Second != nullptr && Second->Quiet()) {
    Text += "; the start after is quiet";
  } else if (Until) {
    Text += Format("; the records agree after %d more starts", *Until);
  } else {
    Text += Format("; no start within %d simulated ones is quiet", MAX_SIMULATED_STARTS);
  }
  return Text + ".";
}

}  // namespace

Analysis Analyze(const Prediction &Result) {
  Analysis Facts;
  Facts.Version = SETUPSYNC_VERSION;
  Facts.Board = Result.In.Board;
  UINT32 Signature = Result.In.Signature;
  Facts.Masked = Signature & SIGNATURE_MASK;
  unsigned BaseFamily = (Signature >> 8) & 0xF;
  Facts.Family = BaseFamily == 0xF ? BaseFamily + ((Signature >> 20) & 0xFF) : BaseFamily;
  Facts.Model = (((Signature >> 16) & 0xF) << 4) | ((Signature >> 4) & 0xF);
  // Which image registered is what the start recorded; the gate is only
  // told in words.
  Facts.Driver = Result.First.Driver;
  Facts.Alternate = Facts.Driver == "SetupSyncAltDxe";
  Facts.Layout = Facts.Alternate ? 'B' : 'A';
  std::string Other = Facts.Alternate ? "SetupSyncDxe" : "SetupSyncAltDxe";
  Facts.DriverText = Facts.Driver.empty()
                         ? std::string("none: neither driver registers for this processor")
                         : Format("%s serves this processor (family %Xh, model %Xh); %s stays idle", Facts.Driver.c_str(),
                                  Facts.Family, Facts.Model, Other.c_str());
  bool AltSignature = Facts.Masked == ALT_SIGNATURE_FAMILY_15H_60H || Facts.Masked == ALT_SIGNATURE_FAMILY_17H_00H;
  Facts.GateText = AltSignature
                       ? Format("the masked signature 0x%08X is one of the two alternate signatures (0x%08X: family "
                                "15h models 60h-6Fh; 0x%08X: family 17h models 00h-0Fh): SetupSyncAltDxe registers "
                                "the option copy on \"AmdSetup\" layout B; SetupSyncDxe registers nothing, so there "
                                "is no graphics detection",
                                Facts.Masked, ALT_SIGNATURE_FAMILY_15H_60H, ALT_SIGNATURE_FAMILY_17H_00H)
                       : Format("the masked signature 0x%08X is neither 0x%08X (family 15h models 60h-6Fh) nor "
                                "0x%08X (family 17h models 00h-0Fh): SetupSyncDxe registers the option copy on "
                                "\"AmdSetup\" layout A and the graphics detection; SetupSyncAltDxe registers nothing",
                                Facts.Masked, ALT_SIGNATURE_FAMILY_15H_60H, ALT_SIGNATURE_FAMILY_17H_00H);
  const AmdSetupLayout &Layout = Facts.Alternate ? AmdSetupLayoutB : AmdSetupLayoutA;
  Facts.Setup = DescribeRecord("Setup", Result.In.Setup, Result.First, SETUP_RECORD_SIZE);
  Facts.AmdSetup = DescribeRecord("AmdSetup", Result.In.AmdSetup, Result.First, Layout.Size);
  if (Facts.AmdSetup.Present && !Facts.AmdSetup.Usable) {
    const AmdSetupLayout &OtherLayout = Facts.Alternate ? AmdSetupLayoutA : AmdSetupLayoutB;
    if (Facts.AmdSetup.Size == OtherLayout.Size) {
      Facts.AmdSetup.Reason += Format(" (%zu bytes is layout %c, the other processor group's)", OtherLayout.Size,
                                      Facts.Alternate ? 'A' : 'B');
    }
  }
  Facts.Pstate = CheckPstate(Result.In.Setup);

  const Store &After = Result.First.After;
  const StoredVariable *Before[2] = {&Result.In.Setup, &Result.In.AmdSetup};
  const char *Names[2] = {"Setup", "AmdSetup"};
  std::vector<FieldSpec> Specs[2] = {SetupFields(), AmdSetupFields(Layout)};
  for (int Index = 0; Index < 2; Index++) {
    if (!Before[Index]->Present) {
      continue;
    }
    for (const FieldSpec &Spec : Specs[Index]) {
      FieldState Field;
      Field.Record = Names[Index];
      Field.Name = Spec.Name;
      Field.Offset = Spec.Offset;
      Field.Width = Spec.Width;
      Field.Signed = Spec.Signed;
      Field.Stored = FieldValue(Before[Index]->Data, Spec);
      Field.Predicted = FieldValue(After.at(Names[Index]).Data, Spec);
      Facts.Fields.push_back(Field);
    }
  }

  std::vector<std::string> &Notes = Facts.Notes;
  Facts.Applicable = Facts.Setup.Present && Facts.AmdSetup.Present;
  if (Facts.Driver.empty() && Facts.Applicable) {
    Facts.InertReason = "no_driver";
  }
  if (!Facts.Driver.empty() && (!Facts.Setup.Usable || !Facts.AmdSetup.Usable)) {
    const RecordState &Failed = !Facts.Setup.Usable ? Facts.Setup : Facts.AmdSetup;
    if (Facts.Applicable) {
      Facts.InertReason = Failed.Name == "Setup" ? "setup_size" : "amdsetup_size";
    }
    Notes.push_back(Failed.Reason + ". Every pass ends at that read: nothing is written, nothing is printed and "
                                    "the platform does not restart.");
    if (!Facts.Setup.Usable && !Facts.AmdSetup.Usable) {
      Notes.push_back(Facts.AmdSetup.Reason + " as well.");
    }
  } else if (!Facts.Driver.empty()) {
    UINT8 Select = Result.In.Setup.Data[SetupField::LinkedOptionSelect.Offset];
    if (Select != LINKED_OPTION_SELECT_ON && Select != LINKED_OPTION_SELECT_OFF) {
      Facts.InertReason = "linked_option_selector";
    }
    ExplainSync(Result, Facts, Notes);
    ExplainGraphics(Result, Facts, Notes);
  }
  for (const std::string &Problem : Facts.Pstate.Problems) {
    Notes.push_back("Warning: the custom P-state is not sensible: " + Problem + ".");
  }
  for (const Pass &Entry : Result.First.Passes) {
    if (Entry.End == "restart") {
      Facts.RestartReason = Entry.Handler == SYNC ? std::string(SYNC) + " restarts the platform: the linked option "
                                                                        "disagreed"
                                                  : std::string(GRAPHICS) + " restarts the platform: the integrated "
                                                                            "graphics choice changed and only takes "
                                                                            "effect after a restart";
    }
  }
  if (Result.First.Quiet()) {
    Notes.push_back("Nothing to do: the next start writes nothing, prints nothing and does not restart.");
  }

  const StartResult *Second = Result.Second();
  if (Second != nullptr && !Second->Quiet()) {
    std::string Written;
    for (const VariableWrite &Write : Second->Writes) {
      Written += (Written.empty() ? "\"" : ", \"") + Write.Record + "\"";
    }
    std::string Reason = "it writes " + (Written.empty() ? std::string("nothing") : Written) +
                         (Second->Restart ? " and restarts again" : "");
    if (Result.First.Restart && PassOf(Result.First, GRAPHICS) == nullptr && PassOf(*Second, GRAPHICS) != nullptr) {
      Reason += ", because the first restart came from the option copy before the graphics pass could run";
    }
    if (Second->Refused() > 0) {
      Reason += ", and the store refuses it again";
    }
    std::optional<int> Until = Result.StartsUntilQuiet();
    Reason += Until ? Format("; the records agree after %d more start(s)", *Until)
                    : Format("; no start within %d simulated ones is quiet", MAX_SIMULATED_STARTS);
    Facts.StartAfterReason = Reason;
  }
  Facts.Verdict = Verdict(Result, Facts);
  return Facts;
}

}  // namespace inspect
