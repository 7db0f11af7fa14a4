/*
 * Turns a simulated start's Prediction into findings and prints those findings in several formats.
 * Analyze comes first: it decodes the processor signature, picks the matching "AmdSetup" layout,
 * compares the stored records with the predicted ones and words its conclusions as notes.
 * RenderText, RenderJson and RenderPrometheus then take that same Prediction together with its
 * Analysis, so the two must belong to each other. RenderPrometheusRun stands apart and needs only
 * an exit status and a time. The renderers return strings and leave the output to their caller.
 */
#include "inspect/report.h"

#include <cstdarg>
#include <cstdio>

#include "frame/driver_entry.h"
#include "frame/pci_config.h"
#include "records/records.h"

namespace inspect {
namespace {


std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a result holds at most 511 characters and anything longer is cut
// without an error. Text that can grow, such as a list of notes or writes, is therefore joined
// with + outside the call. The attribute on the declaration lets the compiler check the arguments
// against the pattern.
std::string Format(const char *Pattern, ...) {
  char Text[512];
  va_list Arguments;
  va_start(Arguments, Pattern);
  std::vsnprintf(Text, sizeof(Text), Pattern, Arguments);
  va_end(Arguments);
  return Text;
}

// Pads to two digits, so 5 gives 0x05 and 255 gives 0xFF.
std::string Hex8(UINT8 Value) { return Format("0x%02X", Value); }

// Where one field lies in a record and how its bytes are to be read. Offset counts bytes from the
// start of the record, and Name is the text that reaches the output.
struct FieldSpec {
  std::string Name;
  size_t Offset;
  // In bytes. FieldValue gathers the value in 32 bits, so 4 is the widest it can hold.
  int Width;
  bool Signed;
};

// The offsets come from the SetupField constants rather than from numbers repeated here, so a
// change of layout reaches the report by itself. The order of this list is the order in which the
// fields are reported.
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

// Both P-state blocks have the same fields at different offsets, so one routine serves both and
// the block's name becomes the prefix, as in "AmdPstateBlock1.Fid". VoltageUv is the one signed
// field.
void AddBlock(std::vector<FieldSpec> &Fields, const std::string &Block, const AmdPstateBlock &At) {
  Fields.push_back({Block + ".Ctrl", At.Ctrl.Offset, 1, false});
  Fields.push_back({Block + ".FrequencyMhz", At.FrequencyMhz.Offset, 4, false});
  Fields.push_back({Block + ".VoltageUv", At.VoltageUv.Offset, 4, true});
  Fields.push_back({Block + ".Fid", At.Fid.Offset, 1, false});
  Fields.push_back({Block + ".Did", At.Did.Offset, 1, false});
  Fields.push_back({Block + ".Vid", At.Vid.Offset, 1, false});
}

// The offsets depend on the layout passed in. With the wrong one, every value would be read from
// some other field's bytes.
std::vector<FieldSpec> AmdSetupFields(const AmdSetupLayout &Layout) {
  std::vector<FieldSpec> Fields;
  AddBlock(Fields, "AmdPstateBlock1", Layout.AmdPstateBlock1);
  AddBlock(Fields, "AmdPstateBlock2", Layout.AmdPstateBlock2);
  // A layout can lack this field. Without the test, the marker for absence would be taken for an
  // offset.
  if (Layout.AmdIgpuControl.Offset != FIELD_ABSENT) {
    Fields.push_back({"AmdIgpuControl", Layout.AmdIgpuControl.Offset, 1, false});
  }
  Fields.push_back({"AmdLinkedOptionValid", Layout.AmdLinkedOptionValid.Offset, 1, false});
  Fields.push_back({"AmdLinkedOption", Layout.AmdLinkedOption.Offset, 1, false});
  return Fields;
}

// Returns no value, rather than 0, when the record is missing or ends before the field does, so
// that a field that cannot be read is not mistaken for a stored zero.
std::optional<INT64> FieldValue(const Record &Stored, const FieldSpec &Field) {
  if (!Stored.Present || Field.Offset + (size_t)Field.Width > Stored.Data.size()) {
    return std::nullopt;
  }
  UINT32 Value = 0;
  // The bytes are little-endian, so the loop starts at the highest one. For 10 0E 00 00 the value
  // goes 0, 0, 0x0E, 0x0E10, which is 3600.
  for (int Index = Field.Width - 1; Index >= 0; Index--) {
    Value = (Value << 8) | Stored.Data[Field.Offset + (size_t)Index];
  }
  // The sign is taken from bit 31, so it has a meaning for 4-byte fields only: FF FF FF FF gives
  // -1 when signed and 4294967295 when not.
  return Field.Signed ? (INT64)(INT32)Value : (INT64)Value;
}

// Decides whether a driver could read this record. Only an exact match with Expected makes it
// usable; a missing, a longer and a shorter record each get their own Reason. Analyze relies on
// this when it later indexes the record's bytes directly.
RecordState DescribeRecord(const std::string &Name, const StoredVariable &Stored, size_t Expected,
                           const std::string &Reader) {
  RecordState State;
  State.Name = Name;
  State.Present = Stored.Present;
  State.Size = Stored.Data.size();
  State.ExpectedSize = Expected;
  State.Attributes = Stored.Attributes;
  if (!Stored.Present) {
    // efivarfs lists only records with runtime access; one stored for boot
    // services alone would be there for the drivers and missing here.
    State.Reason = "\"" + Name + "\" is not in the variable store: its read answers EFI_NOT_FOUND (unless it is " +
                   "stored for boot services only, which the running system cannot see)";
  } else if (State.Size > Expected) {
    State.Reason = Format("\"%s\" holds %zu bytes, more than the %zu %s reads: its read answers EFI_BUFFER_TOO_SMALL",
                          Name.c_str(), State.Size, Expected, Reader.c_str());
  } else if (State.Size < Expected) {
    State.Reason = Format("\"%s\" holds %zu bytes, fewer than the %zu %s reads: a short record is refused, since "
                          "its missing fields could not be stored",
                          Name.c_str(), State.Size, Expected, Reader.c_str());
  } else {
    // Reason stays empty here, which RenderJson shows as null.
    State.Usable = true;
  }
  return State;
}

// Shows which way the probe went, since a register it did not reach has no entry in PciReads. All
// four numbers have to match.
bool ReadHappened(const StartResult &Start, UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  for (const PciReadRecord &Read : Start.PciReads) {
    if (Read.Bus == Bus && Read.Device == Device && Read.Function == Function && Read.Register == Register) {
      return true;
    }
  }
  return false;
}

// All three parts are hexadecimal without padding: bus 16, device 31, function 2 gives "10:1F.2".
std::string Location(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return Format("%X:%X.%X", Bus, Device, Function);
}

// Tells whether a handler ran at all in this start, however it ended. Analyze uses it to see
// whether a restart came before the graphics pass.
bool HasPass(const StartResult &Start, const std::string &Handler) {
  for (const Pass &Entry : Start.Passes) {
    if (Entry.Handler == Handler) {
      return true;
    }
  }
  return false;
}

// Gives the names in the order of writing, for example "Setup", "AmdSetup". A record written twice
// is named twice, and no writes give an empty string.
std::string DescribeWrites(const StartResult &Start) {
  std::string Text;
  for (const VariableWrite &Write : Start.Writes) {
    Text += (Text.empty() ? "" : ", ") + ("\"" + Write.Record + "\"");
  }
  return Text;
}

std::string JsonString(const std::string &Text) {
  std::string Out = "\"";
  // The unsigned type matters. Where char is signed, a byte from 0x80 up would be negative and
  // print as eight hexadecimal digits instead of four.
  for (unsigned char Character : Text) {
    if (Character == '"' || Character == '\\') {
      Out += '\\';
      Out += (char)Character;
    } else if (Character < 0x20 || Character >= 0x7F) {
      Out += Format("\\u%04x", Character);
    } else {
      Out += (char)Character;
    }
  }
  return Out + "\"";
}

// Keeps an unreadable field (null) apart from one that holds 0.
std::string JsonOptional(const std::optional<INT64> &Value) {
  return Value ? std::to_string(*Value) : std::string("null");
}

std::string JsonBool(bool Value) { return Value ? "true" : "false"; }

// Indent is the indentation of the line that holds the list: entries go two spaces deeper and the
// closing bracket returns to it. The opening bracket gets none, because it follows the caller's
// key.
std::string JsonWrites(const std::vector<VariableWrite> &Writes, const std::string &Indent) {
  if (Writes.empty()) {
    return "[]";
  }
  std::string Out = "[\n";
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    const VariableWrite &Write = Writes[Index];
    Out += Indent + "  {\"record\": " + JsonString(Write.Record) + ", \"handler\": " + JsonString(Write.Handler) +
           ", \"attributes\": " + std::to_string(Write.Attributes) + ", \"size\": " + std::to_string(Write.Size) +
           ", \"changes\": [";
    // A write that stores the same bytes again has no changes, and its list comes out as [].
    for (size_t Change = 0; Change < Write.Changes.size(); Change++) {
      const ByteChange &Byte = Write.Changes[Change];
      Out += Format("%s{\"offset\": %zu, \"old\": %u, \"new\": %u}", Change == 0 ? "" : ", ", Byte.Offset, Byte.Old,
                    Byte.New);
    }
    // JSON allows no comma after the last entry.
    Out += "]}" + std::string(Index + 1 < Writes.size() ? "," : "") + "\n";
  }
  return Out + Indent + "]";
}

std::string JsonLines(const std::vector<std::string> &Lines) {
  std::string Out = "[";
  for (size_t Index = 0; Index < Lines.size(); Index++) {
    Out += (Index == 0 ? "" : ", ") + JsonString(Lines[Index]);
  }
  return Out + "]";
}

}  // namespace

