#include "sim/platform_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/smbus_registers.h"
#include "frame/pci_config.h"
#include "frame/reset_control.h"
#include "frame/services.h"
#include "sim/decision_log.h"

namespace sim {
namespace {

// Not owning: the constructor sets it and the destructor clears it, so boards can follow one
// another but not overlap.
Platform *CurrentPlatform = nullptr;

// What a read gives when neither a script nor a default covers the port, and what the SMBus host
// ports give while the host is absent.
constexpr UINT8 UNCLAIMED_PORT = 0xFF;

// The raw bytes make an ordered map key. The length is passed explicitly, so zero bytes inside the
// GUID do not cut it short.
std::string GuidKey(const EFI_GUID &Guid) { return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid)); }

// Compares addresses without reading through the handle, so a stray or null handle gives nullptr.
// Closed events are still found, because they stay in the deque until Restart; callers use that to
// tell a closed event from one never created.
SimEvent *FindEvent(Platform &Board, EFI_EVENT Event) {
  for (SimEvent &Candidate : Board.Events) {
    if (&Candidate == Event) {
      return &Candidate;
    }
  }
  return nullptr;
}

// Success leaves the line bare; any other status, a warning included, is appended, as in
// "CloseEvent -> EFI_INVALID_PARAMETER". The status comes back unchanged, so a service can log and
// return in one step.
EFI_STATUS Logged(Platform &Board, std::string Line, EFI_STATUS Status) {
  if (Status != EFI_SUCCESS) {
    Line += " -> " + StatusName(Status);
  }
  Board.Calls.push_back(Line);
  return Status;
}

// Nothing is dispatched here, since a higher level can only hold notifications back.
EFI_TPL EFIAPI SimRaiseTpl(EFI_TPL NewTpl) {
  Platform &Board = Platform::Current();
  EFI_TPL Old = Board.Tpl;
  Board.Tpl = NewTpl;
  return Old;
}

// Lowering the level can release events queued while it was raised; they run before this call
// returns.
VOID EFIAPI SimRestoreTpl(EFI_TPL OldTpl) {
  Platform &Board = Platform::Current();
  Board.Tpl = OldTpl;
  Board.DispatchPending();
}

// A planned error leaves *Buffer untouched, while a planned warning still allocates.
EFI_STATUS EFIAPI SimAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  std::string Line = "AllocatePool " + std::to_string(PoolType) + " " + std::to_string(Size);
  EFI_STATUS Status = Board.TakeInjected("AllocatePool", u"");
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  *Buffer = Board.PoolAllocate(Size);
  return Logged(Board, Line, Status);
}

// Neither logged nor numbered, so freeing memory does not shift the index of a planned fault.
EFI_STATUS EFIAPI SimFreePool(VOID *Buffer) {
  Platform::Current().PoolFree(Buffer);
  return EFI_SUCCESS;
}

std::string FunctionName(const Platform &Board, EFI_EVENT_NOTIFY Function) {
  if (Function == nullptr) {
    return "null";
  }
  auto Found = Board.FunctionNames.find(Function);
  if (Found != Board.FunctionNames.end()) {
    return Found->second;
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%p", reinterpret_cast<VOID *>(Function));
  return Text;
}

EFI_STATUS EFIAPI SimCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  char Detail[96];
  // A long function name is cut at the end of the buffer, so the line may lose its tail.
  std::snprintf(Detail, sizeof(Detail), " type=0x%X tpl=%llu notify=%s context=%s", Type, (unsigned long long)NotifyTpl,
                FunctionName(Board, NotifyFunction).c_str(), NotifyContext == nullptr ? "null" : "set");
  std::string Line = std::string("CreateEvent") + Detail;
  EFI_STATUS Status = Board.TakeInjected("CreateEvent", u"");
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  bool Signal = (Type & EVT_NOTIFY_SIGNAL) != 0;
  bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
  // The level bounds below are exclusive: with UEFI's 4 for TPL_APPLICATION and 31 for
  // TPL_HIGH_LEVEL, an event at 8 passes, and one at 4 or 31 is refused. An event with neither
  // notify flag skips the function and level checks.
  bool Notified = Signal || Wait;
  // A notify function needs a level it can run at, and an event is either
  // waited on or signalled, not both.
  if (Event == nullptr || (Signal && Wait) ||
      (Notified && (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL))) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  // The handle given out is the address of this element. Appending to a deque leaves its elements
  // where they are; in a vector, growth would invalidate every earlier handle.
  Board.Events.push_back(SimEvent{Type, NotifyTpl, NotifyFunction, NotifyContext, false, false, 0});
  *Event = &Board.Events.back();
  return Logged(Board, Line, Status);
}

