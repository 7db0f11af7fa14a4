// A simulated board for running the drivers' own code on the host: the
// firmware's boot and runtime services with their UEFI semantics, the
// processor signature, the port bus with an SMBus host controller and the
// reset control, and the PCI configuration window.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/uefi.h"
#include "sim/decision_log.h"

namespace sim {

struct PortAccess {
  bool Write;
  UINT16 Port;
  UINT8 Value;
};

struct PciRead {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Register;
};

struct Variable {
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

struct SimEvent {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  bool Closed;
  bool Pending;
  UINT64 Sequence;
};

struct ProtocolNotify {
  EFI_GUID Protocol;
  SimEvent *Event;
};

struct InstalledProtocol {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  VOID *Interface;
};

// Asked at every service call before it does anything. Only tests install
// one (see fault_plan.h), so the board itself carries no fault injection.
class ServiceFaults {
 public:
  virtual ~ServiceFaults() = default;
  // Whether the power fails before the call about to be made.
  virtual bool CutsNext() const = 0;
  // Numbers the call; TRUE, with Status set, when it is the one to answer.
  virtual bool Answers(const std::string &Service, EFI_STATUS &Status) = 0;
};

// How a started notification ended.
enum class NotifyEnd { Returned, Reset, Halted, PowerCut };

// One entry of the structured log that property checks read: variable calls
// with what they passed and returned, and the boundaries of every
// notification run.
struct VariableEvent {
  enum class Kind { PassBegin, PassEnd, Get, Set };
  Kind What = Kind::Get;
  // PassBegin: the notification function that runs.
  EFI_EVENT_NOTIFY Function = nullptr;
  // PassEnd.
  NotifyEnd End = NotifyEnd::Returned;
  std::u16string Name;
  EFI_STATUS Status = EFI_SUCCESS;
  // Get: as returned on success; Set: as passed.
  UINT32 Attributes = 0;
  UINTN SizeIn = 0;
  UINTN SizeOut = 0;
  // Get: the bytes returned on success; Set: the bytes passed.
  std::vector<UINT8> Data;
  // Length of Calls when the entry was made.
  UINTN CallsIndex = 0;
  // SMBus transactions so far in this start.
  UINTN SmbusTransactions = 0;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }

  // Every firmware service call and reset, in order, as readable lines.
  std::vector<std::string> Calls;

  // A use of the services that real firmware does not allow or define: a
  // second CloseEvent, a signal of a closed event, a record staged with
  // attributes no store can hold. Reported here; by default the run stops.
  std::function<void(const std::string &Message)> OnMisuse;
  VOID ReportMisuse(const std::string &Message);
  // Names the call log prints for notification functions; others show as
  // addresses.
  std::map<EFI_EVENT_NOTIFY, std::string> FunctionNames;

  // Processor.
  UINT32 CpuidSignature = 0x00A20F10;

  // Variable store. Records are staged as other firmware left them: only
  // with attributes a store can hold (see StorableAttributes).
  std::map<std::pair<std::u16string, std::string>, Variable> Variables;
  VOID StoreVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data);
  const Variable *FindVariable(const CHAR16 *Name, const EFI_GUID &Guid) const;
  // The next call of Service ("GetVariable", "SetVariable", "AllocatePool",
  // "CreateEvent", "RegisterProtocolNotify", "CloseEvent") on Name (variable
  // name, or "" for boot services) returns Status. Warnings still do the work,
  // errors do none.
  VOID InjectStatus(const std::string &Service, const std::u16string &Name, EFI_STATUS Status);
  // Drops every status still queued.
  VOID ClearInjected();
  // Numbers every service call of the list above and may fail one of them,
  // or cut the power before it; consulted before the queued statuses. Not
  // owned; none by default.
  ServiceFaults *Faults = nullptr;
  std::vector<VariableEvent> VariableLog;
  UINTN VariableWrites() const;
  // The decisions the drivers' code noted during the start running now, in
  // order; dropped with the start's other logs at a restart.
  std::vector<NotedDecision> Decisions;

  // Events and protocol notifications.
  std::deque<SimEvent> Events;
  std::deque<ProtocolNotify> Notifies;
  std::deque<InstalledProtocol> Protocols;
  EFI_TPL Tpl = TPL_APPLICATION;
  // Installs an instance on a new handle as a bus or core driver would, and
  // runs the notifications it signals before returning.
  EFI_HANDLE InstallProtocol(const EFI_GUID &Protocol, VOID *Interface = nullptr);
  std::vector<NotifyEnd> NotifyEnds;
  UINTN OpenEvents() const;