// Works in a fixed order: gate, records, fields, notes, restart, following start. Notes are shown
// in the order they are added here. InertReason keeps the first cause found, which is why the
// later assignments test that it is still empty.
Analysis Analyze(const Prediction &Result) {
  Analysis Facts;
  UINT32 Signature = Result.In.Signature;
  Facts.Masked = Signature & SIGNATURE_MASK;
  Facts.Alternate = Facts.Masked == ALT_SIGNATURE_FAMILY_15H_60H || Facts.Masked == ALT_SIGNATURE_FAMILY_17H_00H;
  unsigned BaseFamily = (Signature >> 8) & 0xF;
  // The extended family counts only when the base family is 0xF. For 0x00660F01 the base is 0xF
  // and the extended part 6, which makes family 0x15; the next line joins 6 and 0 to model 0x60.
  Facts.Family = BaseFamily == 0xF ? BaseFamily + ((Signature >> 20) & 0xFF) : BaseFamily;
  Facts.Model = (((Signature >> 16) & 0xF) << 4) | ((Signature >> 4) & 0xF);
  Facts.Driver = Result.First.Driver;
  Facts.Layout = Facts.Alternate ? 'B' : 'A';
  // Follows the same condition as Serving and Facts.Layout. The three have to stay together, since
  // every "AmdSetup" offset below is taken from this layout.
  const AmdSetupLayout &Layout = Facts.Alternate ? AmdSetupLayoutB : AmdSetupLayoutA;
  const char *Serving = Facts.Alternate ? "SetupSyncAltDxe" : "SetupSyncDxe";
  if (Facts.Alternate) {
    Facts.GateText = Format("the masked signature 0x%08X is %s (AMD family %s), one of the two alternate "
                            "signatures: SetupSyncAltDxe registers the option copy on \"AmdSetup\" layout B; "
                            "SetupSyncDxe registers nothing, so there is no graphics detection",
                            Facts.Masked, Facts.Masked == ALT_SIGNATURE_FAMILY_15H_60H ? "0x00660F00" : "0x00800F00",
                            Facts.Masked == ALT_SIGNATURE_FAMILY_15H_60H ? "15h models 60h-6Fh" : "17h models 00h-0Fh");
  } else {
    Facts.GateText = Format("the masked signature 0x%08X is neither 0x00660F00 (family 15h models 60h-6Fh) nor "
                            "0x00800F00 (family 17h models 00h-0Fh): SetupSyncDxe registers the option copy on "
                            "\"AmdSetup\" layout A and the graphics detection; SetupSyncAltDxe registers nothing",
                            Facts.Masked);
  }
  // Tested before the records, so a start in which no driver registered is reported as such even
  // when a record is also missing.
  if (Facts.Driver.empty()) {
    Facts.InertReason = "no_driver";
  }
  // Checks the simulated result against the gate as decoded here. A mismatch only adds a note; the
  // rest of the analysis goes on with the layout the gate chose.
  if (Facts.Driver != Serving) {
    Facts.Notes.push_back("The drivers registered " +
                          (Facts.Driver.empty() ? std::string("nothing") : Facts.Driver) +
                          ", not what the gate decides (" + Serving + ").");
  }

  Facts.Setup = DescribeRecord("Setup", Result.In.Setup, SETUP_RECORD_SIZE, "the drivers");
  Facts.AmdSetup = DescribeRecord("AmdSetup", Result.In.AmdSetup, Layout.Size, Serving);
  // A wrong size that is exactly the other layout's size is a useful hint, so it is added to the
  // reason. The record stays unusable all the same.
  if (Facts.AmdSetup.Present && !Facts.AmdSetup.Usable) {
    const AmdSetupLayout &Other = Facts.Alternate ? AmdSetupLayoutA : AmdSetupLayoutB;
    if (Facts.AmdSetup.Size == Other.Size) {
      Facts.AmdSetup.Reason += Format(" (%zu bytes is layout %c, the other processor group's)", Other.Size,
                                      Facts.Alternate ? 'A' : 'B');
    }
  }

  const Store &After = Result.First.After;
  // The input records are copied into the type the predicted store holds, so that FieldValue can
  // read both sides of the comparison.
  Record Before[2];
  Before[0] = {Result.In.Setup.Present, Result.In.Setup.Attributes, Result.In.Setup.Data};
  Before[1] = {Result.In.AmdSetup.Present, Result.In.AmdSetup.Attributes, Result.In.AmdSetup.Data};
  const char *Names[2] = {"Setup", "AmdSetup"};
  std::vector<FieldSpec> Specs[2] = {SetupFields(), AmdSetupFields(Layout)};
  for (int Index = 0; Index < 2; Index++) {
    // A missing record contributes no fields at all. One that is present but too short still lists
    // them, and those past its end have no value.
    if (!Before[Index].Present) {
      continue;
    }
    for (const FieldSpec &Spec : Specs[Index]) {
      FieldState Field;
      Field.Record = Names[Index];
      Field.Name = Spec.Name;
      Field.Offset = Spec.Offset;
      Field.Width = Spec.Width;
      Field.Signed = Spec.Signed;
      Field.Stored = FieldValue(Before[Index], Spec);
      Field.Predicted = FieldValue(After.at(Names[Index]), Spec);
      Facts.Fields.push_back(Field);
    }
  }

  std::vector<std::string> &Notes = Facts.Notes;
  // Every note about values needs both records whole, so one unusable record is enough to end up
  // here.
  if (!Facts.Setup.Usable || !Facts.AmdSetup.Usable) {
    // "Setup" goes first when both fail: its state gives the main note and the label, and the
    // reason for "AmdSetup" follows as a second note.
    const RecordState &Failed = !Facts.Setup.Usable ? Facts.Setup : Facts.AmdSetup;
    if (Facts.InertReason.empty()) {
      // Builds one of four labels: setup_missing, setup_size, amdsetup_missing or amdsetup_size.
      // RenderPrometheus publishes it as a label value, so a new wording changes the metric.
      Facts.InertReason = (Failed.Name == "Setup" ? "setup" : "amdsetup") +
                          std::string(Failed.Present ? "_size" : "_missing");
    }
    Notes.push_back(Failed.Reason + ". Every pass ends at that read: nothing is written, nothing is printed and "
                                    "the platform does not restart.");
    if (!Facts.Setup.Usable && !Facts.AmdSetup.Usable) {
      Notes.push_back(Facts.AmdSetup.Reason + " as well.");
    }
  } else {
    // Both records have exactly their expected size in this branch, so the field offsets below
    // index the data without further bounds checks.
    const Bytes &Setup = Result.In.Setup.Data;
    const Bytes &Amd = Result.In.AmdSetup.Data;
    UINT8 Select = Setup[SetupField::LinkedOptionSelect.Offset];
    UINT8 Enable = Setup[SetupField::LinkedOptionEnable.Offset];
    // The selector knows two values. Any other is no choice, so there is nothing to compare
    // LinkedOptionEnable with.
    if (Select != 1 && Select != 2) {
      if (Facts.InertReason.empty()) {
        Facts.InertReason = "linked_option_selector";
      }
      Notes.push_back(Format("LinkedOptionSelect is %u, neither 1 (on) nor 2 (off): the linked option is left "
                             "alone and LinkedOptionEnable stays %u.",
                             Select, Enable));
    } else {
      // The selector uses 1 and 2, the enable byte 1 and 0, so it has to be translated before the
      // comparison. With selector 2 and enable 1, the enable byte becomes 0, while AmdLinkedOption
      // takes the selector's own 2.
      UINT8 Wanted = Select == 1 ? 1 : 0;
      if (Enable == Wanted) {
        Notes.push_back(Format("The linked option agrees: LinkedOptionSelect %u (%s), LinkedOptionEnable %u.", Select,
                               Select == 1 ? "on" : "off", Enable));
      } else {
        Notes.push_back(Format("LinkedOptionEnable is %u but LinkedOptionSelect %u (%s) wants %u: LinkedOptionEnable "
                               "becomes %u, AmdLinkedOption %u and AmdLinkedOptionValid 1; both records are written "
                               "and the option copy restarts the platform.",
                               Enable, Select, Select == 1 ? "on" : "off", Wanted, Wanted, Select));
      }
    }
    UINT8 PstateEnable = Setup[SetupField::CustomPstateEnable.Offset];
    UINT8 Fid = Setup[SetupField::CustomPstateFid.Offset];
    UINT8 Did = Setup[SetupField::CustomPstateDid.Offset];
    UINT8 Vid = Setup[SetupField::CustomPstateVid.Offset];
    UINT8 Ctrl1 = Setup[SetupField::CustomPstateCtrl1.Offset];
    UINT8 Ctrl2 = Setup[SetupField::CustomPstateCtrl2.Offset];
    const AmdPstateBlock *Blocks[2] = {&Layout.AmdPstateBlock1, &Layout.AmdPstateBlock2};
    // Each block has a control byte of its own, while FID, DID and VID are the same for both. The
    // two results stay separate because the control bytes are kept in line even when the codes are
    // not pushed.
    bool CtrlAgrees = Amd[Blocks[0]->Ctrl.Offset] == Ctrl1 && Amd[Blocks[1]->Ctrl.Offset] == Ctrl2;
    bool CodesAgree = true;
    for (const AmdPstateBlock *Block : Blocks) {
      CodesAgree = CodesAgree && Amd[Block->Fid.Offset] == Fid && Amd[Block->Did.Offset] == Did &&
                   Amd[Block->Vid.Offset] == Vid;
    }
    // Added only to the notes that announce a change, since it explains when the new values take
    // hold.
    std::string Effect =
        " \"AmdSetup\" is written without a restart of its own; the processor's firmware reads it early in a "
        "start, so the new values apply from the start after the one that writes them";
    Effect += Result.First.Restart ? " (the restart predicted below brings that start at once)." : ".";
    // A DID of 0 has to be kept out, because the frequency below divides by it.
    if (PstateEnable == 1 && Did != 0) {
      // Whole MHz, rounded down: FID 144 with DID 8 gives 144 * 200 / 8 = 3600.
      int Frequency = (int)Fid * 200 / (int)Did;
      // A higher VID means a lower voltage: 32 gives (248 - 32) * 6250 = 1350000 uV. The signed
      // type is needed because a VID above 248 goes below zero, 255 giving -43750.
      int Voltage = (248 - (int)Vid) * 6250;
      if (CtrlAgrees && CodesAgree) {
        Notes.push_back(Format("The custom P-state is already in both P-state blocks: FID %u, DID %u, VID %u "
                               "(%d MHz, %d uV), control bytes %s and %s.",
                               Fid, Did, Vid, Frequency, Voltage, Hex8(Ctrl1).c_str(), Hex8(Ctrl2).c_str()));
      } else {
        Notes.push_back(Format("The custom P-state differs from \"AmdSetup\": FID %u, DID %u, VID %u (%d MHz, %d uV) "
                               "and control bytes %s, %s go into both P-state blocks.",
                               Fid, Did, Vid, Frequency, Voltage, Hex8(Ctrl1).c_str(), Hex8(Ctrl2).c_str()) +
                        Effect);
      }
    } else {
      // Names which of the two conditions failed. The codes may differ from "AmdSetup" here
      // without being mentioned, since they are not written in this case.
      std::string Why = PstateEnable == 1 ? "CustomPstateEnable is 1 but CustomPstateDid is 0, which is no divisor"
                                          : Format("CustomPstateEnable is %u, not 1", PstateEnable);
      Notes.push_back(Why + ": the P-state codes are not pushed, only the two control bytes are kept in line; " +
                      (CtrlAgrees ? std::string("they agree.")
                                  : Format("they differ and become %s and %s.", Hex8(Ctrl1).c_str(),
                                           Hex8(Ctrl2).c_str()) +
                                        Effect));
    }

    // The graphics pass can be missing for two reasons: this processor's driver has none, or the
    // option copy restarts first. In both cases ExternalDisplay stays unset, which the renderers
    // show as null or leave out, not as "not found".
    if (Facts.Alternate) {
      Notes.push_back("SetupSyncAltDxe has no graphics detection: iGPUControl, EXTVGA and AmdIgpuControl are left "
                      "as they are on this processor.");
    } else if (!HasPass(Result.First, "DetectExternalDisplay")) {
      Notes.push_back("The option copy restarts the platform before the first PCI I/O installation, so the "
                      "graphics pass runs only at the start after it.");
    } else {
      // The probe's outcome is read back from the predicted record, where EXTVGA is 1 after a
      // find.
      bool Found = After.at("Setup").Data[SetupField::EXTVGA.Offset] == 1;
      Facts.ExternalDisplay = Found;
      // The bridge at 0:1.2 is asked for its secondary bus only on the second path. A find without
      // that read must therefore have come from behind 0:1.1.
      bool SecondPath = ReadHappened(Result.First, 0, 1, 2, PCI_SECONDARY_BUS);
      std::string Where;
      if (Found && !SecondPath) {
        Where = "behind 0:1.1";
      } else if (Found) {
        Where = "behind the bridge chain from 0:1.2";
      }
      for (const PciReadRecord &Read : Result.First.PciReads) {
        // Register 0x0B of the PCI configuration header is the base class, and 0x03 there means a
        // display controller. This adds the exact location to the path.
        if (Read.Register == 0x0B && (Read.Value == 0x03)) {
          Where += Format(" (display controller at %s)", Location(Read.Bus, Read.Device, Read.Function).c_str());
        }
      }
      std::string Absent;
      for (const PciFunctionFile &File : Result.PciFiles) {
        if (!File.Present) {
          Absent += (Absent.empty() ? "" : ", ") + Location(File.Bus, File.Device, File.Function);
        }
      }
      // Without the directory every function would count as absent, so one note about the cause
      // takes the place of the list.
      if (!Result.HasPciDevices) {
        Notes.push_back(std::string("There is no ") + PCI_DEVICES_DIR +
                        ": every PCI function reads as absent (0xFF), as on a board with nothing fitted.");
      } else if (!Absent.empty()) {
        Notes.push_back("PCI functions on the probe path that are not present and read as 0xFF, as hardware "
                        "answers: " +
                        Absent + " (bus:device.function in hexadecimal).");
      }
      UINT8 Policy = Setup[SetupField::ExtVgaIgpuPolicy.Offset];
      UINT8 Igpu = Setup[SetupField::iGPUControl.Offset];
      UINT8 NewIgpu = After.at("Setup").Data[SetupField::iGPUControl.Offset];
      // Layout A can be named directly, because alternate signatures have already been handled
      // above.
      UINT8 NewAmdIgpu = After.at("AmdSetup").Data[AmdSetupLayoutA.AmdIgpuControl.Offset];
      // Both conditions are needed to switch off: a find, and a policy of exactly 0. The other
      // combinations share the branch below and differ only in how their note begins.
      if (Found && Policy == 0) {
        Notes.push_back("An external display controller was found " + Where +
                        " and ExtVgaIgpuPolicy is 0: the integrated graphics are switched off (iGPUControl 0, "
                        "AmdIgpuControl 0).");
      } else {
        std::string Lead = Found ? "An external display controller was found " + Where +
                                       Format(", but ExtVgaIgpuPolicy is %u (not 0), so it does not switch the "
                                              "integrated graphics off",
                                              Policy)
                                 : std::string("No external display controller was found behind 0:1.1 or behind "
                                               "the bridge chain from 0:1.2");
        // The value before the start decides the wording. A stored 0 counts as an earlier
        // switch-off and is undone, 0xFF is the state left by such an undo, and anything else is
        // kept as a setting of its own.
        if (Igpu == 0) {
          Notes.push_back(Lead + ": the earlier switch-off is undone (iGPUControl 0 -> 0xFF, AmdIgpuControl 0x0F).");
        } else if (Igpu == 0xFF) {
          Notes.push_back(Lead + ": the integrated graphics stay on as before (iGPUControl 0xFF, AmdIgpuControl "
                                 "0x0F).");
        } else {
          Notes.push_back(Lead + Format(": iGPUControl %u is a setting of its own and stays; AmdIgpuControl "
                                        "follows it as 1.",
                                        Igpu));
        }
      }
      // Unlike the notes before it, which are worded from the rules, this one reports the bytes
      // the simulation actually left in the two records.
      Notes.push_back(Format("Integrated graphics after the next start: %s (iGPUControl %s, AmdIgpuControl %s).",
                             NewIgpu == 0 ? "switched off" : "not switched off", Hex8(NewIgpu).c_str(),
                             Hex8(NewAmdIgpu).c_str()));
    }
  }

  if (Result.First.Restart) {
    // The pass that ended in a restart tells which handler asked for it. Its name alone selects
    // the text, so a renamed handler would fall into the graphics wording.
    for (const Pass &Entry : Result.First.Passes) {
      if (Entry.End != "restart") {
        continue;
      }
      Facts.RestartReason = Entry.Handler == "SyncSetupOptions"
                                ? "SyncSetupOptions restarts the platform: the linked option disagreed"
                                : "DetectExternalDisplay restarts the platform: the integrated graphics choice "
                                  "changed and only takes effect after a restart";
    }
  }
  // Tested apart from the branches above, so the note can also follow an explanation of why the
  // drivers could not act.
  if (Result.First.Quiet()) {
    Notes.push_back("Nothing to do: the next start writes nothing, prints nothing and does not restart.");
  }

  const StartResult *Second = Result.Second();
  // NextStartReason stays empty when there is no second start or when it is quiet, and RenderJson
  // turns that into null.
  if (Second != nullptr && !Second->Quiet()) {
    std::string Reason = "the start after the next one writes " +
                         (Second->Writes.empty() ? std::string("nothing") : DescribeWrites(*Second)) +
                         (Second->Restart ? " and restarts again" : "");
    // The usual cause of a second round of writes: the option copy restarted before the graphics
    // pass, which then gets its first chance in the second start. All four conditions are needed
    // before the text may claim this.
    if (Result.First.Restart && !HasPass(Result.First, "DetectExternalDisplay") && !Facts.Alternate &&
        HasPass(*Second, "DetectExternalDisplay")) {
      Reason += ", because the first restart came from the option copy before the graphics pass could run";
    }
    // No value means that no simulated start was quiet, so the text gives the limit instead of a
    // count.
    std::optional<int> Until = Result.StartsUntilQuiet();
    Reason += Until ? Format("; the records agree after %d more start(s)", *Until)
                    : Format("; no start within %d simulated ones is quiet", MAX_SIMULATED_STARTS);
    Facts.NextStartReason = Reason;
  }
  return Facts;
}

