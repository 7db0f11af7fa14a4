// The simulated board holds the drivers to the rules real firmware holds
// them to: which events a protocol installation notifies, what a variable
// store accepts, and which event calls are mistakes.
#include "debug/debug_print.h"
#include "debug/smbus_registers.h"
#include "tests/drivers/board.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

int Runs = 0;
VOID EFIAPI CountRun(EFI_EVENT, VOID *) { Runs++; }

class BoardRulesTest : public BoardTest {
 protected:
  std::vector<std::string> Misuses;

  BoardRulesTest() {
    Board.OnMisuse = [this](const std::string &Message) { Misuses.push_back(Message); };
    Runs = 0;
  }

  EFI_EVENT Create(UINT32 Type) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Board.BootServices()->CreateEvent(Type, TPL_CALLBACK, CountRun, nullptr, &Event), EFI_SUCCESS);
    return Event;
  }
  EFI_EVENT CreateRegistered(UINT32 Type) {
    EFI_EVENT Event = Create(Type);
    VOID *Registration = nullptr;
    EXPECT_EQ(Board.BootServices()->RegisterProtocolNotify(&EFI_METRONOME_ARCH_PROTOCOL_GUID, Event, &Registration),
              EFI_SUCCESS);
    return Event;
  }
};

TEST_F(BoardRulesTest, OnlyNotifySignalEventsRunOnAnInstallation) {
  struct TypeCase {
    const char *Name;
    UINT32 Type;
    int Runs;
  };
  const TypeCase Cases[] = {
      {"notify signal", EVT_NOTIFY_SIGNAL, 1},
      {"notify wait", EVT_NOTIFY_WAIT, 0},
      {"no notification", 0, 0},
      {"timer with notify wait", EVT_TIMER | EVT_NOTIFY_WAIT, 0},
  };
  for (const TypeCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Runs = 0;
    EFI_EVENT Event = CreateRegistered(Case.Type);
    InstallMetronome();
    EXPECT_EQ(Runs, Case.Runs);
    EXPECT_EQ(Board.BootServices()->CloseEvent(Event), EFI_SUCCESS);
  }
  EXPECT_THAT(Misuses, IsEmpty());
}

TEST_F(BoardRulesTest, CreateEventRefusesWhatFirmwareRefuses) {
  EFI_EVENT Event = nullptr;
  EFI_BOOT_SERVICES *Services = Board.BootServices();
  EXPECT_EQ(Services->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, CountRun, nullptr, &Event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, CountRun, nullptr, &Event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, CountRun, nullptr, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Event, nullptr);
  EXPECT_EQ(Board.OpenEvents(), 0u);
}

TEST_F(BoardRulesTest, CreateEventIsLoggedWithEverythingItWasGiven) {
  EFI_EVENT Event = nullptr;
  int Context = 0;
  Board.FunctionNames[CountRun] = "CountRun";
  Board.BootServices()->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, CountRun, &Context, &Event);
  Board.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, nullptr, &Event);
  EXPECT_THAT(Board.Calls, ElementsAre("CreateEvent type=0x100 tpl=16 notify=CountRun context=set",
                                       "CreateEvent type=0x200 tpl=8 notify=CountRun context=null"));
}