EFI_STATUS EFIAPI SimSignalEvent(EFI_EVENT Event) {
  Platform &Board = Platform::Current();
  SimEvent *Target = FindEvent(Board, Event);
  if (Target == nullptr || Target->Closed) {
    Board.ReportMisuse(Target == nullptr ? "SignalEvent on an event never created" : "SignalEvent on a closed event");
    return EFI_INVALID_PARAMETER;
  }
  // Only a notify-signal event has its function queued by a signal.
  if ((Target->Type & EVT_NOTIFY_SIGNAL) != 0 && !Target->Pending) {
    // The sequence number is taken when the event becomes pending, so a second signal before it
    // runs keeps the first place in the queue.
    Target->Pending = true;
    Target->Sequence = Board.NextSequence();
  }
  // If the current level is below the event's, its function runs before SignalEvent returns;
  // otherwise it stays queued until a dispatch at a lower level.
  Board.DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimCloseEvent(EFI_EVENT Event) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  std::string Line = "CloseEvent";
  // Taken before the handle is checked, so the call is numbered either way. A bad handle is then
  // reported even when an error was planned.
  EFI_STATUS Status = Board.TakeInjected("CloseEvent", u"");
  SimEvent *Target = FindEvent(Board, Event);
  if (Target == nullptr || Target->Closed) {
    // The firmware may have reused a closed event's memory by now.
    Board.ReportMisuse(Target == nullptr ? "CloseEvent on an event never created" : "second CloseEvent of an event");
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  // Closing removes the event's registrations and any signal still queued.
  Target->Closed = true;
  // The entries in Notifies stay where they are; InstallProtocol passes over them because of the
  // Closed flag.
  Target->Pending = false;
  return Logged(Board, Line, Status);
}

EFI_STATUS EFIAPI SimInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  Platform &Board = Platform::Current();
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = Board.InstallProtocol(*Protocol, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  std::string Line = "RegisterProtocolNotify " + (Protocol ? GuidName(*Protocol) : std::string("null"));
  EFI_STATUS Status = Board.TakeInjected("RegisterProtocolNotify", u"");
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  SimEvent *Target = FindEvent(Board, Event);
  if (Target != nullptr && Target->Closed) {
    Board.ReportMisuse("RegisterProtocolNotify with a closed event");
  }
  if (Protocol == nullptr || Registration == nullptr || Target == nullptr || Target->Closed) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  // Only later installs look at this entry; instances already present signal nothing. The
  // registration value is the element's address, which stays valid as more are appended.
  Board.Notifies.push_back(ProtocolNotify{*Protocol, Target});
  *Registration = &Board.Notifies.back();
  return Logged(Board, Line, Status);
}

// Writes one log line on every path, while SimGetVariable around it records the structured entry.
EFI_STATUS GetVariableLogged(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                             UINTN *DataSize, VOID *Data) {
  Platform &Board = Platform::Current();
  std::string Line = "GetVariable " + Narrow(VariableName);
  EFI_STATUS Status = Board.TakeInjected("GetVariable", VariableName);
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  const Variable *Stored = Board.FindVariable(VariableName, *VendorGuid);
  if (Stored == nullptr) {
    return Logged(Board, Line, EFI_NOT_FOUND);
  }
  // The usual two-step read: for a 4-byte record, a call with size 0 sets *DataSize to 4 and gets
  // EFI_BUFFER_TOO_SMALL, and a second call with size 4 copies the bytes.
  if (*DataSize < Stored->Data.size()) {
    *DataSize = Stored->Data.size();
    return Logged(Board, Line, EFI_BUFFER_TOO_SMALL);
  }
  // Checked after the size, so a probe with size 0 and no buffer learns the needed size of a
  // non-empty record instead of being refused.
  if (Data == nullptr) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  // An empty record has no storage to copy from.
  if (!Stored->Data.empty()) {
    std::memcpy(Data, Stored->Data.data(), Stored->Data.size());
  }
  *DataSize = Stored->Data.size();
  if (Attributes != nullptr) {
    *Attributes = Stored->Attributes;
  }
  return Logged(Board, Line, Status);
}

EFI_STATUS SetVariableLogged(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                             VOID *Data) {
  Platform &Board = Platform::Current();
  char Detail[64];
  std::snprintf(Detail, sizeof(Detail), " attributes=0x%X size=%llu", Attributes, (unsigned long long)DataSize);
  std::string Line = "SetVariable " + Narrow(VariableName) + Detail;
  EFI_STATUS Status = Board.TakeInjected("SetVariable", VariableName);
  if (EFI_ERROR(Status)) {
    return Logged(Board, Line, Status);
  }
  if (VariableName == nullptr || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  auto Key = std::make_pair(std::u16string(VariableName), GuidKey(*VendorGuid));
  auto Existing = Board.Variables.find(Key);
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append write is an operation and not a stored attribute, so it is masked off before comparing
  // or storing. With UEFI's flag values, an append with 0x47 gives 0x7 and matches a variable
  // created with 0x7.
  UINT32 Kept = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Attributes 0, or a size of 0 without append write, deletes.
  if (Attributes == 0 || (DataSize == 0 && !Append)) {
    if (Existing == Board.Variables.end()) {
      return Logged(Board, Line, EFI_NOT_FOUND);
    }
    // Attributes of 0 delete the variable whatever it was created with; a delete by size 0 must
    // repeat the stored attributes exactly.
    if (Attributes != 0 && Attributes != Existing->second.Attributes) {
      return Logged(Board, Line, EFI_INVALID_PARAMETER);
    }
    Board.Variables.erase(Existing);
    return Logged(Board, Line, Status);
  }
  // The UEFI specification's SetVariable: counter-based authenticated write
  // access is deprecated and answered EFI_UNSUPPORTED; a time-based
  // authenticated write must carry an EFI_VARIABLE_AUTHENTICATION_2
  // descriptor whose signature verifies, and this store holds no keys, so
  // every such payload fails validation: EFI_SECURITY_VIOLATION.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return Logged(Board, Line, EFI_UNSUPPORTED);
  }
  // Has to follow the counter-based test: StorableAttributes refuses that flag as well and would
  // turn EFI_UNSUPPORTED into EFI_INVALID_PARAMETER.
  if (!StorableAttributes(Kept)) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return Logged(Board, Line, EFI_SECURITY_VIOLATION);
  }
  // A variable keeps the attributes it was created with; a rewrite with
  // others changes nothing.
  if (Existing != Board.Variables.end() && Existing->second.Attributes != Kept) {
    return Logged(Board, Line, EFI_INVALID_PARAMETER);
  }
  // Append write adds the data to the end of the stored value, or creates
  // the variable when there is none.
  if (Append && Existing != Board.Variables.end()) {
    Existing->second.Data.insert(Existing->second.Data.end(), Bytes, Bytes + DataSize);
  } else if (DataSize != 0) {
    // Reached by a plain write, which replaces the whole value, and by a first append. An append
    // of no bytes to a missing variable creates nothing and still returns Status.
    Board.Variables[Key] = Variable{Kept, std::vector<UINT8>(Bytes, Bytes + DataSize)};
  }
  return Logged(Board, Line, Status);
}