std::string RenderText(const Prediction &Result, const Analysis &Facts) {
  std::string Out;
  Out += Format("Processor   CPUID 0x80000001 EAX 0x%08X, masked 0x%08X (family %Xh, model %Xh)\n",
                Result.In.Signature, Facts.Masked, Facts.Family, Facts.Model);
  Out += "Driver      " + (Facts.Driver.empty() ? std::string("none") : Facts.Driver) + ": " + Facts.GateText + "\n";
  for (const RecordState *State : {&Facts.Setup, &Facts.AmdSetup}) {
    // Comparing the address marks the first round, which carries the heading; the second line is
    // only indented to match.
    Out += State == &Facts.Setup ? "Records     " : "            ";
    if (!State->Present) {
      Out += "\"" + State->Name + "\" missing\n";
    } else {
      Out += Format("\"%s\" %zu bytes, attributes 0x%X: %s\n", State->Name.c_str(), State->Size, State->Attributes,
                    State->Usable ? "read whole" : "not usable");
    }
  }
  if (!Facts.Fields.empty()) {
    Out += "\nFields the drivers decide on             offset   stored        next start\n";
    for (const FieldState &Field : Facts.Fields) {
      // One-byte fields are shown as hexadecimal codes. Wider ones are quantities in MHz or uV and
      // stay decimal, which also keeps the sign of a voltage. A dash marks a field the record does
      // not reach.
      auto Show = [&Field](const std::optional<INT64> &Value) {
        if (!Value) {
          return std::string("-");
        }
        return Field.Width == 1 ? Format("0x%02llX", (unsigned long long)*Value) : std::to_string(*Value);
      };
      std::string Name = Field.Record + "." + Field.Name;
      // The widths here match the heading above, so both have to be changed together.
      Out += Format("  %-38s %4zu   %-12s  %s\n", Name.c_str(), Field.Offset, Show(Field.Stored).c_str(),
                    Field.Changes() ? (Show(Field.Predicted) + "  (changes)").c_str() : "unchanged");
    }
  }
  Out += "\nWhat the next start does\n";
  for (const std::string &Note : Facts.Notes) {
    Out += "  - " + Note + "\n";
  }
  Out += "\nVariable writes, in order\n";
  if (Result.First.Writes.empty()) {
    Out += "  none\n";
  }
  for (size_t Index = 0; Index < Result.First.Writes.size(); Index++) {
    const VariableWrite &Write = Result.First.Writes[Index];
    // A write without changes is still listed, because the driver stores the record even when its
    // bytes stay the same.
    Out += Format("  %zu. \"%s\" by %s, %zu bytes, attributes 0x%X%s\n", Index + 1, Write.Record.c_str(),
                  Write.Handler.c_str(), Write.Size, Write.Attributes,
                  Write.Changes.empty() ? ": the same bytes again" : ":");
    for (const ByteChange &Byte : Write.Changes) {
      Out += Format("       offset %3zu (0x%03zX): 0x%02X -> 0x%02X\n", Byte.Offset, Byte.Offset, Byte.Old, Byte.New);
    }
  }
  Out += "\nDiagnostic lines over SMBus (device 0x06, one send-byte per character)\n";
  if (Result.First.Lines.empty()) {
    Out += "  none\n";
  }
  // As sent: the carriage return goes out before every line feed.
  for (const std::string &Line : Result.First.Lines) {
    // The doubled backslashes print the two escapes as visible text instead of ending the line.
    Out += "  \"" + Line + "\\r\\n\"\n";
  }
  Out += "\nRestart     " +
         (Result.First.Restart ? "yes: " + Facts.RestartReason + " (port 0xCF9)" : std::string("no")) + "\n";
  const StartResult *Second = Result.Second();
  if (Second != nullptr) {
    Out += "Next start  " +
           (Second->Quiet() ? std::string("quiet: a start over the predicted records writes nothing, prints nothing "
                                          "and does not restart")
                            : "not quiet: " + Facts.NextStartReason) +
           "\n";
  }
  return Out;
}

