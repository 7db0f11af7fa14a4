// One deliverable's real entry and notifications on the simulated board,
// with everything the board offers chosen by one input: the processor
// signature, both records (contents, stored size, attributes), the status of
// every variable call and of the entry's services, the PCI bytes the probe
// can reach, the SMBus status stream, and the order of protocol
// installations and TPL changes. Every pass is checked against the records'
// rules and against a model of what it must write; a pass that restarted is
// started again over the stored records and must then change nothing.
//
// Input layout (read front to back, zero once used up):
//   signature: mode u8, value u32
//   "Setup", then "AmdSetup": size mode u8, size delta u16, attributes u32
//     (xor 0x7, reduced to what a store can hold), pattern seed u8, one byte
//     per interpreted field
//   statuses: GetVariable Setup, GetVariable AmdSetup, SetVariable Setup,
//     SetVariable AmdSetup: count u8 (mod 8), codes u8 each;
//     AllocatePool, CreateEvent, RegisterProtocolNotify, CloseEvent:
//     count u8 (mod 4), codes u8 each
//   PCI: count u8 (mod 16), then bus u8, slot u8, value u8 each
//   SMBus: script length u8 (mod 32), status bytes, default status u8 (xor
//     0x02), and when it has none of bits 1-4, a marker u8 that must be 0x5A
//     for it to stay so
//   operations: count u8 (mod 24; 0 = Metronome then PCI I/O), op u8 each
#include <string>
#include <vector>

#include "debug/smbus_registers.h"
#include "frame/driver_entry.h"
#include "frame/pci_config.h"
#include "frame/reset_control.h"
#include "fuzz/fuzz_input.h"
#include "records/records.h"
#include "sim/driver_image.h"
#include "sim/platform_sim.h"

#if defined(DELIVERABLE_SetupSyncDxe)
// The deliverable's macro picks the record layout, the sense of the gate and whether a graphics
// pass may change fields. The checks below read these three constants instead of testing the macro
// again.
static constexpr const AmdSetupLayout &Layout = AmdSetupLayoutA;
static constexpr bool ServesAlt = false;
static constexpr bool HasGraphics = true;
#elif defined(DELIVERABLE_SetupSyncAltDxe)
static constexpr const AmdSetupLayout &Layout = AmdSetupLayoutB;
static constexpr bool ServesAlt = true;
static constexpr bool HasGraphics = false;
#else
#error "built for one deliverable"
#endif