// CallsIndex depends on when this runs. SimSetVariable calls it before its line is logged and
// SimGetVariable after, so with 5 lines already in Calls a Set entry carries 5, the index of its
// own line, and a Get entry carries 6, one past it.
VariableEvent VariableCall(Platform &Board, VariableEvent::Kind What, const CHAR16 *VariableName, EFI_STATUS Status) {
  VariableEvent Event;
  Event.What = What;
  Event.Name = VariableName == nullptr ? std::u16string() : std::u16string(VariableName);
  Event.Status = Status;
  Event.CallsIndex = Board.Calls.size();
  Event.SmbusTransactions = Board.SmbusTransactions;
  return Event;
}

EFI_STATUS EFIAPI SimGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  // Saved now because the call overwrites *DataSize with the stored length.
  UINTN SizeIn = DataSize == nullptr ? 0 : *DataSize;
  EFI_STATUS Status = GetVariableLogged(VariableName, VendorGuid, Attributes, DataSize, Data);
  VariableEvent Event = VariableCall(Board, VariableEvent::Kind::Get, VariableName, Status);
  Event.SizeIn = SizeIn;
  Event.SizeOut = DataSize == nullptr ? 0 : *DataSize;
  if (!EFI_ERROR(Status)) {
    Event.Attributes = Attributes == nullptr ? 0 : *Attributes;
    const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
    // On success *DataSize holds the number of bytes in the record, so exactly those are copied,
    // not the whole buffer the caller offered.
    Event.Data.assign(Bytes, Bytes + Event.SizeOut);
  }
  Board.VariableLog.push_back(std::move(Event));
  return Status;
}