// Builds the JSON by hand, so each list places its own commas. Empty strings and absent values
// become null, and text passes through JsonString before it is added.
std::string RenderJson(const Prediction &Result, const Analysis &Facts) {
  std::string Out = "{\n";
  Out += "  \"schema\": 1,\n";
  Out += Format("  \"signature\": {\"eax\": %u, \"masked\": %u, \"alternate\": %s, \"family\": %u, \"model\": %u},\n",
                Result.In.Signature, Facts.Masked, JsonBool(Facts.Alternate).c_str(), Facts.Family, Facts.Model);
  Out += "  \"driver\": " + (Facts.Driver.empty() ? std::string("null") : JsonString(Facts.Driver)) + ",\n";
  Out += "  \"gate\": " + JsonString(Facts.GateText) + ",\n";
  Out += Format("  \"layout\": \"%c\",\n", Facts.Layout);
  Out += "  \"records\": {\n";
  for (const RecordState *State : {&Facts.Setup, &Facts.AmdSetup}) {
    // The size and attributes of a missing record are null, which keeps it apart from an empty
    // record of size 0.
    Out += "    " + JsonString(State->Name) + ": {\"present\": " + JsonBool(State->Present) +
           ", \"size\": " + (State->Present ? std::to_string(State->Size) : "null") +
           ", \"expected_size\": " + std::to_string(State->ExpectedSize) +
           ", \"attributes\": " + (State->Present ? std::to_string(State->Attributes) : "null") +
           ", \"usable\": " + JsonBool(State->Usable) +
           ", \"reason\": " + (State->Reason.empty() ? std::string("null") : JsonString(State->Reason)) + "}" +
           (State == &Facts.Setup ? "," : "") + "\n";
  }
  Out += "  },\n";
  Out += "  \"fields\": [";
  for (size_t Index = 0; Index < Facts.Fields.size(); Index++) {
    const FieldState &Field = Facts.Fields[Index];
    // The separator goes before each entry, so the last one needs no special case. The line after
    // the loop closes an empty list as [] on one line.
    Out += std::string(Index == 0 ? "\n" : ",\n") + "    {\"record\": " + JsonString(Field.Record) +
           ", \"name\": " + JsonString(Field.Name) + Format(", \"offset\": %zu, \"width\": %d", Field.Offset, Field.Width) +
           ", \"stored\": " + JsonOptional(Field.Stored) + ", \"predicted\": " + JsonOptional(Field.Predicted) +
           ", \"changes\": " + JsonBool(Field.Changes()) + "}";
  }
  Out += Facts.Fields.empty() ? "],\n" : "\n  ],\n";
  Out += "  \"passes\": [";
  for (size_t Index = 0; Index < Result.First.Passes.size(); Index++) {
    const Pass &Entry = Result.First.Passes[Index];
    Out += (Index == 0 ? "" : ", ") + ("{\"driver\": " + JsonString(Entry.Driver) + ", \"handler\": " +
                                        JsonString(Entry.Handler) + ", \"end\": " + JsonString(Entry.End) + "}");
  }
  Out += "],\n";
  Out += "  \"writes\": " + JsonWrites(Result.First.Writes, "  ") + ",\n";
  Out += "  \"lines\": " + JsonLines(Result.First.Lines) + ",\n";
  Out += "  \"restart\": " + JsonBool(Result.First.Restart) + ",\n";
  Out += "  \"restart_reason\": " +
         (Facts.RestartReason.empty() ? std::string("null") : JsonString(Facts.RestartReason)) + ",\n";
  Out += "  \"external_display_found\": " +
         (Facts.ExternalDisplay ? JsonBool(*Facts.ExternalDisplay) : std::string("null")) + ",\n";
  Out += "  \"pci_reads\": [";
  for (size_t Index = 0; Index < Result.First.PciReads.size(); Index++) {
    const PciReadRecord &Read = Result.First.PciReads[Index];
    // The location goes in without JsonString because Location produces only hexadecimal digits, a
    // colon and a dot.
    Out += Format("%s{\"location\": \"%s\", \"register\": %u, \"value\": %u, \"present\": %s}", Index == 0 ? "" : ", ",
                  Location(Read.Bus, Read.Device, Read.Function).c_str(), Read.Register, Read.Value,
                  JsonBool(Read.Present).c_str());
  }
  Out += "],\n";
  Out += "  \"notes\": [";
  for (size_t Index = 0; Index < Facts.Notes.size(); Index++) {
    Out += std::string(Index == 0 ? "\n    " : ",\n    ") + JsonString(Facts.Notes[Index]);
  }
  Out += Facts.Notes.empty() ? "],\n" : "\n  ],\n";
  const StartResult *Second = Result.Second();
  // The key is left out when there is no second start. The next_start_quiet value below is then
  // false, so a reader has to look for next_start to tell the two cases apart.
  if (Second != nullptr) {
    Out += "  \"next_start\": {\"writes\": " + JsonWrites(Second->Writes, "  ") +
           ", \"lines\": " + JsonLines(Second->Lines) + ", \"restart\": " + JsonBool(Second->Restart) + "},\n";
  }
  Out += "  \"next_start_quiet\": " + JsonBool(Second != nullptr && Second->Quiet()) + ",\n";
  Out += "  \"next_start_reason\": " +
         (Facts.NextStartReason.empty() ? std::string("null") : JsonString(Facts.NextStartReason)) + ",\n";
  std::optional<int> Until = Result.StartsUntilQuiet();
  Out += "  \"starts_until_quiet\": " + (Until ? std::to_string(*Until) : std::string("null")) + "\n";
  return Out + "}\n";
}

