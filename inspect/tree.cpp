#include "inspect/tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/platform_sim.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace inspect {
namespace {

constexpr long EFIVARFS_MAGIC = 0xde5e81e4;
constexpr size_t EFIVARFS_ATTRIBUTE_BYTES = 4;

enum class FileRead { Ok, Missing };

// Reads a whole file; a missing one is an answer, any other failure an
// error of its own kind.
FileRead ReadWholeFile(const std::string &Path, Bytes &Data) {
  FILE *File = std::fopen(Path.c_str(), "rb");
  if (File == nullptr) {
    int Error = errno;
    if (Error == ENOENT || Error == ENOTDIR) {
      return FileRead::Missing;
    }
    if (Error == EACCES || Error == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to read " + Path + " (run as root)");
    }
    throw InputError(EXIT_IO, "cannot open " + Path + ": " + std::strerror(Error));
  }
  Data.clear();
  UINT8 Chunk[4096];
  for (;;) {
    size_t Count = std::fread(Chunk, 1, sizeof(Chunk), File);
    Data.insert(Data.end(), Chunk, Chunk + Count);
    if (Count < sizeof(Chunk)) {
      break;
    }
  }
  bool Failed = std::ferror(File) != 0;
  int Error = errno;
  std::fclose(File);
  if (Failed) {
    if (Error == EACCES || Error == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to read " + Path + " (run as root)");
    }
    throw InputError(EXIT_IO, "cannot read " + Path + ": " + std::strerror(Error));
  }
  return FileRead::Ok;
}

bool IsDirectory(const std::string &Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

}  // namespace

std::string GuidText(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string VariablePath(const std::string &Name, const std::string &GuidText) {
  return std::string(EFIVARS_DIR) + "/" + Name + "-" + GuidText;
}

std::string PciFunctionPath(UINT8 Bus, UINT8 Device, UINT8 Function) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%s/0000:%02x:%02x.%x/config", PCI_DEVICES_DIR, Bus, Device, Function);
  return Text;
}

std::optional<UINT32> ParseHex32(const std::string &Text) {
  size_t Begin = Text.find_first_not_of(" \t\r\n");
  size_t End = Text.find_last_not_of(" \t\r\n");
  if (Begin == std::string::npos) {
    return std::nullopt;
  }
  std::string Digits = Text.substr(Begin, End - Begin + 1);
  if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
    Digits = Digits.substr(2);
  }
  if (Digits.empty() || Digits.size() > 8) {
    return std::nullopt;
  }
  UINT32 Value = 0;
  for (char Digit : Digits) {
    UINT32 Nibble;
    if (Digit >= '0' && Digit <= '9') {
      Nibble = (UINT32)(Digit - '0');
    } else if (Digit >= 'a' && Digit <= 'f') {
      Nibble = (UINT32)(Digit - 'a' + 10);
    } else if (Digit >= 'A' && Digit <= 'F') {
      Nibble = (UINT32)(Digit - 'A' + 10);
    } else {
      return std::nullopt;
    }
    Value = (Value << 4) | Nibble;
  }
  return Value;
}

Tree::Tree(std::string Root) : Root_(std::move(Root)) {
  while (Root_.size() > 1 && Root_.back() == '/') {
    Root_.pop_back();
  }
}

std::string Tree::Full(const std::string &Relative) const { return (Live() ? std::string() : Root_) + "/" + Relative; }

