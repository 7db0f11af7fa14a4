// Runs one notification pass of the driver on the simulated board and
// prints what it cost in firmware terms: variable reads and writes, PCI
// reads, port accesses, pool allocations, resets. Built once per driver;
// run under callgrind for an instruction count of the pass alone.
//
//   <driver>Bench metronome-quiet | metronome-commit | pciio-quiet | pciio-commit | debug-line
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "records/records.h"
#include "sim/driver_image.h"
#include "sim/platform_sim.h"

#if defined(DELIVERABLE_SetupSyncDxe)
#include "debug/debug_print.h"
static const AmdSetupLayout &Layout = AmdSetupLayoutA;
static const UINT32 Signature = 0x00A20F10;
#elif defined(DELIVERABLE_SetupSyncAltDxe)
static const AmdSetupLayout &Layout = AmdSetupLayoutB;
static const UINT32 Signature = 0x00660F01;
#else
#error "the bench is built for one driver"
#endif

namespace {

constexpr UINT32 STORED = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Records already in agreement: no display fitted, integrated graphics on
// auto, linked option on, custom P-state off with its control bytes pushed.
void StageQuiet(sim::Platform &Board, bool Commit) {
  std::vector<UINT8> Setup(SETUP_RECORD_SIZE, 0x5A);
  std::vector<UINT8> AmdSetup(Layout.Size, 0xA5);
  Setup[SetupField::LinkedOptionEnable.Offset] = 1;
  Setup[SetupField::LinkedOptionSelect.Offset] = 1;
  Setup[SetupField::iGPUControl.Offset] = 0xFF;
  Setup[SetupField::ExtVgaIgpuPolicy.Offset] = 0;
  Setup[SetupField::EXTVGA.Offset] = 0;
  Setup[SetupField::CustomPstateEnable.Offset] = 0;
  Setup[SetupField::CustomPstateCtrl1.Offset] = 0x81;
  Setup[SetupField::CustomPstateCtrl2.Offset] = 0x82;
  AmdSetup[Layout.AmdPstateBlock1.Ctrl.Offset] = 0x81;
  AmdSetup[Layout.AmdPstateBlock2.Ctrl.Offset] = 0x82;
  if (Layout.AmdIgpuControl.Offset != FIELD_ABSENT) {
    AmdSetup[Layout.AmdIgpuControl.Offset] = 0x0F;
  }
  if (Commit) {
    // A new custom P-state and a linked option switched off: both records
    // change and the platform restarts.
    Setup[SetupField::LinkedOptionSelect.Offset] = 2;
    Setup[SetupField::CustomPstateEnable.Offset] = 1;
    Setup[SetupField::CustomPstateFid.Offset] = 136;
    Setup[SetupField::CustomPstateDid.Offset] = 8;
    Setup[SetupField::CustomPstateVid.Offset] = 72;
  }
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED, Setup);
  Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED, AmdSetup);
}

// A display controller behind 0:1.1, newly fitted.
void FitDisplay(sim::Platform &Board) {
  Board.SetPciByte(0, 1, 1, 0x19, 1);
  Board.SetPciByte(1, 0, 0, 0x0B, 0x03);
}

size_t CountPrefix(const std::vector<std::string> &Lines, const char *Prefix) {
  size_t Count = 0;
  for (const std::string &Line : Lines) {
    Count += Line.rfind(Prefix, 0) == 0 ? 1 : 0;
  }
  return Count;
}

void Report(const char *Scenario, const sim::Platform &Board, size_t CallsBefore) {
  std::vector<std::string> Pass(Board.Calls.begin() + (long)CallsBefore, Board.Calls.end());
  size_t PortWrites = 0;
  size_t DelayWrites = 0;
  for (const sim::PortAccess &Access : Board.Ports) {
    PortWrites += Access.Write ? 1 : 0;
    DelayWrites += Access.Write && (Access.Port == 0xE0 || Access.Port == 0xE1) ? 1 : 0;
  }
  std::printf(
      "scenario=%s variable_reads=%zu variable_writes=%zu pci_reads=%zu port_reads=%zu "
      "port_writes=%zu delay_pairs=%zu smbus_transactions=%zu resets=%zu\n",
      Scenario, CountPrefix(Pass, "GetVariable"), CountPrefix(Pass, "SetVariable"), Board.PciReads.size(),
      Board.Ports.size() - PortWrites, PortWrites, DelayWrites / 2, (size_t)Board.SmbusTransactions,
      (size_t)Board.Resets);
}

void ReportEntry(const sim::Platform &Board) {
  std::string Pools;
  for (const std::string &Line : Board.Calls) {
    if (Line.rfind("AllocatePool", 0) == 0) {
      // "AllocatePool <type> <size>" as type:size.
      std::string Detail = Line.substr(std::strlen("AllocatePool "));
      std::replace(Detail.begin(), Detail.end(), ' ', ':');
      Pools += (Pools.empty() ? "" : ";") + Detail;
    }
  }
  std::printf("scenario=entry pool_allocations=%zu pool_sizes=%s\n", CountPrefix(Board.Calls, "AllocatePool"),
              Pools.empty() ? "-" : Pools.c_str());
}

}  // namespace

// The part callgrind counts: one protocol installation and the pass it
// signals, nothing of the staging.
extern "C" __attribute__((noinline)) void BenchNotificationPass(sim::Platform *Board, const EFI_GUID *Protocol) {
  Board->InstallProtocol(*Protocol);
}

int main(int argc, char **argv) {
  std::string Scenario = argc > 1 ? argv[1] : "";
  sim::Platform Board;
  Board.CpuidSignature = Signature;
  bool Commit = Scenario.find("commit") != std::string::npos;
  if (Scenario == "debug-line") {
#if defined(DELIVERABLE_SetupSyncDxe)
    Board.RunGuarded([] { DebugPrint("EXTVGA -> %x \n", (UINTN)1); });
    Report("debug-line", Board, 0);
    return 0;
#else
    std::fprintf(stderr, "this driver has no debug console\n");
    return 2;
#endif
  }
  StageQuiet(Board, Commit);
  if (sim::StartDriverImage(Board) != EFI_SUCCESS) {
    std::fprintf(stderr, "the driver entry failed\n");
    return 1;
  }
  if (Scenario == "entry") {
    ReportEntry(Board);
    return 0;
  }
  const EFI_GUID *Protocol = nullptr;
  if (Scenario.rfind("metronome-", 0) == 0) {
    Protocol = &EFI_METRONOME_ARCH_PROTOCOL_GUID;
  } else if (Scenario.rfind("pciio-", 0) == 0) {
    Protocol = &EFI_PCI_IO_PROTOCOL_GUID;
    if (Commit) {
      FitDisplay(Board);
    }
  } else {
    std::fprintf(stderr, "unknown scenario '%s'\n", Scenario.c_str());
    return 2;
  }
  size_t CallsBefore = Board.Calls.size();
  Board.Ports.clear();
  Board.PciReads.clear();
  BenchNotificationPass(&Board, Protocol);
  Report(Scenario.c_str(), Board, CallsBefore);
  return 0;
}