std::string RenderPrometheus(const Prediction &Result, const Analysis &Facts) {
  std::string Out;
  // Samples are appended after Format returns, so its buffer limits only the two heading lines.
  auto Metric = [&Out](const char *Name, const char *Help, const std::string &Samples) {
    Out += Format("# HELP %s %s\n# TYPE %s gauge\n", Name, Help, Name) + Samples;
  };
  const StartResult *Second = Result.Second();
  Metric("setupsync_restart_pending", "1 when the next start restarts the platform.",
         Format("setupsync_restart_pending %d\n", Result.First.Restart ? 1 : 0));
  Metric("setupsync_writes_pending", "Variable writes the next start makes.",
         Format("setupsync_writes_pending %zu\n", Result.First.Writes.size()));
  // Records the drivers cannot read agree with nothing: a quiet start over
  // them says nothing about agreement.
  if (Facts.Setup.Usable && Facts.AmdSetup.Usable) {
    Metric("setupsync_records_agree", "1 when the next start finds nothing to change.",
           Format("setupsync_records_agree %d\n", Result.First.Quiet() ? 1 : 0));
  }
  // The series exists in either case: an empty label with value 0 when nothing stands in the way,
  // or for example reason="setup_missing" with value 1.
  Metric("setupsync_drivers_inert", "1 when the drivers can do nothing here; the reason is the label.",
         "setupsync_drivers_inert{reason=\"" + Facts.InertReason + "\"} " + (Facts.InertReason.empty() ? "0" : "1") +
             "\n");
  Metric("setupsync_next_start_quiet", "1 when the start after the next one changes nothing.",
         Format("setupsync_next_start_quiet %d\n", Second != nullptr && Second->Quiet() ? 1 : 0));
  // Left out when the graphics pass did not run, since a 0 would claim that the probe had looked
  // and found nothing.
  if (Facts.ExternalDisplay) {
    Metric("setupsync_external_display_found", "1 when the graphics probe finds an external display controller.",
           Format("setupsync_external_display_found %d\n", *Facts.ExternalDisplay ? 1 : 0));
  }
  Metric("setupsync_record_usable", "1 when the drivers can read the record whole.",
         Format("setupsync_record_usable{record=\"Setup\"} %d\nsetupsync_record_usable{record=\"AmdSetup\"} %d\n",
                Facts.Setup.Usable ? 1 : 0, Facts.AmdSetup.Usable ? 1 : 0));
  // The value is a constant 1; the information is in the labels, where "none" stands for a start
  // in which no driver registered.
  Metric("setupsync_driver_info", "The driver that serves this processor.",
         "setupsync_driver_info{driver=\"" + (Facts.Driver.empty() ? std::string("none") : Facts.Driver) +
             Format("\",signature=\"0x%08X\"} 1\n", Result.In.Signature));
  return Out;
}