EFI_STATUS EFIAPI SimSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, VOID *Data) {
  Platform &Board = Platform::Current();
  Board.BeforeService();
  // Built before the write is judged, so a refused write is also recorded with its attributes and
  // bytes. The real status is filled in afterwards.
  VariableEvent Event = VariableCall(Board, VariableEvent::Kind::Set, VariableName, EFI_SUCCESS);
  Event.Attributes = Attributes;
  Event.SizeIn = DataSize;
  Event.SizeOut = DataSize;
  if (Data != nullptr) {
    const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
    Event.Data.assign(Bytes, Bytes + DataSize);
  }
  EFI_STATUS Status = SetVariableLogged(VariableName, VendorGuid, Attributes, DataSize, Data);
  Event.Status = Status;
  Board.VariableLog.push_back(std::move(Event));
  return Status;
}

}  // namespace

Platform::Platform() {
  if (CurrentPlatform != nullptr) {
    std::fprintf(stderr, "sim: one simulated platform at a time\n");
    std::abort();
  }
  CurrentPlatform = this;
  BootServices_.RaiseTPL = SimRaiseTpl;
  BootServices_.RestoreTPL = SimRestoreTpl;
  BootServices_.AllocatePool = SimAllocatePool;
  BootServices_.FreePool = SimFreePool;
  BootServices_.CreateEvent = SimCreateEvent;
  BootServices_.SignalEvent = SimSignalEvent;
  BootServices_.CloseEvent = SimCloseEvent;
  BootServices_.InstallProtocolInterface = SimInstallProtocolInterface;
  BootServices_.RegisterProtocolNotify = SimRegisterProtocolNotify;
  RuntimeServices_.GetVariable = SimGetVariable;
  RuntimeServices_.SetVariable = SimSetVariable;
  // The tables are members of this object, so the pointers hold only while the board stays at one
  // address.
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  // A present controller that finishes every transaction at once.
  PortReadDefault[SMBUS_HOST_STATUS] = SMBUS_STATUS_COMPLETED;
}

// With a hook that returns, this returns too, so a service must still refuse the bad call itself
// afterwards.
VOID Platform::ReportMisuse(const std::string &Message) {
  if (OnMisuse) {
    OnMisuse(Message);
    return;
  }
  std::fprintf(stderr, "sim: %s\n", Message.c_str());
  std::abort();
}

Platform::~Platform() {
  for (VOID *Buffer : Pool_) {
    std::free(Buffer);
  }
  CurrentPlatform = nullptr;
}