namespace {

using Bytes = std::vector<UINT8>;
using sim::VariableEvent;
using Kind = sim::VariableEvent::Kind;

// The model's own copy of the gate, so a wrong constant in the drivers shows.
constexpr UINT32 MODEL_SIGNATURE_MASK = 0x0FFF0F00;
constexpr UINT32 ALT_15H_60H = 0x00660F00;
constexpr UINT32 ALT_17H_00H = 0x00800F00;
// Value 0x7. The input's attributes are XORed with it, so an input that has run out yields these
// usual attributes.
constexpr UINT32 USUAL_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINTN SMBUS_POLL_LIMIT = 4096;
// Delay steps the model expects for each status read; CheckSmbus counts two port writes for each
// step.
constexpr UINTN DELAYS_PER_POLL = 301;
constexpr UINTN DELAYS_AFTER_BYTE = 4;
constexpr UINT8 STALL_MARKER = 0x5A;

bool IsAlt(UINT32 Signature) {
  UINT32 Masked = Signature & MODEL_SIGNATURE_MASK;
  return Masked == ALT_15H_60H || Masked == ALT_17H_00H;
}

// Uses the low four bits only. Codes 0 to 3 are success, so exhausted input injects no failure; 4
// to 8 are not errors either, and 9 to 15 are. The two boundary values are included:
// 0x7FFFFFFFFFFFFFFF, the largest status that is no error, and the error bit alone.
EFI_STATUS StatusFromCode(UINT8 Code) {
  static const EFI_STATUS Table[16] = {
      EFI_SUCCESS,
      EFI_SUCCESS,
      EFI_SUCCESS,
      EFI_SUCCESS,
      EFI_WARN_WRITE_FAILURE,
      EFI_WARN_STALE_DATA,
      EFI_WARN_UNKNOWN_GLYPH,
      EFI_WARN_BUFFER_TOO_SMALL,
      0x7FFFFFFFFFFFFFFFULL,
      EFI_DEVICE_ERROR,
      EFI_NOT_FOUND,
      EFI_BUFFER_TOO_SMALL,
      EFI_WRITE_PROTECTED,
      EFI_OUT_OF_RESOURCES,
      EFI_SECURITY_VIOLATION,
      EFI_ERROR_BIT,
  };
  return Table[Code & 15];
}

std::vector<UINTN> SetupFieldOffsets() {
  using namespace SetupField;
  // The order decides which input byte lands in which field, so rearranging the list changes what
  // a saved input means.
  return {LinkedOptionEnable.Offset, iGPUControl.Offset,      LinkedOptionSelect.Offset,
          ExtVgaIgpuPolicy.Offset,   EXTVGA.Offset,           CustomPstateEnable.Offset,
          CustomPstateFid.Offset,    CustomPstateDid.Offset,  CustomPstateVid.Offset,
          CustomPstateCtrl1.Offset,  CustomPstateCtrl2.Offset};
}

std::vector<UINTN> AmdSetupFieldOffsets() {
  std::vector<UINTN> Offsets;
  // Takes every byte from the first block's Ctrl to the second block's Vid, including derived
  // values and anything between the blocks, and so relies on block 1 lying in front of block 2.
  for (UINTN Offset = Layout.AmdPstateBlock1.Ctrl.Offset; Offset <= Layout.AmdPstateBlock2.Vid.Offset; Offset++) {
    Offsets.push_back(Offset);
  }
  // DecodeRecord writes to each offset listed here, so a field the layout lacks must stay out of
  // the list.
  if (Layout.AmdIgpuControl.Offset != FIELD_ABSENT) {
    Offsets.push_back(Layout.AmdIgpuControl.Offset);
  }
  Offsets.push_back(Layout.AmdLinkedOptionValid.Offset);
  Offsets.push_back(Layout.AmdLinkedOption.Offset);
  return Offsets;
}

// Attributes a store can hold, from any input: non-volatile, boot service
// and runtime access and time-based authenticated write access as the input
// sets them, boot service access added where runtime access or nothing asks
// for it.
UINT32 StorableFrom(UINT32 Raw) {
  // Raw 0x4 asks for runtime access alone and becomes 0x6; raw 0x1 asks for no access and becomes
  // 0x3; 0x7 stays as it is.
  UINT32 Attributes = Raw & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  bool NoAccess = (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0;
  bool RuntimeOnly =
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS;
  if (NoAccess || RuntimeOnly) {
    Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  return Attributes;
}

// When Present is false the caller stores nothing, although Data and Attributes are filled all the
// same.
struct StagedRecord {
  bool Present = false;
  UINT32 Attributes = 0;
  Bytes Data;
};

// Opaque bytes from a pattern, so a byte moved or lost shows; the fields the
// drivers interpret straight from the input.
StagedRecord DecodeRecord(fuzz::Input &In, UINTN FixedSize, const std::vector<UINTN> &Fields) {
  UINT8 Mode = In.U8() % 8;
  UINT16 Delta = In.U16();
  UINT32 Attributes = StorableFrom(In.U32() ^ USUAL_ATTRIBUTES);
  UINT8 Seed = In.U8();
  // The 64 spare bytes cover the longest record staged below, FixedSize + 1 + 63, so a later
  // resize only ever cuts and no byte lacks its pattern.
  Bytes Data(FixedSize + 64);
  for (UINTN Index = 0; Index < Data.size(); Index++) {
    // 37 is odd, so the 256 bytes of one block all differ; the shifted index moves the pattern on
    // by one for the next block. With seed 0, byte 1 is 37 and byte 257 is 38.
    Data[Index] = (UINT8)(Seed + Index * 37 + (Index >> 8));
  }
  // Runs before the size is applied, so the same number of input bytes is used up whether the
  // record ends up whole, short or absent.
  for (UINTN Offset : Fields) {
    Data[Offset] = In.U8();
  }
  StagedRecord Record;
  Record.Attributes = Attributes;
  Record.Present = Mode != 7;
  // Modes 0 to 4 keep the exact size, mode 5 cuts it to between 0 and FixedSize - 1, and the rest
  // make it 1 to 64 bytes too long. Zero input therefore gives a present record of the right size.
  if (Mode <= 4) {
    Data.resize(FixedSize);
  } else if (Mode == 5) {
    Data.resize(Delta % FixedSize);
  } else {
    Data.resize(FixedSize + 1 + Delta % 64);
  }
  Record.Data = std::move(Data);
  return Record;
}

// The probe's answer from the configuration bytes the board holds, as the
// two bridge paths define it.
UINT8 PciByte(const sim::Platform &Board, UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  // The same limit as in PciConfigRead8: bus 64 and above answer 0xFF even if the input placed
  // bytes there.
  if (Bus >= PCI_CONFIG_WINDOW_BUSES) {
    return PCI_ABSENT;
  }
  // The key packs bus, device and function, so 0:1.1 is found under (1 << 3) | 1 = 9. A function
  // nobody set up has no entry and reads as absent.
  auto Found = Board.PciFunctions.find(((UINT32)Bus << 8) | ((UINT32)Device << 3) | Function);
  return Found == Board.PciFunctions.end() ? PCI_ABSENT : Found->second[Register];
}

// Judges function 0.0 of the bus, looking through at most one bridge: when 0.0 is a bridge, the
// class is taken from the bus behind 3.1 instead. An absent function reads 0xFF, which is neither
// bridge nor display, and gives 0.
UINT8 ModelProbe(const sim::Platform &Board, UINT8 Bus) {
  UINT8 Class = PciByte(Board, Bus, 0, 0, PCI_BASE_CLASS);
  if (Class == PCI_CLASS_BRIDGE) {
    UINT8 Secondary = PciByte(Board, Bus, 3, 1, PCI_SECONDARY_BUS);
    Class = PciByte(Board, Secondary, 0, 0, PCI_BASE_CLASS);
    if (Class == PCI_CLASS_BRIDGE) {
      return 0;
    }
  }
  return Class == PCI_CLASS_DISPLAY ? 1 : 0;
}

UINT8 ModelFind(const sim::Platform &Board) {
  UINT8 First = PciByte(Board, 0, 1, 1, PCI_SECONDARY_BUS);
  // A secondary bus of 0 is skipped, since probing it would look at the root bus itself. A first
  // path without a display controller falls through to the second.
  if (First != 0 && ModelProbe(Board, First) == 1) {
    return 1;
  }
  // Each read supplies the bus for the next one. If 0:1.2 is absent the bus becomes 0xFF, the
  // following reads answer 0xFF as well, and the probe ends with 0.
  UINT8 Bus = PciByte(Board, 0, 1, 2, PCI_SECONDARY_BUS);
  Bus = PciByte(Board, Bus, 0, 2, PCI_SECONDARY_BUS);
  Bus = PciByte(Board, Bus, 4, 0, PCI_SECONDARY_BUS);
  return ModelProbe(Board, Bus);
}

// Assembled from single bytes, so the field needs no alignment and the host's byte order has no
// influence.
UINT32 Le32(const Bytes &Data, UINTN Offset) {
  return (UINT32)Data[Offset] | ((UINT32)Data[Offset + 1] << 8) | ((UINT32)Data[Offset + 2] << 16) |
         ((UINT32)Data[Offset + 3] << 24);
}

void SetLe32(Bytes &Data, UINTN Offset, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) {
    Data[Offset + Index] = (UINT8)(Value >> (8 * Index));
  }
}

bool SelectorValid(UINT8 Select) { return Select == 1 || Select == 2; }
// Meaningful only after SelectorValid has passed: 1 gives 1 and 2 gives 0, but an invalid selector
// would give 0 as well.
UINT8 EnableFor(UINT8 Select) { return Select == 1 ? 1 : 0; }

// PushBlock divides by the DID, so it must run only when this is true. The Ctrl bytes do not
// depend on it.
bool CodesPushed(const Bytes &Setup) {
  return Setup[SetupField::CustomPstateEnable.Offset] == 1 && Setup[SetupField::CustomPstateDid.Offset] != 0;
}

// Leaves Ctrl to the caller. FID 136 with DID 8 gives 136 * 200 / 8 = 3400 MHz, and VID 32 gives
// (248 - 32) * 6250 = 1350000 microvolts. The arithmetic is signed, so a VID above 248 turns
// negative and is stored wrapped to 32 bits.
void PushBlock(const Bytes &Setup, Bytes &AmdSetup, const AmdPstateBlock &Block) {
  UINT8 Fid = Setup[SetupField::CustomPstateFid.Offset];
  UINT8 Did = Setup[SetupField::CustomPstateDid.Offset];
  UINT8 Vid = Setup[SetupField::CustomPstateVid.Offset];
  AmdSetup[Block.Fid.Offset] = Fid;
  AmdSetup[Block.Did.Offset] = Did;
  AmdSetup[Block.Vid.Offset] = Vid;
  SetLe32(AmdSetup, Block.FrequencyMhz.Offset, (UINT32)((INT32)Fid * 200 / (INT32)Did));
  SetLe32(AmdSetup, Block.VoltageUv.Offset, (UINT32)((248 - (INT32)Vid) * 6250));
}

// Independent of the pass: which bytes a write may change, and to what.
void CheckSetupWrite(const Bytes &Read, const Bytes &Written) {
  UINT8 Select = Read[SetupField::LinkedOptionSelect.Offset];
  // Indexes both records by the size of the read one, so CheckPass compares the sizes before it
  // calls this.
  for (UINTN Offset = 0; Offset < Read.size(); Offset++) {
    if (Read[Offset] == Written[Offset]) {
      continue;
    }
    UINT8 Value = Written[Offset];
    if (Offset == SetupField::LinkedOptionEnable.Offset) {
      FUZZ_CHECK(SelectorValid(Select), "LinkedOptionEnable changed for a selector other than 1 or 2");
      FUZZ_CHECK(Value == EnableFor(Select), "LinkedOptionEnable does not follow its selector");
    } else if (HasGraphics && Offset == SetupField::iGPUControl.Offset) {
      // Without HasGraphics this branch and the next are off, and a change to either field fails
      // as a stray byte below.
      FUZZ_CHECK(Value == 0 || Value == 0xFF, "iGPUControl changed to a value other than 0 or 0xFF");
    } else if (HasGraphics && Offset == SetupField::EXTVGA.Offset) {
      FUZZ_CHECK(Value == 0 || Value == 1, "EXTVGA changed to a value other than 0 or 1");
    } else {
      std::fprintf(stderr, "Setup byte %zu changed from 0x%02X to 0x%02X\n", (size_t)Offset, Read[Offset], Value);
      FUZZ_CHECK(false, "a Setup byte outside the written fields changed");
    }
  }
}

void CheckAmdSetupWrite(const Bytes &Setup, const Bytes &Read, const Bytes &Written) {
  const AmdPstateBlock Blocks[2] = {Layout.AmdPstateBlock1, Layout.AmdPstateBlock2};
  // A half-open range from the first block's Ctrl to just past the second block's Vid.
  UINTN BlocksBegin = Layout.AmdPstateBlock1.Ctrl.Offset;
  UINTN BlocksEnd = Layout.AmdPstateBlock2.Vid.Offset + 1;
  UINT8 Select = Setup[SetupField::LinkedOptionSelect.Offset];
  bool BlocksChanged = false;
  for (UINTN Offset = 0; Offset < Read.size(); Offset++) {
    if (Read[Offset] == Written[Offset]) {
      continue;
    }
    if (Offset >= BlocksBegin && Offset < BlocksEnd) {
      // Only marked here: the two blocks are judged as a whole after the loop, because their bytes
      // depend on one another.
      BlocksChanged = true;
    } else if (Offset == Layout.AmdIgpuControl.Offset) {
      UINT8 Value = Written[Offset];
      // These are the three targets ModelGraphics can choose; which one is due is settled by the
      // comparison with the model.
      FUZZ_CHECK(Value == 0 || Value == 1 || Value == 0x0F, "AmdIgpuControl changed to a value not 0, 1 or 0x0F");
    } else if (Offset == Layout.AmdLinkedOption.Offset || Offset == Layout.AmdLinkedOptionValid.Offset) {
      FUZZ_CHECK(SelectorValid(Select), "linked option pushed for a selector other than 1 or 2");
      FUZZ_CHECK(Written[Layout.AmdLinkedOption.Offset] == Select, "AmdLinkedOption is not the selector");
      FUZZ_CHECK(Written[Layout.AmdLinkedOptionValid.Offset] == 1, "AmdLinkedOptionValid is not 1");
    } else {
      std::fprintf(stderr, "AmdSetup byte %zu changed from 0x%02X to 0x%02X\n", (size_t)Offset, Read[Offset],
                   Written[Offset]);
      FUZZ_CHECK(false, "an AmdSetup byte outside the written fields changed");
    }
  }
  // A write may carry only the linked option or the graphics field, and then the blocks need no
  // further check here.
  if (!BlocksChanged) {
    return;
  }
  FUZZ_CHECK(Written[Blocks[0].Ctrl.Offset] == Setup[SetupField::CustomPstateCtrl1.Offset],
             "block 1 Ctrl is not CustomPstateCtrl1");
  FUZZ_CHECK(Written[Blocks[1].Ctrl.Offset] == Setup[SetupField::CustomPstateCtrl2.Offset],
             "block 2 Ctrl is not CustomPstateCtrl2");
  // Starts from the bytes as read, so when the codes are not pushed each block byte behind Ctrl
  // has to be unchanged.
  Bytes Expected = Read;
  if (CodesPushed(Setup)) {
    PushBlock(Setup, Expected, Blocks[0]);
    PushBlock(Setup, Expected, Blocks[1]);
  }
  for (const AmdPstateBlock &Block : Blocks) {
    // Ctrl was checked above; the loop relies on it being the block's first byte and Vid the last.
    for (UINTN Offset = Block.Ctrl.Offset + 1; Offset <= Block.Vid.Offset; Offset++) {
      FUZZ_CHECK(Written[Offset] == Expected[Offset], "P-state block byte not as computed from Setup");
    }
  }
  if (CodesPushed(Setup)) {
    FUZZ_CHECK(Le32(Written, Blocks[0].FrequencyMhz.Offset) == Le32(Written, Blocks[1].FrequencyMhz.Offset),
               "the two blocks disagree");
  }
}

// One run of a notification, cut out of the board's log. Calls points at entries of that log, so a
// Pass is valid only while the log's entries stay where they are.
struct Pass {
  EFI_EVENT_NOTIFY Function = nullptr;
  std::vector<const VariableEvent *> Calls;
  sim::NotifyEnd End = sim::NotifyEnd::Returned;
  // Half-open range into Board.Calls.
  UINTN CallsBegin = 0;
  UINTN CallsEnd = 0;
  // Half-open range of transaction counts. One transaction carries one character, so the same
  // numbers select the pass's text in SmbusText.
  UINTN SmbusBegin = 0;
  UINTN SmbusEnd = 0;
};

const EFI_GUID *ProtocolOf(EFI_EVENT_NOTIFY Function) {
  for (UINTN Index = 0; Index < DriverModule.RegistrationCount; Index++) {
    // Looks the function up by its address and takes the first match, so each registration needs a
    // notify function of its own for the answer to be unambiguous.
    if (DriverModule.Registrations[Index].NotifyFunction == Function) {
      return DriverModule.Registrations[Index].Protocol;
    }
  }
  FUZZ_CHECK(false, "a notification ran that the driver never registered");
  return nullptr;
}

bool IsGraphicsPass(const Pass &P) { return *ProtocolOf(P.Function) == EFI_PCI_IO_PROTOCOL_GUID; }

bool CloseEventCalled(const sim::Platform &Board, const Pass &P) {
  for (UINTN Index = P.CallsBegin; Index < P.CallsEnd; Index++) {
    // rfind with position 0 is a prefix test: it matches an entry that starts with the service's
    // name, whatever follows.
    if (Board.Calls[Index].rfind("CloseEvent", 0) == 0) {
      return true;
    }
  }
  return false;
}

// Walks the log once and collects the variable calls between a begin and its end. Nesting, an end
// without a begin and a call outside a pass all fail, so the checks that follow can take the
// passes one at a time.
std::vector<Pass> SplitPasses(const sim::Platform &Board) {
  std::vector<Pass> Passes;
  bool Inside = false;
  for (const VariableEvent &Event : Board.VariableLog) {
    switch (Event.What) {
      case Kind::PassBegin:
        FUZZ_CHECK(!Inside, "a notification started inside another");
        Passes.emplace_back();
        Passes.back().Function = Event.Function;
        Passes.back().CallsBegin = Event.CallsIndex;
        Passes.back().SmbusBegin = Event.SmbusTransactions;
        Inside = true;
        break;
      case Kind::PassEnd:
        FUZZ_CHECK(Inside, "a notification ended that never started");
        Passes.back().End = Event.End;
        Passes.back().CallsEnd = Event.CallsIndex;
        Passes.back().SmbusEnd = Event.SmbusTransactions;
        Inside = false;
        break;
      default:
        FUZZ_CHECK(Inside, "a variable call outside any notification");
        Passes.back().Calls.push_back(&Event);
        break;
    }
  }
  // A pass that ends in a restart has an end event too; one without it would keep its ranges' ends
  // at 0 and slip through the range checks.
  FUZZ_CHECK(!Inside, "a notification never ended");
  return Passes;
}

// A failed or partial read ends the pass without any effect.
void CheckSilentEnd(const sim::Platform &Board, const Pass &P, size_t CallCount) {
  // CallCount is 1 when the read of Setup failed and 2 when the read of AmdSetup did, so this also
  // shows that nothing was written.
  FUZZ_CHECK(P.Calls.size() == CallCount, "variable calls after a failed read");
  FUZZ_CHECK(P.End == sim::NotifyEnd::Returned, "restart after a failed read");
  FUZZ_CHECK(P.SmbusEnd == P.SmbusBegin, "debug output after a failed read");
  FUZZ_CHECK(!CloseEventCalled(Board, P), "event closed after a failed read");
}

// A wrong name or buffer size fails the run at once; the result only says whether the record is
// usable. A shorter record can be read with success and still gives false, while a warning with
// the full size gives true.
bool WholeRead(const VariableEvent *Event, const std::u16string &Name, UINTN FixedSize) {
  FUZZ_CHECK(Event->What == Kind::Get && Event->Name == Name, "records not read Setup first, then AmdSetup");
  FUZZ_CHECK(Event->SizeIn == FixedSize, "record read with a size other than its fixed size");
  return !EFI_ERROR(Event->Status) && Event->SizeOut == FixedSize;
}

std::string Hex(UINT8 Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

// What the pass must do, from the two records it read.
struct Expectation {
  std::vector<std::pair<std::u16string, Bytes>> Writes;
  bool RestartWanted = false;
};

// Works out the option pass: settle the linked option first, then the P-state blocks, then list
// the writes. With selector 2 and LinkedOptionEnable 1, the enable becomes 0, AmdSetup gets option
// 2 with its valid byte 1, and both records are written before a restart.
Expectation ModelSync(const Bytes &Setup, const Bytes &AmdSetup) {
  Expectation Result;
  Bytes S = Setup;
  Bytes A = AmdSetup;
  UINT8 Select = S[SetupField::LinkedOptionSelect.Offset];
  bool Disagree = SelectorValid(Select) && S[SetupField::LinkedOptionEnable.Offset] != EnableFor(Select);
  if (Disagree) {
    S[SetupField::LinkedOptionEnable.Offset] = EnableFor(Select);
    A[Layout.AmdLinkedOption.Offset] = Select;
    A[Layout.AmdLinkedOptionValid.Offset] = 1;
  }
  const AmdPstateBlock &B1 = Layout.AmdPstateBlock1;
  const AmdPstateBlock &B2 = Layout.AmdPstateBlock2;
  // The Ctrl bytes count even when no codes are pushed. Frequency and voltage are not compared, so
  // blocks whose Ctrl bytes and codes already match are left as they are.
  bool Same = A[B1.Ctrl.Offset] == S[SetupField::CustomPstateCtrl1.Offset] &&
              A[B2.Ctrl.Offset] == S[SetupField::CustomPstateCtrl2.Offset];
  if (CodesPushed(S)) {
    for (const AmdPstateBlock &Block : {B1, B2}) {
      Same = Same && A[Block.Fid.Offset] == S[SetupField::CustomPstateFid.Offset] &&
             A[Block.Did.Offset] == S[SetupField::CustomPstateDid.Offset] &&
             A[Block.Vid.Offset] == S[SetupField::CustomPstateVid.Offset];
    }
  }
  if (!Same) {
    if (CodesPushed(S)) {
      PushBlock(S, A, B1);
      PushBlock(S, A, B2);
    }
    A[B1.Ctrl.Offset] = S[SetupField::CustomPstateCtrl1.Offset];
    A[B2.Ctrl.Offset] = S[SetupField::CustomPstateCtrl2.Offset];
    // A already holds the linked option when the selector disagreed, so this first write carries
    // it too.
    Result.Writes.push_back({u"AmdSetup", A});
  }
  if (Disagree) {
    // When both parts have work, AmdSetup is written twice with equal contents and Setup last. A
    // change of the P-state blocks alone makes one write and no restart.
    Result.Writes.push_back({u"AmdSetup", A});
    Result.Writes.push_back({u"Setup", S});
    Result.RestartWanted = true;
  }
  return Result;
}

// Chooses iGPUControl and AmdIgpuControl from the probe's answer. With Found 0, iGPUControl 0
// becomes 0xFF with target 0x0F; with Found 1 and policy 0, both become 0. An iGPUControl of, say,
// 3 is kept otherwise, with target 1.
Expectation ModelGraphics(const Bytes &Setup, const Bytes &AmdSetup, UINT8 Found) {
  Expectation Result;
  Bytes S = Setup;
  Bytes A = AmdSetup;
  UINT8 Igpu = S[SetupField::iGPUControl.Offset];
  UINT8 NewIgpu = Igpu;
  UINT8 Target = 1;
  if (Found == 1 && S[SetupField::ExtVgaIgpuPolicy.Offset] == 0) {
    NewIgpu = 0;
    Target = 0;
  } else if (Igpu == 0 || Igpu == 0xFF) {
    NewIgpu = 0xFF;
    Target = 0x0F;
  }
  bool Save = false;
  bool Restart = NewIgpu != Igpu;
  S[SetupField::iGPUControl.Offset] = NewIgpu;
  if (A[Layout.AmdIgpuControl.Offset] != Target) {
    A[Layout.AmdIgpuControl.Offset] = Target;
    Save = Restart = true;
  }
  // A changed EXTVGA is saved but does not ask for a restart by itself.
  if (S[SetupField::EXTVGA.Offset] != Found) {
    S[SetupField::EXTVGA.Offset] = Found;
    Save = true;
  }
  // Both records are written even if just one changed, and Setup goes first, the reverse of the
  // option commit.
  if (Save || Restart) {
    Result.Writes.push_back({u"Setup", S});
    Result.Writes.push_back({u"AmdSetup", A});
  }
  Result.RestartWanted = Restart;
  return Result;
}

// Follows one pass call by call: two reads, the writes the model demands, for a graphics commit
// one more read, and then nothing. Index moves past each call as it is accounted for, and its
// final value shows whether any call is left over.
void CheckPass(const sim::Platform &Board, const Pass &P) {
  bool Graphics = IsGraphicsPass(P);
  FUZZ_CHECK(!P.Calls.empty(), "a pass that did not read Setup");
  if (!WholeRead(P.Calls[0], u"Setup", SETUP_RECORD_SIZE)) {
    CheckSilentEnd(Board, P, 1);
    return;
  }
  FUZZ_CHECK(P.Calls.size() >= 2, "a pass that read Setup only");
  if (!WholeRead(P.Calls[1], u"AmdSetup", Layout.Size)) {
    CheckSilentEnd(Board, P, 2);
    return;
  }
  const VariableEvent &SetupRead = *P.Calls[0];
  const VariableEvent &AmdSetupRead = *P.Calls[1];
  // The probe model reads the board's PCI bytes now, after the run, which is valid because nothing
  // in the harness changes them once the driver has started.
  Expectation Expected = Graphics ? ModelGraphics(SetupRead.Data, AmdSetupRead.Data, ModelFind(Board))
                                  : ModelSync(SetupRead.Data, AmdSetupRead.Data);

  // Writes: as read, whole, allowed bytes only, and as the model says.
  size_t Index = 2;
  bool CommitCutShort = false;
  for (size_t Due = 0; Due < Expected.Writes.size(); Due++) {
    const auto &Write = Expected.Writes[Due];
    FUZZ_CHECK(Index < P.Calls.size(), "fewer writes than the records demand");
    const VariableEvent &Call = *P.Calls[Index++];
    FUZZ_CHECK(Call.What == Kind::Set, "a read where a write was due");
    FUZZ_CHECK(Call.Name == Write.first, "records written in the wrong order");
    // Both comparisons go back to the pass's own read of the same record, not to what was staged
    // at the start, since an earlier pass may have rewritten it.
    const VariableEvent &Read = Call.Name == u"Setup" ? SetupRead : AmdSetupRead;
    FUZZ_CHECK(Call.Attributes == Read.Attributes, "write with attributes other than its read returned");
    FUZZ_CHECK(Call.SizeIn == Read.SizeOut && Call.Data.size() == Read.SizeOut,
               "write with a size other than its read returned");
    if (Call.Name == u"Setup") {
      CheckSetupWrite(SetupRead.Data, Call.Data);
    } else {
      CheckAmdSetupWrite(SetupRead.Data, AmdSetupRead.Data, Call.Data);
    }
    FUZZ_CHECK(Call.Data == Write.second, "written record differs from what the records demand");
    // The option commit stores "Setup" only once "AmdSetup" holds the option.
    if (!Graphics && Expected.RestartWanted && Due + 2 == Expected.Writes.size() && EFI_ERROR(Call.Status)) {
      CommitCutShort = true;
      break;
    }
  }
  bool Committed = !Expected.Writes.empty();
  // The restart rests on the last two writes of the pass.
  bool RestartDue = Expected.RestartWanted && !CommitCutShort;
  if (RestartDue) {
    size_t Count = Expected.Writes.size();
    // The two reads occupy calls 0 and 1, so the writes start at index 2. Only errors cancel the
    // restart; a warning still lets it happen.
    RestartDue = !EFI_ERROR(P.Calls[2 + Count - 2]->Status) && !EFI_ERROR(P.Calls[2 + Count - 1]->Status);
  }

  // Depends on the writes being due, not on their success: the re-read and the diagnostic lines
  // are expected after a failed write as well.
  if (Graphics && Committed) {
    FUZZ_CHECK(Index < P.Calls.size(), "Setup not read again after the commit");
    const VariableEvent &ReRead = *P.Calls[Index++];
    FUZZ_CHECK(ReRead.What == Kind::Get && ReRead.Name == u"Setup", "Setup not read again after the commit");
    FUZZ_CHECK(ReRead.SizeIn == SetupRead.SizeOut, "re-read with a size other than the first read left");
    // Begins with the record as written and lays over it whatever the re-read delivered, so a
    // failed or short read leaves the pass's own values in the expected text.
    Bytes Copy = Expected.Writes[0].second;
    for (UINTN Byte = 0; Byte < ReRead.Data.size() && Byte < Copy.size(); Byte++) {
      Copy[Byte] = ReRead.Data[Byte];
    }
    std::string Text = "iGPUControl -> " + Hex(Copy[SetupField::iGPUControl.Offset]) + " Before Reset\r\n" +
                       "EXTVGA -> " + Hex(Copy[SetupField::EXTVGA.Offset]) + " \r\n";
    FUZZ_CHECK(Board.SmbusText.substr(P.SmbusBegin, P.SmbusEnd - P.SmbusBegin) == Text,
               "diagnostic lines differ from the record as read again");
  } else {
    FUZZ_CHECK(P.SmbusEnd == P.SmbusBegin, "debug output without a commit");
  }
  // Catches extra calls at the end, among them any write by a pass that had nothing to do.
  FUZZ_CHECK(Index == P.Calls.size(), "variable calls beyond what the records demand");

  if (RestartDue) {
    FUZZ_CHECK(P.End == sim::NotifyEnd::Reset, "no restart where one was due");
  } else {
    FUZZ_CHECK(P.End == sim::NotifyEnd::Returned, "restart where none was due or after a failed write");
  }
  if (Graphics) {
    // A complete graphics pass closes its event even when it wrote nothing. If a restart is due
    // the machine goes down first, so no close may appear.
    FUZZ_CHECK(CloseEventCalled(Board, P) == !RestartDue, "event not closed at the end of a complete pass");
  } else {
    FUZZ_CHECK(!CloseEventCalled(Board, P), "the option pass closed an event");
  }
}

// The port sequence of every SMBus character: the wait ends at the first
// status with an end bit or after the last allowed read, and the delays
// match the reads.
void CheckSmbus(const sim::Platform &Board) {
  // Parses the recorded port accesses as a sequence of transactions: four writes that start a
  // byte, a run of status reads, and one write that clears the status. Any access that does not
  // fit this shape fails.
  UINTN Reads = 0;
  UINTN Transactions = 0;
  size_t Index = 0;
  const std::vector<sim::PortAccess> &Ports = Board.Ports;
  while (Index < Ports.size()) {
    // The restart's own port write is the one access allowed between transactions.
    if (Ports[Index].Write && Ports[Index].Port == RESET_CONTROL_PORT) {
      Index++;
      continue;
    }
    FUZZ_CHECK(Index + 4 <= Ports.size(), "SMBus transaction cut short");
    FUZZ_CHECK(Ports[Index].Write && Ports[Index].Port == SMBUS_HOST_STATUS &&
                   Ports[Index].Value == SMBUS_STATUS_CLEAR_ENDED,
               "transaction does not start by clearing the status");
    FUZZ_CHECK(Ports[Index + 1].Write && Ports[Index + 1].Port == SMBUS_HOST_COMMAND, "command not written");
    FUZZ_CHECK(Ports[Index + 2].Write && Ports[Index + 2].Port == SMBUS_TRANSMIT_ADDRESS &&
                   Ports[Index + 2].Value == SMBUS_DEBUG_DEVICE_WRITE,
               "address not written");
    FUZZ_CHECK(Ports[Index + 3].Write && Ports[Index + 3].Port == SMBUS_HOST_CONTROL &&
                   Ports[Index + 3].Value == SMBUS_START_SEND_BYTE,
               "transaction not started");
    Index += 4;
    UINTN Polls = 0;
    while (Index < Ports.size() && !Ports[Index].Write && Ports[Index].Port == SMBUS_HOST_STATUS) {
      // On the first poll the preceding access is the control write, not a status, so its value
      // must not be tested.
      FUZZ_CHECK(Polls == 0 || (Ports[Index - 1].Value & SMBUS_STATUS_ENDED) == 0, "wait went on after an end bit");
      Polls++;
      Index++;
    }
    FUZZ_CHECK(Polls >= 1 && Polls <= SMBUS_POLL_LIMIT, "status read count out of range");
    // The last poll may lack an end bit only when the limit was reached.
    FUZZ_CHECK((Ports[Index - 1].Value & SMBUS_STATUS_ENDED) != 0 || Polls == SMBUS_POLL_LIMIT,
               "wait ended without an end bit before its limit");
    FUZZ_CHECK(Index < Ports.size() && Ports[Index].Write && Ports[Index].Port == SMBUS_HOST_STATUS &&
                   Ports[Index].Value == SMBUS_STATUS_CLEAR_ALL,
               "status not cleared after the wait");
    Index++;
    Reads += Polls;
    Transactions++;
  }
  FUZZ_CHECK(Transactions == Board.SmbusTransactions, "transactions counted differently");
  // One byte completed at its first status read makes 2 * (301 * 1 + 4 * 1) = 610 delay writes.
  FUZZ_CHECK(Board.DelayPortWrites == 2 * (DELAYS_PER_POLL * Reads + DELAYS_AFTER_BYTE * Transactions),
             "delay writes do not match the status reads");
}

void CheckStart(const sim::Platform &Board) {
  for (const Pass &P : SplitPasses(Board)) {
    CheckPass(Board, P);
  }
  CheckSmbus(Board);
}

void InstallOf(sim::Platform &Board, EFI_EVENT_NOTIFY Function) { Board.InstallProtocol(*ProtocolOf(Function)); }

}  // namespace

// Decodes the input, builds the board from it, starts the driver, plays the operations and checks
// what was recorded. The reads from In define the input layout, so their order must match the
// description at the top.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform Board;
  // Has to be set before the driver starts, or CheckSmbus would compare against an incomplete
  // count.
  Board.CountDelayPorts = true;

  UINT8 SignatureMode = In.U8();
  UINT32 Signature = In.U32();
  if ((SignatureMode & 1) != 0) {
    // Steer towards a processor this deliverable serves.
    if (ServesAlt) {
      // Keeps the input's bits outside the mask, so stepping and low model bits still vary while
      // the gate's answer is fixed.
      Signature = ((SignatureMode & 2) != 0 ? ALT_17H_00H : ALT_15H_60H) | (Signature & ~MODEL_SIGNATURE_MASK);
    } else if (IsAlt(Signature)) {
      // Flips one bit of the base family: 0x00660F00 becomes 0x00660E00, which is no longer an
      // alternate signature.
      Signature ^= 0x100;
    }
  }
  Board.CpuidSignature = Signature;
  bool Served = IsAlt(Signature) == ServesAlt;

  StagedRecord Setup = DecodeRecord(In, SETUP_RECORD_SIZE, SetupFieldOffsets());
  StagedRecord AmdSetup = DecodeRecord(In, Layout.Size, AmdSetupFieldOffsets());
  if (Setup.Present) {
    Board.StoreVariable(SetupVariableName, SetupVariableGuid, Setup.Attributes, Setup.Data);
  }
  if (AmdSetup.Present) {
    Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, AmdSetup.Attributes, AmdSetup.Data);
  }