  // Ports: an SMBus host controller at 0xB20 and the reset control at 0xCF9.
  std::vector<PortAccess> Ports;
  // Nothing answers at the SMBus host ports, as on QEMU's q35 machine, whose
  // host sits elsewhere: every read there gives 0xFF and no character
  // arrives. SmbusTransactions still counts the starts written.
  bool SmbusHostAbsent = false;
  std::map<UINT16, std::deque<UINT8>> PortReadScript;
  std::map<UINT16, UINT8> PortReadDefault;
  std::string SmbusText;
  UINTN SmbusTransactions = 0;
  UINTN CountPortWrites(UINT16 Port, UINT8 Value) const;
  UINTN CountPortReads(UINT16 Port) const;
  // When set, writes to the delay ports 0xE0 and 0xE1 are only counted, not
  // logged: a stalled SMBus costs millions of them.
  bool CountDelayPorts = false;
  UINTN DelayPortWrites = 0;

  // PCI configuration space; functions not placed answer all-ones.
  std::map<UINT32, std::vector<UINT8>> PciFunctions;
  // When set, answers every read in place of PciFunctions: a space read
  // lazily from elsewhere (the inspector's sysfs tree).
  std::function<UINT8(const PciRead &Read)> PciSource;
  std::vector<PciRead> PciReads;
  std::vector<UINT8> &PlaceFunction(UINT8 Bus, UINT8 Device, UINT8 Function);
  VOID SetPciByte(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value);
  std::vector<std::string> PciReadLines() const;

  // Resets seen; after one the machine is down until Restart().
  UINTN Resets = 0;
  bool Down = false;
  // Drops everything a reset loses (events, protocols, logs of this start)
  // and keeps the non-volatile variable store.
  VOID Restart();

  // Pool memory, owned by the board.
  VOID *PoolAllocate(UINTN Size);
  VOID PoolFree(VOID *Buffer);

  // Backend hooks.
  UINT32 Cpuid(UINT32 Leaf);
  VOID PortWrite(UINT16 Port, UINT8 Value);
  UINT8 PortRead(UINT16 Port);
  UINT8 MmioRead(UINTN Address);
  [[noreturn]] VOID Halt();
  // The power fails: the running driver code stops where it is, the store
  // keeps exactly the writes made so far, and the machine is down until
  // Restart().
  [[noreturn]] VOID CutPower();
  // First thing every service call does: the power may fail before it.
  VOID BeforeService();

  // Runs Function as firmware would run driver code: a reset or halt inside
  // it ends it without returning.
  template <typename Fn>
  NotifyEnd RunGuarded(Fn Function);

  EFI_STATUS TakeInjected(const std::string &Service, const std::u16string &Name);
  UINT64 NextSequence() { return NextSequence_++; }
  VOID DispatchPending();

 private:
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  std::map<std::pair<std::string, std::u16string>, std::deque<EFI_STATUS>> Injected_;
  UINT64 NextSequence_ = 0;
  UINTN NextHandle_ = 0x1000;
  std::jmp_buf *Guard_ = nullptr;
  NotifyEnd GuardEnd_ = NotifyEnd::Returned;
  UINT8 SmbusCommand_ = 0;
  UINT8 SmbusAddress_ = 0;
  bool ResetRequested_ = false;
  // The board's pool memory dies with the board.
  std::vector<VOID *> Pool_;
};

template <typename Fn>
NotifyEnd Platform::RunGuarded(Fn Function) {
  std::jmp_buf Buffer;
  std::jmp_buf *Outer = Guard_;
  Guard_ = &Buffer;
  GuardEnd_ = NotifyEnd::Returned;
  if (setjmp(Buffer) == 0) {
    Function();
  }
  Guard_ = Outer;
  return GuardEnd_;
}

// Attributes a variable can be stored with: some of non-volatile, boot
// service access, runtime access (only with boot service access), the
// hardware error record (only with the other three) and time-based
// authenticated write access; never append write, which is an operation,
// nor the deprecated counter-based authenticated write access.
bool StorableAttributes(UINT32 Attributes);

std::string GuidName(const EFI_GUID &Guid);
std::string StatusName(EFI_STATUS Status);
std::string Narrow(const CHAR16 *Text);

}  // namespace sim
