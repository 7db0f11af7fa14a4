/*
 * Changes what reads of the PCI configuration window return by remapping its addresses in the
 * active page tables. PlantPciWindow builds pages of chosen register values and gives each
 * function's 4 KiB slot either its own page or a shared all-ones page, while MapPciWindowOnto
 * redirects the window to another physical range in 2 MiB pages. Both find the directory entries
 * with LocateWindowDirectory and then change them with WriteWindowDirectory. The new tables and
 * images are in live use afterwards, so their memory must stay allocated.
 */
#include "e2e/harness/pci_window.h"

#include "e2e/harness/console.h"
#include "frame/pci_config.h"

constexpr UINT64 PAGE_SIZE = 0x1000;
constexpr UINT64 LARGE_PAGE_SIZE = 0x200000;
constexpr UINT64 ENTRIES_PER_TABLE = 512;
// Each bus takes 1 MiB of the window, so one large page covers two buses.
constexpr UINT64 WINDOW_LARGE_PAGES = PCI_CONFIG_WINDOW_SIZE / LARGE_PAGE_SIZE;

constexpr UINT64 PTE_PRESENT = 1ULL << 0;
constexpr UINT64 PTE_WRITABLE = 1ULL << 1;
constexpr UINT64 PTE_USER = 1ULL << 2;
constexpr UINT64 PTE_WRITE_THROUGH = 1ULL << 3;
constexpr UINT64 PTE_CACHE_DISABLE = 1ULL << 4;
constexpr UINT64 PTE_LARGE = 1ULL << 7;
constexpr UINT64 PTE_NO_EXECUTE = 1ULL << 63;
constexpr UINT64 PTE_ADDRESS = 0x000FFFFFFFFFF000ULL;
constexpr UINT64 PTE_ADDRESS_1G = 0x000FFFFFC0000000ULL;
// Low flag bits of a 1 GiB leaf, PAT (bit 12) included; a 2 MiB leaf keeps
// them in the same places.
constexpr UINT64 PTE_LARGE_FLAGS = 0x1FFF;

constexpr UINT64 CR0_WRITE_PROTECT = 1ULL << 16;
constexpr UINT64 CR4_GLOBAL_PAGES = 1ULL << 7;
constexpr UINT64 RFLAGS_INTERRUPTS = 1ULL << 9;

constexpr UINTN MAX_PLANTED_FUNCTIONS = 32;
constexpr UINT16 PLANTED_VENDOR_ID = 0x1022;

static_assert(PCI_CONFIG_WINDOW_BASE % LARGE_PAGE_SIZE == 0, "window starts on a large page");