void Tree::CheckEfivarfs() const {
  std::string Directory = Full(EFIVARS_DIR);
  if (Live()) {
    if (!IsDirectory(Full("sys/firmware/efi"))) {
      throw InputError(EXIT_NO_EFIVARFS,
                       "/sys/firmware/efi is missing: this system was not started by UEFI firmware, so there are "
                       "no UEFI variables to read");
    }
    struct statfs FileSystem;
    if (statfs(Directory.c_str(), &FileSystem) != 0 || (long)FileSystem.f_type != EFIVARFS_MAGIC) {
      throw InputError(EXIT_NO_EFIVARFS, "efivarfs is not mounted at " + Directory +
                                             "; mount it with: mount -t efivarfs efivarfs " + Directory);
    }
  } else if (!IsDirectory(Directory)) {
    throw InputError(EXIT_NO_EFIVARFS, "the tree has no " + Directory + " directory");
  }
  DIR *Listing = opendir(Directory.c_str());
  if (Listing == nullptr) {
    int Error = errno;
    if (Error == EACCES || Error == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to list " + Directory);
    }
    throw InputError(EXIT_IO, "cannot list " + Directory + ": " + std::strerror(Error));
  }
  closedir(Listing);
}

StoredVariable Tree::ReadVariable(const std::string &Name, const std::string &Guid) const {
  StoredVariable Variable;
  Variable.Path = VariablePath(Name, Guid);
  Bytes Raw;
  if (ReadWholeFile(Full(Variable.Path), Raw) == FileRead::Missing) {
    return Variable;
  }
  if (Raw.size() < EFIVARFS_ATTRIBUTE_BYTES) {
    throw InputError(EXIT_MALFORMED, Full(Variable.Path) + " is malformed: " + std::to_string(Raw.size()) +
                                         " bytes, shorter than the 4 attribute bytes every efivarfs file begins with");
  }
  Variable.Present = true;
  Variable.Attributes = (UINT32)Raw[0] | ((UINT32)Raw[1] << 8) | ((UINT32)Raw[2] << 16) | ((UINT32)Raw[3] << 24);
  Variable.Data.assign(Raw.begin() + EFIVARFS_ATTRIBUTE_BYTES, Raw.end());
  // The simulated store refuses to hold such a record, as a real one would.
  if (!sim::StorableAttributes(Variable.Attributes)) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%X", Variable.Attributes);
    throw InputError(EXIT_MALFORMED, Full(Variable.Path) + " is malformed: attributes " + Text +
                                         " are not ones a variable store holds");
  }
  return Variable;
}

PciFunctionFile Tree::ReadPciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) const {
  PciFunctionFile File;
  File.Bus = Bus;
  File.Device = Device;
  File.Function = Function;
  File.Path = PciFunctionPath(Bus, Device, Function);
  if (ReadWholeFile(Full(File.Path), File.Config) == FileRead::Missing) {
    File.Config.clear();
    return File;
  }
  if (File.Config.size() < PCI_HEADER_SIZE) {
    throw InputError(EXIT_MALFORMED, Full(File.Path) + " is malformed: " + std::to_string(File.Config.size()) +
                                         " bytes, shorter than the 64-byte configuration header");
  }
  File.Present = true;
  return File;
}

bool Tree::HasPciDevices() const { return IsDirectory(Full(PCI_DEVICES_DIR)); }

UINT32 Tree::ReadSignature() const {
  if (Live()) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned Eax, Ebx, Ecx, Edx;
    __cpuid(0x80000001, Eax, Ebx, Ecx, Edx);
    return Eax;
#else
    throw InputError(EXIT_NO_SIGNATURE, "this is not an x86 processor: give the signature with --signature HEX");
#endif
  }
  Bytes Raw;
  std::string Path = Full(SIGNATURE_FILE);
  if (ReadWholeFile(Path, Raw) == FileRead::Missing) {
    throw InputError(EXIT_NO_SIGNATURE,
                     "the tree has no " + Path + " (CPUID 0x80000001 EAX in hex); give it with --signature HEX");
  }
  std::optional<UINT32> Value = ParseHex32(std::string(Raw.begin(), Raw.end()));
  if (!Value) {
    throw InputError(EXIT_MALFORMED, Path + " is malformed: it must hold one hexadecimal value of at most 32 bits");
  }
  return *Value;
}

}  // namespace inspect