TEST_F(BoardRulesTest, ClosingTwiceOrSignallingAClosedEventIsAMistake) {
  EFI_EVENT Event = CreateRegistered(EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Board.BootServices()->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_THAT(Misuses, IsEmpty());

  EXPECT_EQ(Board.BootServices()->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Board.BootServices()->SignalEvent(Event), EFI_INVALID_PARAMETER);
  VOID *Registration = nullptr;
  EXPECT_EQ(Board.BootServices()->RegisterProtocolNotify(&EFI_PCI_IO_PROTOCOL_GUID, Event, &Registration),
            EFI_INVALID_PARAMETER);
  int Unknown = 0;
  EXPECT_EQ(Board.BootServices()->CloseEvent(&Unknown), EFI_INVALID_PARAMETER);
  EXPECT_THAT(Misuses,
              ElementsAre("second CloseEvent of an event", "SignalEvent on a closed event",
                          "RegisterProtocolNotify with a closed event", "CloseEvent on an event never created"));

  InstallMetronome();
  EXPECT_EQ(Runs, 0);
}

// A write as the drivers make it, against a record stored with given
// attributes.
struct StoreCase {
  const char *Name;
  UINT32 Stored;  // 0: no record
  UINT32 Written;
  UINTN Size;
  EFI_STATUS Status;
  Bytes After;  // empty: no record
};

const Bytes OLD = {1, 2, 3};
const Bytes NEW = {7, 8};

TEST_F(BoardRulesTest, VariableStoreKeepsItsAttributeRules) {
  const StoreCase Cases[] = {
      {"same attributes", 0x7, 0x7, 2, EFI_SUCCESS, NEW},
      {"new record", 0, 0x3, 2, EFI_SUCCESS, NEW},
      {"other attributes", 0x7, 0x3, 2, EFI_INVALID_PARAMETER, OLD},
      {"attributes widened", 0x3, 0x7, 2, EFI_INVALID_PARAMETER, OLD},
      {"runtime without boot service access", 0, 0x5, 2, EFI_INVALID_PARAMETER, {}},
      {"unknown attribute bit", 0x7, 0x107, 2, EFI_INVALID_PARAMETER, OLD},
      {"hardware error record without runtime access", 0, 0xB, 2, EFI_INVALID_PARAMETER, {}},
      {"counter-based authenticated write", 0x7, 0x17, 2, EFI_UNSUPPORTED, OLD},
      {"time-based authenticated write without a descriptor", 0x27, 0x27, 2, EFI_SECURITY_VIOLATION, OLD},
      {"time-based authenticated write to a plain record", 0x7, 0x27, 2, EFI_SECURITY_VIOLATION, OLD},
      {"append write", 0x7, 0x47, 2, EFI_SUCCESS, {1, 2, 3, 7, 8}},
      {"append write of nothing", 0x7, 0x47, 0, EFI_SUCCESS, OLD},
      {"append write with other attributes", 0x7, 0x43, 2, EFI_INVALID_PARAMETER, OLD},
      {"append write creates", 0, 0x43, 2, EFI_SUCCESS, NEW},
      {"size zero deletes", 0x7, 0x7, 0, EFI_SUCCESS, {}},
      {"attributes zero delete", 0x3, 0, 2, EFI_SUCCESS, {}},
      {"deleting what is not there", 0, 0x7, 0, EFI_NOT_FOUND, {}},
  };
  for (const StoreCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Board.Variables.clear();
    if (Case.Stored != 0) {
      Board.StoreVariable(u"Record", SetupVariableGuid, Case.Stored, OLD);
    }
    Bytes Data = NEW;
    EXPECT_EQ(Board.RuntimeServices()->SetVariable(u"Record", &SetupVariableGuid, Case.Written, Case.Size, Data.data()),
              Case.Status);
    const sim::Variable *Stored = Board.FindVariable(u"Record", SetupVariableGuid);
    EXPECT_EQ(Stored == nullptr ? Bytes{} : Stored->Data, Case.After);
    if (Stored != nullptr) {
      // A record keeps the attributes it was created with.
      EXPECT_EQ(Stored->Attributes, Case.Stored != 0 ? Case.Stored : (Case.Written & ~EFI_VARIABLE_APPEND_WRITE));
      UINT32 Attributes = 0;
      UINTN Size = 16;
      UINT8 Buffer[16];
      EXPECT_EQ(Board.RuntimeServices()->GetVariable(u"Record", &SetupVariableGuid, &Attributes, &Size, Buffer),
                EFI_SUCCESS);
      EXPECT_EQ(Attributes, Stored->Attributes);
    }
  }
  EXPECT_THAT(Misuses, IsEmpty());
}

TEST_F(BoardRulesTest, RecordsStagedWithAttributesNoStoreHoldsAreAMistake) {
  for (UINT32 Attributes : {0x0u, 0x47u, 0x17u, 0x5u, 0x8u, 0x80u}) {
    Misuses.clear();
    Board.StoreVariable(u"Record", SetupVariableGuid, Attributes, OLD);
    EXPECT_EQ(Misuses.size(), 1u) << Attributes;
  }
  Misuses.clear();
  for (UINT32 Attributes : {0x1u, 0x2u, 0x3u, 0x6u, 0x7u, 0x27u, 0xFu}) {
    Board.StoreVariable(u"Record", SetupVariableGuid, Attributes, OLD);
  }
  EXPECT_THAT(Misuses, IsEmpty());
}

// Like q35, whose SMBus host is not at 0xB20: every status read gives 0xFF,
// which has end bits, so each character waits for one read only.
TEST_F(BoardRulesTest, AbsentSmbusHostAnswersAllOnesAndEndsEachWaitAtTheFirstRead) {
  Board.SmbusHostAbsent = true;
  Board.PortReadDefault[SMBUS_HOST_STATUS] = SMBUS_STATUS_BUSY;
  EXPECT_EQ(SmbusWaitDone(), 0xFF);
  EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), 1u);

  Board.Ports.clear();
  EXPECT_EQ(DebugPrint("AB\n"), 3u);
  EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), 4u);
  EXPECT_EQ(Board.CountPortWrites(IO_DELAY_PORT_FIRST, IO_DELAY_VALUE), 4u * (301 + 4));
  EXPECT_EQ(Board.SmbusTransactions, 4u);
  EXPECT_THAT(Board.SmbusText, IsEmpty());
}

}  // namespace