static UINT64 ReadCr0() {
  UINT64 Value;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
static VOID WriteCr0(UINT64 Value) { __asm__ volatile("mov %0, %%cr0" : : "r"(Value) : "memory"); }
static UINT64 ReadCr3() {
  UINT64 Value;
  __asm__ volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}
static VOID WriteCr3(UINT64 Value) { __asm__ volatile("mov %0, %%cr3" : : "r"(Value) : "memory"); }
static UINT64 ReadCr4() {
  UINT64 Value;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
static VOID WriteCr4(UINT64 Value) { __asm__ volatile("mov %0, %%cr4" : : "r"(Value) : "memory"); }
// Returns the earlier flags so that RestoreInterrupts turns interrupts on only if they were on
// before.
static UINT64 SaveAndDisableInterrupts() {
  UINT64 Flags;
  __asm__ volatile("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  return Flags;
}
static VOID RestoreInterrupts(UINT64 Flags) {
  if ((Flags & RFLAGS_INTERRUPTS) != 0) {
    __asm__ volatile("sti" : : : "memory");
  }
}

// Uses a physical address as a pointer, which relies on the identity mapping UEFI sets up for boot
// services.
static UINT64 *Table(UINT64 Entry) { return (UINT64 *)(UINTN)(Entry & PTE_ADDRESS); }

// Bus 1, device 1, function 1 gives 0x109. The masks matter because PlantPciWindow passes shifted
// window offsets that still carry bits of the neighbouring fields.
static UINTN FunctionKey(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return ((UINTN)Bus << 8) | ((UINTN)(Device & 0x1F) << 3) | (Function & 0x07);
}

// The page directory entries that map the window, in the firmware's own
// tables. A window inside a 1 GiB page gets SpareDirectory, filled to keep
// the rest of that gigabyte as it was; the caller installs it with the new
// entries through WriteWindowDirectory.
static EFI_STATUS LocateWindowDirectory(UINT64 *SpareDirectory, UINT64 **Directory, UINT64 **PdptSlot,
                                        UINT64 *NewPdptEntry) {
  UINT64 Window = PCI_CONFIG_WINDOW_BASE;
  UINT64 *Pml4 = (UINT64 *)(UINTN)(ReadCr3() & PTE_ADDRESS);
  // Four-level paging: address bits 47 to 39 pick this entry, bits 38 to 30 the next level's and
  // bits 29 to 21 the directory entry.
  UINT64 Pml4Entry = Pml4[(Window >> 39) & 0x1FF];
  if ((Pml4Entry & PTE_PRESENT) == 0) {
    return EFI_NOT_FOUND;
  }
  UINT64 *Pdpt = Table(Pml4Entry);
  *PdptSlot = &Pdpt[(Window >> 30) & 0x1FF];
  UINT64 PdptEntry = **PdptSlot;
  if ((PdptEntry & PTE_PRESENT) == 0) {
    return EFI_NOT_FOUND;
  }
  UINT64 *Full;
  *NewPdptEntry = 0;
  if ((PdptEntry & PTE_LARGE) != 0) {
    UINT64 Base = PdptEntry & PTE_ADDRESS_1G;
    // Entry 3, for example, maps Base + 0x600000 with the permission and cache bits of the old 1
    // GiB page.
    for (UINT64 Index = 0; Index < ENTRIES_PER_TABLE; Index++) {
      SpareDirectory[Index] =
          (Base + Index * LARGE_PAGE_SIZE) | (PdptEntry & (PTE_LARGE_FLAGS | PTE_NO_EXECUTE)) | PTE_LARGE;
    }
    // The new upper entry allows writing and leaves out no-execute, because restrictions at that
    // level would cover the whole gigabyte. The 2 MiB entries carry them instead.
    Full = SpareDirectory;
    *NewPdptEntry = (UINT64)(UINTN)SpareDirectory | PTE_PRESENT | PTE_WRITABLE | (PdptEntry & PTE_USER);
  } else {
    // The firmware's directory is edited in place. NewPdptEntry stays 0, which tells
    // WriteWindowDirectory to leave the upper entry alone.
    Full = Table(PdptEntry);
  }
  *Directory = Full + ((Window >> 21) & 0x1FF);
  return EFI_SUCCESS;
}

static VOID WriteWindowDirectory(UINT64 *Directory, const UINT64 *Entries, UINT64 *PdptSlot, UINT64 NewPdptEntry) {
  // The firmware keeps its page tables read-only; supervisor writes get
  // through only while CR0.WP is clear.
  UINT64 Flags = SaveAndDisableInterrupts();
  UINT64 Cr0 = ReadCr0();
  WriteCr0(Cr0 & ~CR0_WRITE_PROTECT);
  // The window entries go in before the upper entry is switched, so a spare directory is complete
  // by the time the processor can walk it.
  for (UINT64 Large = 0; Large < WINDOW_LARGE_PAGES; Large++) {
    Directory[Large] = Entries[Large];
  }
  if (NewPdptEntry != 0) {
    *PdptSlot = NewPdptEntry;
  }
  WriteCr0(Cr0);
  // Reloading CR3 leaves global translations in the TLB. Turning CR4.PGE off and on again drops
  // those too, so no stale window address survives.
  UINT64 Cr4 = ReadCr4();
  if ((Cr4 & CR4_GLOBAL_PAGES) != 0) {
    WriteCr4(Cr4 & ~CR4_GLOBAL_PAGES);
    WriteCr4(Cr4);
  }
  WriteCr3(ReadCr3());
  RestoreInterrupts(Flags);
}

VOID ReportPciRead(const PLANTED_REGISTER &Register, UINT8 Value, const UINT8 *Ecam) {
  ConsoleReport("pci-read bus=");
  ConsoleHex(Register.Bus, 2);
  ConsoleText(" device=");
  ConsoleHex(Register.Device, 2);
  ConsoleText(" function=");
  ConsoleHex(Register.Function, 1);
  ConsoleText(" register=");
  ConsoleHex(Register.Register, 3);
  ConsoleText(" value=");
  ConsoleHex(Value, 2);
  // Ecam is optional and is read here, at report time, to print a second value beside the one the
  // caller already took.
  if (Ecam != nullptr) {
    ConsoleText(" ecam=");
    ConsoleHex(*(const volatile UINT8 *)Ecam, 2);
  }
  ConsoleEndLine();
}

// Target is a physical address and must be 2 MiB aligned, or its low bits would mix with the
// entry's flags. The second large page of the window maps Target + 0x200000.
EFI_STATUS MapPciWindowOnto(EFI_BOOT_SERVICES *BootServices, UINT64 Target) {
  UINT64 Memory = 0;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 *Directory;
  UINT64 *PdptSlot;
  UINT64 NewPdptEntry;
  Status = LocateWindowDirectory((UINT64 *)(UINTN)Memory, &Directory, &PdptSlot, &NewPdptEntry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Entries[WINDOW_LARGE_PAGES];
  for (UINT64 Large = 0; Large < WINDOW_LARGE_PAGES; Large++) {
    // Write-through and cache-disable together ask for uncached access, so reads reach the target
    // instead of a cached copy.
    Entries[Large] = (Target + Large * LARGE_PAGE_SIZE) | PTE_PRESENT | PTE_WRITABLE | PTE_WRITE_THROUGH |
                     PTE_CACHE_DISABLE | PTE_LARGE | PTE_NO_EXECUTE;
  }
  WriteWindowDirectory(Directory, Entries, PdptSlot, NewPdptEntry);
  return EFI_SUCCESS;
}

// Checks the registers and collects their functions first, then builds the images, and touches the
// live tables last. An error return therefore leaves the window mapped as it was.
EFI_STATUS PlantPciWindow(EFI_BOOT_SERVICES *BootServices, const PLANTED_REGISTER *Registers, UINTN Count) {
  UINTN Functions[MAX_PLANTED_FUNCTIONS];
  UINTN FunctionCount = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    const PLANTED_REGISTER &Register = Registers[Index];
    if (Register.Bus >= PCI_CONFIG_WINDOW_BUSES || Register.Register >= PAGE_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Key = FunctionKey(Register.Bus, Register.Device, Register.Function);
    // Registers of one function share an image, so each key is kept once: three registers on 1:0.0
    // and one on 0:1.1 make two functions.
    UINTN Known = 0;
    while (Known < FunctionCount && Functions[Known] != Key) {
      Known++;
    }
    if (Known == FunctionCount) {
      if (FunctionCount == MAX_PLANTED_FUNCTIONS) {
        return EFI_OUT_OF_RESOURCES;
      }
      Functions[FunctionCount++] = Key;
    }
  }

  // Page tables for the window, one spare directory in case the firmware
  // maps it with a 1 GiB page, the all-ones image and one image per function.
  UINTN Pages = WINDOW_LARGE_PAGES + 1 + 1 + FunctionCount;
  UINT64 Memory = 0;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // With N large pages, the page tables fill pages 0 to N-1, the spare directory is page N, the
  // all-ones image page N+1 and the function images follow.
  UINT64 *PageTables = (UINT64 *)(UINTN)Memory;
  UINT64 *SpareDirectory = (UINT64 *)(UINTN)(Memory + WINDOW_LARGE_PAGES * PAGE_SIZE);
  UINT8 *AbsentImage = (UINT8 *)(UINTN)(Memory + (WINDOW_LARGE_PAGES + 1) * PAGE_SIZE);
  UINT8 *FunctionImages = AbsentImage + PAGE_SIZE;

  // All ones is what PCI configuration reads return for a function that is not there.
  for (UINTN Offset = 0; Offset < PAGE_SIZE; Offset++) {
    AbsentImage[Offset] = 0xFF;
  }
  for (UINTN Index = 0; Index < FunctionCount; Index++) {
    UINT8 *Image = FunctionImages + Index * PAGE_SIZE;
    // Allocated pages are not cleared, and registers the scenario does not list must read as zero.
    for (UINTN Offset = 0; Offset < PAGE_SIZE; Offset++) {
      Image[Offset] = 0;
    }
    // Low byte first, as PCI stores it. Written before the scenario's registers, so a planted
    // register 0 or 1 overrides it.
    Image[0] = (UINT8)PLANTED_VENDOR_ID;
    Image[1] = (UINT8)(PLANTED_VENDOR_ID >> 8);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const PLANTED_REGISTER &Register = Registers[Index];
    UINTN Key = FunctionKey(Register.Bus, Register.Device, Register.Function);
    for (UINTN Known = 0; Known < FunctionCount; Known++) {
      if (Functions[Known] == Key) {
        // If a register is listed twice, the later value wins.
        FunctionImages[Known * PAGE_SIZE + Register.Register] = Register.Value;
      }
    }
  }

  UINT64 *Directory;
  UINT64 *PdptSlot;
  UINT64 NewPdptEntry;
  Status = LocateWindowDirectory(SpareDirectory, &Directory, &PdptSlot, &NewPdptEntry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 NewDirectoryEntries[WINDOW_LARGE_PAGES];
  for (UINT64 Large = 0; Large < WINDOW_LARGE_PAGES; Large++) {
    UINT64 Original = Directory[Large];
    // Bit 63 means no-execute only in a present entry, so it is not taken from an absent one.
    UINT64 NoExecute = (Original & PTE_PRESENT) != 0 ? (Original & PTE_NO_EXECUTE) : 0;
    UINT64 *PageTable = PageTables + Large * ENTRIES_PER_TABLE;
    for (UINT64 Small = 0; Small < ENTRIES_PER_TABLE; Small++) {
      UINT64 WindowOffset = Large * LARGE_PAGE_SIZE + Small * PAGE_SIZE;
      // Offset 0x109000 shifts to 0x01, 0x21 and 0x09, which FunctionKey masks to bus 1, device 1,
      // function 1.
      UINTN Key = FunctionKey((UINT8)(WindowOffset >> 20), (UINT8)(WindowOffset >> 15), (UINT8)(WindowOffset >> 12));
      UINT64 Image = (UINT64)(UINTN)AbsentImage;
      for (UINTN Known = 0; Known < FunctionCount; Known++) {
        if (Functions[Known] == Key) {
          Image = (UINT64)(UINTN)(FunctionImages + Known * PAGE_SIZE);
        }
      }
      PageTable[Small] = Image | PTE_PRESENT | PTE_WRITABLE | NoExecute;
    }
    // Without the large-page bit, the entry points to a table of 4 KiB pages, one for each
    // function.
    NewDirectoryEntries[Large] = (UINT64)(UINTN)PageTable | PTE_PRESENT | PTE_WRITABLE | (Original & PTE_USER);
  }
  WriteWindowDirectory(Directory, NewDirectoryEntries, PdptSlot, NewPdptEntry);

  // Read back through the new mapping what the drivers will read: every
  // planted register, and two functions nobody planted.
  for (UINTN Index = 0; Index <= Count + 1; Index++) {
    // With Count 4, indexes 0 to 3 are the planted registers, 4 reads function 0:0.0 and 5 the
    // last byte of the last bus.
    PLANTED_REGISTER Probe = Index < Count    ? Registers[Index]
                             : Index == Count ? PLANTED_REGISTER{0, 0, 0, PCI_BASE_CLASS, 0}
                                              : PLANTED_REGISTER{PCI_CONFIG_WINDOW_BUSES - 1, 31, 7, 0xFFF, 0};
    UINTN Address = PciConfigAddress(Probe.Bus, Probe.Device, Probe.Function, Probe.Register);
    ReportPciRead(Probe, *(volatile UINT8 *)Address, nullptr);
  }
  ConsoleReport("pci-window planted-functions=");
  ConsoleDecimal(FunctionCount);
  // A nonzero entry means a 1 GiB page had to be split; otherwise the window already had a
  // directory.
  ConsoleText(NewPdptEntry != 0 ? " split=1G" : " split=2M");
  ConsoleEndLine();
  return EFI_SUCCESS;
}