VOID *Platform::PoolAllocate(UINTN Size) {
  // Memory comes zero-filled, and a request for 0 bytes still gets one byte and so an address of
  // its own.
  VOID *Buffer = std::calloc(1, Size == 0 ? 1 : Size);
  Pool_.push_back(Buffer);
  return Buffer;
}

// Only a pointer recorded in Pool_ reaches free; one that is not there, such as a buffer already
// released, is ignored.
VOID Platform::PoolFree(VOID *Buffer) {
  for (UINTN Index = 0; Index < Pool_.size(); Index++) {
    if (Pool_[Index] == Buffer) {
      Pool_.erase(Pool_.begin() + (std::ptrdiff_t)Index);
      std::free(Buffer);
      return;
    }
  }
}

Platform &Platform::Current() {
  if (CurrentPlatform == nullptr) {
    std::fprintf(stderr, "sim: driver code ran with no simulated platform\n");
    std::abort();
  }
  return *CurrentPlatform;
}

// With UEFI's flag values, 0x7 and 0xF pass. 0x5 fails for runtime access without boot service
// access, 0xB fails for a hardware error record without runtime access, and 0x47 fails for append
// write.
bool StorableAttributes(UINT32 Attributes) {
  constexpr UINT32 Access = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 Known =
      Access | EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (Attributes == 0 || (Attributes & ~Known) != 0) {
    return false;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return false;
  }
  return (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) == 0 || (Attributes & Access) == Access;
}

// Staging goes straight to the map: it is not logged, takes no planned fault and does not count in
// VariableWrites. An existing record of the same name and GUID is replaced.
VOID Platform::StoreVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data) {
  if (!StorableAttributes(Attributes)) {
    char Text[96];
    std::snprintf(Text, sizeof(Text), "record %s staged with attributes 0x%X, which no store holds",
                  Narrow(Name).c_str(), Attributes);
    // If a hook takes the report and returns, the record is stored all the same.
    ReportMisuse(Text);
  }
  Variables[std::make_pair(std::u16string(Name), GuidKey(Guid))] = Variable{Attributes, std::move(Data)};
}

// The pointer leads into the map: it stays valid until the variable is erased, and a rewrite
// changes what it shows.
const Variable *Platform::FindVariable(const CHAR16 *Name, const EFI_GUID &Guid) const {
  auto Found = Variables.find(std::make_pair(std::u16string(Name), GuidKey(Guid)));
  return Found == Variables.end() ? nullptr : &Found->second;
}

// Statuses queue up per service and name. Queuing EFI_SUCCESS and then EFI_DEVICE_ERROR lets the
// first matching call through and fails the second.
VOID Platform::InjectStatus(const std::string &Service, const std::u16string &Name, EFI_STATUS Status) {
  Injected_[std::make_pair(Service, Name)].push_back(Status);
}

VOID Platform::ClearInjected() { Injected_.clear(); }

EFI_STATUS Platform::TakeInjected(const std::string &Service, const std::u16string &Name) {
  EFI_STATUS Planned = EFI_SUCCESS;
  // Faults is asked first so that it numbers the call whatever is queued. When it answers, the
  // queued status is not used up and waits for the next matching call. A service must come here
  // once per call, or the numbering shifts.
  if (Faults != nullptr && Faults->Answers(Service, Planned)) {
    return Planned;
  }
  auto Found = Injected_.find(std::make_pair(Service, Name));
  if (Found == Injected_.end() || Found->second.empty()) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Found->second.front();
  Found->second.pop_front();
  return Status;
}

// Counts attempts, refused ones included, because a SetVariable line is logged whatever the
// outcome.
UINTN Platform::VariableWrites() const {
  UINTN Count = 0;
  for (const std::string &Line : Calls) {
    Count += Line.rfind("SetVariable", 0) == 0 ? 1 : 0;
  }
  return Count;
}

UINTN Platform::OpenEvents() const {
  UINTN Count = 0;
  for (const SimEvent &Event : Events) {
    Count += Event.Closed ? 0 : 1;
  }
  return Count;
}

