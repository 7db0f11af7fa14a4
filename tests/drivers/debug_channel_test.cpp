// The debug console on the simulated board: each character one SMBus
// send-byte to the receiver at address 0x06, paced by the delay ports.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "debug/debug_print.h"
#include "debug/smbus_registers.h"
#include "sim/platform_sim.h"

namespace {

constexpr UINTN DELAYS_PER_POLL = 301;
constexpr UINTN POLL_LIMIT = 4096;
constexpr UINTN DELAYS_AFTER_BYTE = 4;

using Access = std::tuple<bool, UINT16, UINT8>;

Access Write(UINT16 Port, UINT8 Value) { return Access{true, Port, Value}; }
Access Read(UINT16 Port, UINT8 Value) { return Access{false, Port, Value}; }

class DebugChannelTest : public ::testing::Test {
 protected:
  sim::Platform Board;

  std::vector<Access> PortLog() const {
    std::vector<Access> Log;
    for (const sim::PortAccess &Entry : Board.Ports) {
      Log.push_back(Access{Entry.Write, Entry.Port, Entry.Value});
    }
    return Log;
  }
  UINTN DelayPairs() const {
    UINTN First = Board.CountPortWrites(IO_DELAY_PORT_FIRST, 0);
    EXPECT_EQ(Board.CountPortWrites(IO_DELAY_PORT_SECOND, 0), First);
    return First;
  }
};

void AddDelays(std::vector<Access> &Log, UINTN Pairs) {
  for (UINTN Pair = 0; Pair < Pairs; Pair++) {
    Log.push_back(Write(IO_DELAY_PORT_FIRST, 0));
    Log.push_back(Write(IO_DELAY_PORT_SECOND, 0));
  }
}

// The register map every side includes, against the numbers of the host
// register layout and the board.
TEST(SmbusRegisters, SitWhereTheBoardPutsThem) {
  const std::pair<UINT32, UINT32> Values[] = {
      {SMBUS_HOST_STATUS, 0xB20},
      {SMBUS_HOST_CONTROL, 0xB22},
      {SMBUS_HOST_COMMAND, 0xB23},
      {SMBUS_TRANSMIT_ADDRESS, 0xB24},
      {SMBUS_STATUS_BUSY, 0x01},
      {SMBUS_STATUS_COMPLETED, 0x02},
      {SMBUS_STATUS_DEVICE_ERROR, 0x04},
      {SMBUS_STATUS_BUS_COLLISION, 0x08},
      {SMBUS_STATUS_FAILED, 0x10},
      {SMBUS_STATUS_ENDED, 0x1E},
      {SMBUS_STATUS_CLEAR_ENDED, 0x1E},
      {SMBUS_STATUS_CLEAR_ALL, 0xFF},
      {SMBUS_START_SEND_BYTE, 0x44},
      {SMBUS_DEBUG_DEVICE_WRITE, 0x0C},
      {IO_DELAY_PORT_FIRST, 0xE0},
      {IO_DELAY_PORT_SECOND, 0xE1},
      {IO_DELAY_VALUE, 0x00},
  };
  for (const auto &Value : Values) {
    EXPECT_EQ(Value.first, Value.second);
  }
}

TEST_F(DebugChannelTest, SendsOneCharacterAsOneSendByteTransaction) {
  std::vector<Access> Expected = {
      Write(SMBUS_HOST_STATUS, 0x1E),
      Write(SMBUS_HOST_COMMAND, 'A'),
      Write(SMBUS_TRANSMIT_ADDRESS, 0x0C),
      Write(SMBUS_HOST_CONTROL, 0x44),
  };
  AddDelays(Expected, DELAYS_PER_POLL);
  Expected.push_back(Read(SMBUS_HOST_STATUS, 0x02));
  Expected.push_back(Write(SMBUS_HOST_STATUS, 0xFF));
  AddDelays(Expected, DELAYS_AFTER_BYTE);

  EXPECT_EQ(DebugPrint("A"), 1u);

  EXPECT_EQ(PortLog(), Expected);
  EXPECT_EQ(Board.SmbusText, "A");
  EXPECT_EQ(Board.SmbusTransactions, 1u);
}

TEST_F(DebugChannelTest, WaitEndsOnAnyEndBitOrAfterTheLastRead) {
  struct WaitCase {
    const char *Name;
    std::vector<UINT8> Script;
    UINT8 Then;
    UINTN Reads;
    UINT8 Returned;
  };
  const WaitCase Cases[] = {
      {"completed", {}, 0x02, 1, 0x02},
      {"device error", {}, 0x04, 1, 0x04},
      {"bus collision", {}, 0x08, 1, 0x08},
      {"failed", {}, 0x10, 1, 0x10},
      {"error with busy and high bits", {}, 0xE5, 1, 0xE5},
      {"nothing answers", {}, 0xFF, 1, 0xFF},
      {"busy and high bits do not end it", {0x01, 0x00, 0x20, 0x40, 0x80, 0xE1}, 0x02, 7, 0x02},
      {"never ends", {}, 0x01, POLL_LIMIT, 0x01},
  };
  for (const WaitCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Board.Ports.clear();
    Board.PortReadScript[SMBUS_HOST_STATUS].assign(Case.Script.begin(), Case.Script.end());
    Board.PortReadDefault[SMBUS_HOST_STATUS] = Case.Then;

    EXPECT_EQ(SmbusWaitDone(), Case.Returned);

    EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), Case.Reads);
    EXPECT_EQ(DelayPairs(), Case.Reads * DELAYS_PER_POLL);
    ASSERT_FALSE(Board.Ports.empty());
    EXPECT_EQ(PortLog().back(), Write(SMBUS_HOST_STATUS, 0xFF));
    EXPECT_EQ(Board.CountPortWrites(SMBUS_HOST_STATUS, 0xFF), 1u);
  }
}