  static const std::pair<const char *, const char16_t *> VariableQueues[] = {
      {"GetVariable", u"Setup"}, {"GetVariable", u"AmdSetup"}, {"SetVariable", u"Setup"}, {"SetVariable", u"AmdSetup"}};
  for (const auto &Queue : VariableQueues) {
    for (UINT8 Count = In.U8() % 8; Count != 0; Count--) {
      Board.InjectStatus(Queue.first, Queue.second, StatusFromCode(In.U8()));
    }
  }
  static const char *const EntryServices[] = {"AllocatePool", "CreateEvent", "RegisterProtocolNotify"};
  for (const char *Service : EntryServices) {
    for (UINT8 Count = In.U8() % 4; Count != 0; Count--) {
      Board.InjectStatus(Service, u"", StatusFromCode(In.U8()));
    }
  }
  // Read here to keep the input layout, but injected only after the entry has returned, so that
  // the entry's own cleanup does not meet these statuses.
  std::vector<EFI_STATUS> CloseStatuses;
  for (UINT8 Count = In.U8() % 4; Count != 0; Count--) {
    CloseStatuses.push_back(StatusFromCode(In.U8()));
  }

  // Only the registers the probe can reach: class at d0.0, secondary bus at
  // 3.1, 0.2 and 4.0 of any bus, and at 1.1 and 1.2.
  static const UINT8 Slots[6][3] = {{0, 0, PCI_BASE_CLASS},    {3, 1, PCI_SECONDARY_BUS}, {0, 2, PCI_SECONDARY_BUS},
                                    {4, 0, PCI_SECONDARY_BUS}, {1, 1, PCI_SECONDARY_BUS}, {1, 2, PCI_SECONDARY_BUS}};
  for (UINT8 Count = In.U8() % 16; Count != 0; Count--) {
    UINT8 Bus = In.U8();
    // Bus and slot are read in statements of their own because the order in which a call's
    // arguments are evaluated is not fixed.
    const UINT8 *Slot = Slots[In.U8() % 6];
    Board.SetPciByte(Bus, Slot[0], Slot[1], Slot[2], In.U8());
  }