EFI_HANDLE Platform::InstallProtocol(const EFI_GUID &Protocol, VOID *Interface) {
  if (Down) {
    std::fprintf(stderr, "sim: protocol installed on a platform that has reset\n");
    std::abort();
  }
  // The handle is just a number, 0x1000 for the board's first install, and must not be
  // dereferenced. Restart does not set the counter back, so later starts get new values.
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(NextHandle_++);
  Protocols.push_back(InstalledProtocol{Handle, Protocol, Interface});
  // Logged before the dispatch, so this line precedes those its notifications cause.
  Calls.push_back("InstallProtocolInterface " + GuidName(Protocol));
  // Every open event registered for the protocol is signalled. Only a
  // notify-signal event has its function queued by that; a signal on an
  // event already queued does not queue it twice.
  for (ProtocolNotify &Notify : Notifies) {
    SimEvent &Event = *Notify.Event;
    if (Notify.Protocol == Protocol && !Event.Closed && (Event.Type & EVT_NOTIFY_SIGNAL) != 0 && !Event.Pending) {
      Event.Pending = true;
      // Numbers are given in registration order, so at equal levels the events queued here run in
      // the order they were registered.
      Event.Sequence = NextSequence();
    }
  }
  DispatchPending();
  return Handle;
}

VOID Platform::DispatchPending() {
  // Notifications run when the level drops below theirs: highest level
  // first, then in the order they were signalled.
  while (!Down) {
    // The search starts afresh after each run, because a notify function may signal, create or
    // close events. At level 4, with A at 8, B at 16 and C at 8 signalled in that order, B runs
    // first, then A, then C.
    SimEvent *Next = nullptr;
    for (SimEvent &Event : Events) {
      if (Event.Pending && !Event.Closed && Event.NotifyTpl > Tpl &&
          (Next == nullptr || Event.NotifyTpl > Next->NotifyTpl ||
           (Event.NotifyTpl == Next->NotifyTpl && Event.Sequence < Next->Sequence))) {
        Next = &Event;
      }
    }
    if (Next == nullptr) {
      return;
    }
    // Cleared before the function runs, so the function can signal its own event again; that
    // signal waits until the function has returned.
    Next->Pending = false;
    EFI_TPL Saved = Tpl;
    // While the function runs, a dispatch nested inside it starts only events of a strictly higher
    // level, unless the function lowers the level itself.
    Tpl = Next->NotifyTpl;
    EFI_EVENT_NOTIFY Function = Next->NotifyFunction;
    VOID *Context = Next->NotifyContext;
    EFI_EVENT Handle = Next;
    VariableEvent Begin;
    Begin.What = VariableEvent::Kind::PassBegin;
    Begin.Function = Function;
    Begin.CallsIndex = Calls.size();
    Begin.SmbusTransactions = SmbusTransactions;
    VariableLog.push_back(Begin);
    // Control comes back here even when the function ended in Halt or CutPower, so the PassEnd
    // entry is still written and the level restored. The loop then stops because Down is set.
    NotifyEnds.push_back(RunGuarded([Function, Handle, Context] { Function(Handle, Context); }));
    VariableEvent End;
    End.What = VariableEvent::Kind::PassEnd;
    End.Function = Function;
    End.End = NotifyEnds.back();
    End.CallsIndex = Calls.size();
    End.SmbusTransactions = SmbusTransactions;
    VariableLog.push_back(End);
    Tpl = Saved;
  }
}

VOID Platform::Restart() {
  Decisions.clear();
  Events.clear();
  Notifies.clear();
  Protocols.clear();
  Calls.clear();
  Ports.clear();
  PciReads.clear();
  NotifyEnds.clear();
  SmbusText.clear();
  SmbusTransactions = 0;
  VariableLog.clear();
  DelayPortWrites = 0;
  Tpl = TPL_APPLICATION;
  Down = false;
  ResetRequested_ = false;
}