TEST_F(DebugChannelTest, StatusThatNeverEndsCostsTheFullWaitPerCharacter) {
  Board.PortReadDefault[SMBUS_HOST_STATUS] = 0x01;

  EXPECT_EQ(DebugPrint("A"), 1u);

  EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), POLL_LIMIT);
  EXPECT_EQ(DelayPairs(), POLL_LIMIT * DELAYS_PER_POLL + DELAYS_AFTER_BYTE);
  EXPECT_EQ(Board.CountPortWrites(SMBUS_HOST_STATUS, 0xFF), 1u);
  EXPECT_EQ(Board.SmbusTransactions, 1u);
}

TEST_F(DebugChannelTest, AbandonedCharacterIsFollowedByTheNext) {
  Board.PortReadScript[SMBUS_HOST_STATUS].assign(POLL_LIMIT, 0x01);

  EXPECT_EQ(DebugPrint("AB"), 2u);

  // The second character gets a fresh poll count and ends at its first read.
  EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), POLL_LIMIT + 1);
  EXPECT_EQ(DelayPairs(), (POLL_LIMIT + 1) * DELAYS_PER_POLL + 2 * DELAYS_AFTER_BYTE);
  EXPECT_EQ(Board.SmbusText, "AB");
  EXPECT_EQ(Board.CountPortWrites(SMBUS_HOST_STATUS, 0x1E), 2u);
  EXPECT_EQ(Board.CountPortWrites(SMBUS_HOST_STATUS, 0xFF), 2u);
}

TEST_F(DebugChannelTest, SendsACarriageReturnBeforeEveryLineFeed) {
  struct LineCase {
    const char *Format;
    const char *Argument;
    std::string Sent;
    UINT32 Count;
  };
  const LineCase Cases[] = {
      {"\n", "", "\r\n", 1},
      {"\r\n", "", "\r\r\n", 2},
      {"a\nb\n\n", "", "a\r\nb\r\n\r\n", 5},
      {"%s|", "x\ny\r", "x\r\ny\r|", 5},
      {"\r", "", "\r", 1},
  };
  for (const LineCase &Case : Cases) {
    SCOPED_TRACE(Case.Sent);
    Board.Ports.clear();
    Board.SmbusText.clear();
    Board.SmbusTransactions = 0;

    EXPECT_EQ(DebugPrint(Case.Format, Case.Argument), Case.Count);

    EXPECT_EQ(Board.SmbusText, Case.Sent);
    EXPECT_EQ(Board.SmbusTransactions, Case.Sent.size());
  }
}

TEST_F(DebugChannelTest, SendsTheDiagnosticLines) {
  struct LineCase {
    const char *Format;
    UINTN Value;
    std::string Sent;
    UINT32 Count;
  };
  const LineCase Cases[] = {
      {"iGPUControl -> %x Before Reset\n", 0xFF, "iGPUControl -> FF Before Reset\r\n", 31},
      {"iGPUControl -> %x Before Reset\n", 0, "iGPUControl -> 0 Before Reset\r\n", 30},
      {"EXTVGA -> %x \n", 1, "EXTVGA -> 1 \r\n", 13},
  };
  for (const LineCase &Case : Cases) {
    SCOPED_TRACE(Case.Sent);
    Board.Ports.clear();
    Board.SmbusText.clear();
    Board.SmbusTransactions = 0;

    EXPECT_EQ(DebugPrint(Case.Format, Case.Value), Case.Count);

    EXPECT_EQ(Board.SmbusText, Case.Sent);
    EXPECT_EQ(Board.SmbusTransactions, Case.Count + 1u);
    EXPECT_EQ(Board.CountPortWrites(SMBUS_TRANSMIT_ADDRESS, 0x0C), Case.Count + 1u);
    EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), Case.Count + 1u);
  }
}

TEST_F(DebugChannelTest, EmptyTextSendsNothing) {
  EXPECT_EQ(DebugPrint(""), 0u);
  EXPECT_EQ(DebugPrint("%s", ""), 0u);

  EXPECT_TRUE(Board.Ports.empty());
  EXPECT_EQ(Board.SmbusTransactions, 0u);
}

TEST_F(DebugChannelTest, ZeroCharacterEndsSendingButIsCounted) {
  EXPECT_EQ(DebugPrint("ab%ccd\n", (UINTN)0), 6u);

  EXPECT_EQ(Board.SmbusText, "ab");
  EXPECT_EQ(Board.SmbusTransactions, 2u);
}

TEST_F(DebugChannelTest, SendsAFullTextWhole) {
  // 255 characters, every third a line feed; what lies past them is cut.
  std::string Text;
  std::string Sent;
  for (UINTN Index = 0; Index < 300; Index++) {
    char Character = (Index % 3 == 2) ? '\n' : (char)('a' + Index % 26);
    if (Index < DEBUG_TEXT_SIZE - 1) {
      Sent += (Character == '\n') ? "\r\n" : std::string(1, Character);
    }
    Text += Character;
  }

  EXPECT_EQ(DebugPrint("%s", Text.c_str()), DEBUG_TEXT_SIZE - 1);

  EXPECT_EQ(Board.SmbusText, Sent);
  EXPECT_EQ(Board.SmbusTransactions, 255u + 85u);
}

}  // namespace