// Takes no Prediction, so these metrics can be written even for a run that failed to make one. Any
// exit status other than 0 counts as no success, and the exact status has a metric of its own.
std::string RenderPrometheusRun(int ExitStatus, long long UnixTime) {
  std::string Out;
  auto Metric = [&Out](const char *Name, const char *Help, const std::string &Samples) {
    Out += Format("# HELP %s %s\n# TYPE %s gauge\n", Name, Help, Name) + Samples;
  };
  Metric("setupsync_inspect_success", "1 when setupsync-inspect made a prediction.",
         Format("setupsync_inspect_success %d\n", ExitStatus == 0 ? 1 : 0));
  Metric("setupsync_inspect_exit_status", "setupsync-inspect's exit status.",
         Format("setupsync_inspect_exit_status %d\n", ExitStatus));
  Metric("setupsync_inspect_last_run_timestamp_seconds", "When setupsync-inspect ran, in seconds since the epoch.",
         Format("setupsync_inspect_last_run_timestamp_seconds %lld\n", UnixTime));
  // The version is joined to its neighbours by the compiler, so SETUPSYNC_VERSION has to be
  // defined as a string literal.
  Metric("setupsync_build_info", "The version of setupsync-inspect.",
         "setupsync_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n");
  return Out;
}

}  // namespace inspect