UINTN Platform::CountPortWrites(UINT16 Port, UINT8 Value) const {
  UINTN Count = 0;
  for (const PortAccess &Access : Ports) {
    Count += (Access.Write && Access.Port == Port && Access.Value == Value) ? 1 : 0;
  }
  return Count;
}

UINTN Platform::CountPortReads(UINT16 Port) const {
  UINTN Count = 0;
  for (const PortAccess &Access : Ports) {
    Count += (!Access.Write && Access.Port == Port) ? 1 : 0;
  }
  return Count;
}

std::vector<UINT8> &Platform::PlaceFunction(UINT8 Bus, UINT8 Device, UINT8 Function) {
  // Bus, device and function packed as in a PCI address: bus 0, device 0x14, function 3 gives 0xA0
  // | 3 = 0xA3. MmioRead builds the same key, so the two must change together.
  UINT32 Key = ((UINT32)Bus << 8) | ((UINT32)Device << 3) | Function;
  auto Found = PciFunctions.find(Key);
  if (Found == PciFunctions.end()) {
    // 4096 bytes cover every 12-bit register offset MmioRead can form, so the vector must keep
    // that size. Bytes not set in a placed function read as 0, unlike those of an absent one.
    Found = PciFunctions.emplace(Key, std::vector<UINT8>(4096, 0)).first;
  }
  return Found->second;
}

VOID Platform::SetPciByte(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value) {
  // Places the function if needed; at() throws for a register beyond 4095.
  PlaceFunction(Bus, Device, Function).at(Register) = Value;
}

std::vector<std::string> Platform::PciReadLines() const {
  std::vector<std::string> Lines;
  for (const PciRead &Read : PciReads) {
    char Line[32];
    std::snprintf(Line, sizeof(Line), "%X:%X.%X %02X", Read.Bus, Read.Device, Read.Function, Read.Register);
    Lines.push_back(Line);
  }
  return Lines;
}

UINT32 Platform::Cpuid(UINT32 Leaf) { return Leaf == CPUID_EXTENDED_SIGNATURE ? CpuidSignature : 0; }

VOID Platform::PortWrite(UINT16 Port, UINT8 Value) {
  // These writes return before Ports is touched, so CountPortWrites does not see them.
  if (CountDelayPorts && (Port == IO_DELAY_PORT_FIRST || Port == IO_DELAY_PORT_SECOND)) {
    DelayPortWrites++;
    return;
  }
  Ports.push_back(PortAccess{true, Port, Value});
  // Command and address are only latched here and take effect when the start value is written, so
  // a driver must write both before it.
  if (Port == SMBUS_HOST_COMMAND) {
    SmbusCommand_ = Value;
  } else if (Port == SMBUS_TRANSMIT_ADDRESS) {
    SmbusAddress_ = Value;
  } else if (Port == SMBUS_HOST_CONTROL && Value == SMBUS_START_SEND_BYTE) {
    // Every start counts, whichever device is addressed; a character is added only for the debug
    // device on a present host.
    SmbusTransactions++;
    if (!SmbusHostAbsent && SmbusAddress_ == SMBUS_DEBUG_DEVICE_WRITE) {
      SmbusText.push_back((char)SmbusCommand_);
    }
  } else if (Port == RESET_CONTROL_PORT && Value == RESET_CONTROL_HARD_RESET) {
    // The request is only noted. Driver code keeps running until it halts, and Halt then reports a
    // reset instead of a plain halt.
    ResetRequested_ = true;
  }
}

// An absent SMBus host comes first and uses up no scripted value, then the script, then the
// default. A script of 1, 2 with a default of 0x40 gives 1, 2 and then 0x40 on every later read.
UINT8 Platform::PortRead(UINT16 Port) {
  UINT8 Value = UNCLAIMED_PORT;
  auto Script = PortReadScript.find(Port);
  if (SmbusHostAbsent && Port >= SMBUS_HOST_STATUS && Port <= SMBUS_TRANSMIT_ADDRESS) {
    Value = UNCLAIMED_PORT;
  } else if (Script != PortReadScript.end() && !Script->second.empty()) {
    Value = Script->second.front();
    Script->second.pop_front();
  } else if (PortReadDefault.count(Port) != 0) {
    Value = PortReadDefault[Port];
  }
  Ports.push_back(PortAccess{false, Port, Value});
  return Value;
}

