// The story-telling side of the host tests: a simulated board with the two
// records staged, the driver under test started on it, protocols installed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/records.h"
#include "sim/driver_image.h"
#include "sim/platform_sim.h"

#if defined(DELIVERABLE_SetupSyncDxe)
inline constexpr const AmdSetupLayout &DriverLayout = AmdSetupLayoutA;
inline constexpr bool DriverServesAlt = false;
#elif defined(DELIVERABLE_SetupSyncAltDxe)
inline constexpr const AmdSetupLayout &DriverLayout = AmdSetupLayoutB;
inline constexpr bool DriverServesAlt = true;
#else
#error "tests are built for one deliverable"
#endif

using Bytes = std::vector<UINT8>;

constexpr UINT32 STORED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Signatures the gate admits for each deliverable (CPUID 0x80000001 EAX).
constexpr UINT32 MAIN_SIGNATURE = 0x00A20F10;
constexpr UINT32 ALT_SIGNATURE = 0x00660F01;

// Records whose every opaque byte is distinct from its neighbours, with the
// interpreted fields already in agreement: a start over them changes nothing.
Bytes QuietSetup();
Bytes QuietAmdSetup(const AmdSetupLayout &Layout);

class BoardTest : public ::testing::Test {
 protected:
  sim::Platform Board;
  Bytes Setup = QuietSetup();
  Bytes AmdSetup = QuietAmdSetup(DriverLayout);

  BoardTest();

  // Stores both records as the board firmware left them.
  void Stage();
  EFI_STATUS Start() { return sim::StartDriverImage(Board); }
  void StageAndStart() {
    Stage();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  void InstallMetronome() { Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID); }
  void InstallPciIo() { Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID); }
  // The restart: the store survives, the driver is loaded and started anew.
  void Reboot() {
    Board.Restart();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }

  Bytes StoredSetup() const;
  Bytes StoredAmdSetup() const;
  // Variable and reset lines of the call log, without the entry's calls.
  std::vector<std::string> RecordCalls() const;
};