  std::deque<UINT8> &Script = Board.PortReadScript[SMBUS_HOST_STATUS];
  for (UINT8 Count = In.U8() % 32; Count != 0; Count--) {
    Script.push_back(In.U8());
  }
  // Zero input means a controller that completes at once. One that never
  // ends a transaction costs seconds per input, so it takes a marker byte.
  UINT8 DefaultStatus = In.U8() ^ SMBUS_STATUS_COMPLETED;
  // The marker byte is read only when the default status has no end bit, so the position of the
  // following fields in the input depends on this test.
  if ((DefaultStatus & SMBUS_STATUS_ENDED) == 0 && In.U8() != STALL_MARKER) {
    DefaultStatus |= SMBUS_STATUS_COMPLETED;
  }
  Board.PortReadDefault[SMBUS_HOST_STATUS] = DefaultStatus;

  EFI_STATUS EntryStatus = sim::StartDriverImage(Board);
  FUZZ_CHECK(EntryStatus == EFI_SUCCESS || EFI_ERROR(EntryStatus), "entry returned a warning");
  // DriverEntry returns success when the gate turns it away, so the absence of events is what
  // shows that it did nothing.
  if (!Served) {
    FUZZ_CHECK(EntryStatus == EFI_SUCCESS && Board.Events.empty(), "turned-away driver created events");
  }
  if (EFI_ERROR(EntryStatus)) {
    FUZZ_CHECK(Board.OpenEvents() == 0, "failed entry left events open");
  } else if (Served) {
    // Injected warnings do not count as failures, so every registration must have an open event
    // here.
    FUZZ_CHECK(Board.OpenEvents() == DriverModule.RegistrationCount, "entry did not register every notification");
  }
  for (EFI_STATUS Status : CloseStatuses) {
    Board.InjectStatus("CloseEvent", u"", Status);
  }