UINT8 Platform::MmioRead(UINTN Address) {
  if (Address < PCI_CONFIG_WINDOW_BASE || Address >= PCI_CONFIG_WINDOW_BASE + (PCI_CONFIG_WINDOW_BUSES << 20)) {
    std::fprintf(stderr, "sim: memory read at 0x%llX outside the PCI configuration window\n",
                 (unsigned long long)Address);
    std::abort();
  }
  UINTN Offset = Address - PCI_CONFIG_WINDOW_BASE;
  PciRead Read{(UINT8)(Offset >> 20), (UINT8)((Offset >> 15) & 0x1F), (UINT8)((Offset >> 12) & 0x07),
               (UINT16)(Offset & 0xFFF)};
  PciReads.push_back(Read);
  if (PciSource) {
    return PciSource(Read);
  }
  UINT32 Key = ((UINT32)Read.Bus << 8) | ((UINT32)Read.Device << 3) | Read.Function;
  auto Found = PciFunctions.find(Key);
  return Found == PciFunctions.end() ? PCI_ABSENT : Found->second[Read.Register];
}

VOID Platform::Halt() {
  if (ResetRequested_) {
    Resets++;
    Calls.push_back("Reset");
  } else {
    Calls.push_back("Halt");
  }
  Down = true;
  // With no guard there is no frame to jump back to, so the run stops.
  if (Guard_ == nullptr) {
    std::fprintf(stderr, "sim: the processor halted outside driver code\n");
    std::abort();
  }
  // Set before the jump, since RunGuarded returns this value. The jump runs no destructors, so no
  // frame between here and the guard may hold an object that needs one.
  GuardEnd_ = ResetRequested_ ? NotifyEnd::Reset : NotifyEnd::Halted;
  std::longjmp(*Guard_, 1);
}

// Services call this before they build a log line or change anything; later, the jump out of
// CutPower would skip string destructors and could leave a call half done.
VOID Platform::BeforeService() {
  // Nothing of the call exists yet that the cut would have to unwind.
  if (Faults != nullptr && Faults->CutsNext()) {
    CutPower();
  }
}

// The call being cut is neither logged nor numbered. A FaultPlan left unchanged would therefore
// cut the first numbered call after Restart as well, so clear it first.
VOID Platform::CutPower() {
  Calls.push_back("PowerCut");
  Down = true;
  if (Guard_ == nullptr) {
    std::fprintf(stderr, "sim: the power failed outside driver code\n");
    std::abort();
  }
  GuardEnd_ = NotifyEnd::PowerCut;
  std::longjmp(*Guard_, 1);
}

std::string GuidName(const EFI_GUID &Guid) {
  if (Guid == EFI_METRONOME_ARCH_PROTOCOL_GUID) {
    return "Metronome";
  }
  if (Guid == EFI_PCI_IO_PROTOCOL_GUID) {
    return "PciIo";
  }
  // Only the first three fields are printed, so GUIDs that differ in their last eight bytes look
  // alike in the log.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X", Guid.Data1, Guid.Data2, Guid.Data3);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  static const std::map<EFI_STATUS, std::string> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
  };
  // A status outside the table prints as a hexadecimal number; adding a name changes the log lines
  // that carry it.
  auto Found = Names.find(Status);
  if (Found != Names.end()) {
    return Found->second;
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", (unsigned long long)Status);
  return Text;
}

// Null gives an empty string. Each UTF-16 unit outside ASCII becomes one question mark, so the
// length in units is kept.
std::string Narrow(const CHAR16 *Text) {
  std::string Result;
  for (; Text != nullptr && *Text != 0; Text++) {
    Result.push_back(*Text < 0x80 ? (char)*Text : '?');
  }
  return Result;
}

}  // namespace sim
