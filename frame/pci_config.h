// The platform's memory-mapped PCI configuration window.
#pragma once

#include "frame/uefi.h"

constexpr UINTN PCI_CONFIG_WINDOW_BASE = 0xF8000000;
// 64 MiB of window: one MiB per bus, buses 0 to 63.
constexpr UINTN PCI_CONFIG_WINDOW_BUSES = 64;
constexpr UINT8 PCI_ABSENT = 0xFF;

// Registers of the standard configuration header that the probe reads: the
// base class code, and a bridge's secondary bus number.
constexpr UINT16 PCI_BASE_CLASS = 0x0B;
constexpr UINT16 PCI_SECONDARY_BUS = 0x19;

// Base class codes.
constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;

constexpr UINTN PciConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return PCI_CONFIG_WINDOW_BASE + ((UINTN)Bus << 20) + ((UINTN)(Device & 0x1F) << 15) +
         ((UINTN)(Function & 0x07) << 12) + (Register & 0xFFF);
}

static_assert(PciConfigAddress(0, 1, 1, 0x19) == 0xF8009019, "0:1.1 secondary bus");
static_assert(PciConfigAddress(0, 1, 2, 0x19) == 0xF800A019, "0:1.2 secondary bus");
static_assert(PciConfigAddress(63, 31, 7, 0xFFF) == 0xFBFFFFFF, "last byte of the window");