  UINT8 Operations = In.U8() % 24;
  std::vector<UINT8> Ops;
  if (Operations == 0) {
    // One Metronome installation followed by one PCI I/O installation, so an empty input still
    // goes through both triggers.
    Ops = {0, 5};
  }
  for (; Operations != 0; Operations--) {
    Ops.push_back(In.U8() % 16);
  }
  std::vector<EFI_TPL> SavedTpl;
  bool EnteredAgain = false;
  for (UINT8 Op : Ops) {
    // After a restart the board is down, and the remaining operations are dropped.
    if (Board.Down) {
      break;
    }
    if (Op <= 4) {
      Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
    } else if (Op <= 9) {
      Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID);
    } else if (Op <= 12) {
      EFI_TPL Wanted = Op == 12 ? TPL_NOTIFY : TPL_CALLBACK;
      // RaiseTPL may not be asked for a level below the current one, so a board already at
      // TPL_NOTIFY stays there when the operation wants TPL_CALLBACK.
      SavedTpl.push_back(Board.BootServices()->RaiseTPL(Board.Tpl > Wanted ? Board.Tpl : Wanted));
    } else if (Op <= 14) {
      // Levels are restored in the reverse order of raising; a restore with none saved is ignored.
      if (!SavedTpl.empty()) {
        Board.BootServices()->RestoreTPL(SavedTpl.back());
        SavedTpl.pop_back();
      }
    } else {
      // A second start of the entry in the same image.
      static const int Handle = 0;
      // The second entry can register notifications where the first one failed, so the check after
      // the loop that none ran no longer applies.
      EnteredAgain = true;
      sim::NotifyEnd End = Board.RunGuarded([&Board] { DriverEntry((EFI_HANDLE)&Handle, Board.SystemTable()); });
      FUZZ_CHECK(End == sim::NotifyEnd::Returned, "entry did not return");
    }
  }
  // Brings the level back down, so that notifications held back by a raised TPL run before the log
  // is checked.
  while (!SavedTpl.empty() && !Board.Down) {
    Board.BootServices()->RestoreTPL(SavedTpl.back());
    SavedTpl.pop_back();
  }
  if ((EFI_ERROR(EntryStatus) || !Served) && !EnteredAgain) {
    FUZZ_CHECK(Board.NotifyEnds.empty(), "a notification ran for a driver that registered none");
  }

  CheckStart(Board);

  // Convergence: the pass that restarted, run again over what it stored
  // with the same hardware and no failures, finds nothing to do.
  std::vector<Pass> Passes = SplitPasses(Board);
  if (!Passes.empty() && Passes.back().End == sim::NotifyEnd::Reset) {
    EFI_EVENT_NOTIFY Restarted = Passes.back().Function;
    // Compared again at the end, which shows that the second start added no restart.
    UINTN Resets = Board.Resets;
    // Left-over injected statuses could make the second start fail for reasons that have nothing
    // to do with the stored records.
    Board.ClearInjected();
    Board.Restart();
    Board.PortReadScript.clear();
    // Each transaction now ends at its first status read, since the hardware's delays are not what
    // this part tests.
    Board.PortReadDefault[SMBUS_HOST_STATUS] = SMBUS_STATUS_COMPLETED;
    FUZZ_CHECK(sim::StartDriverImage(Board) == EFI_SUCCESS, "second start failed");
    // Installs just the protocol whose pass restarted, which is why exactly one notification has
    // to be recorded afterwards.
    InstallOf(Board, Restarted);
    CheckStart(Board);
    FUZZ_CHECK(Board.NotifyEnds.size() == 1, "the restarted pass did not run again");
    // The stored records must already satisfy the pass; a write here would mean that the drivers
    // could restart the machine again and again.
    FUZZ_CHECK(Board.VariableWrites() == 0, "a start after the restart wrote again");
    FUZZ_CHECK(Board.Resets == Resets, "a start after the restart restarted again");
  }
  return 0;
}
