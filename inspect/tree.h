// Where the inspector's inputs come from: efivarfs, the PCI devices in
// sysfs and the processor signature, on the live system or in a captured
// tree laid out the same way under a root directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/uefi.h"

namespace inspect {

using Bytes = std::vector<UINT8>;

// Exit statuses; every one but PREDICTED comes with a message on stderr.
enum ExitStatus : int {
  EXIT_PREDICTED = 0,
  EXIT_INTERNAL = 1,
  EXIT_USAGE = 2,
  EXIT_NO_EFIVARFS = 3,
  EXIT_NOT_PERMITTED = 4,
  EXIT_MALFORMED = 5,
  EXIT_NO_SIGNATURE = 6,
  EXIT_IO = 7,
  // No sys/firmware/efi at all: a machine not started by UEFI, where this
  // product does not apply, unlike one whose efivarfs is merely unmounted
  // (EXIT_NO_EFIVARFS). Not a failure: a fleet's units stay green there.
  EXIT_NOT_APPLICABLE = 8,
};

class InputError : public std::runtime_error {
 public:
  InputError(int Status, const std::string &Message) : std::runtime_error(Message), Status(Status) {}
  int Status;
};

constexpr const char *UEFI_DIR = "sys/firmware/efi";
constexpr const char *EFIVARS_DIR = "sys/firmware/efi/efivars";
constexpr const char *PCI_DEVICES_DIR = "sys/bus/pci/devices";
constexpr const char *SIGNATURE_FILE = "cpuid-80000001-eax";
// Every function's configuration header; an unprivileged read of sysfs
// returns exactly this much.
constexpr size_t PCI_HEADER_SIZE = 64;
// The most of any file that is read; every read stops one byte past it.
constexpr size_t PCI_CONFIG_LIMIT = 256;
constexpr size_t SIGNATURE_LIMIT = 64;
constexpr size_t DMI_LIMIT = 256;
constexpr const char *DMI_DIR = "sys/class/dmi/id";

struct StoredVariable {
  bool Present = false;
  UINT32 Attributes = 0;
  // At most one byte more than the largest record it could be.
  Bytes Data;
  // What the file says it holds after the attribute bytes.
  UINT64 Size = 0;
  // Longer than the largest record: the rest was not read.
  bool Truncated = false;
  // Relative to the root.
  std::string Path;
};

struct PciFunctionFile {
  UINT8 Bus = 0;
  UINT8 Device = 0;
  UINT8 Function = 0;
  bool Present = false;
  Bytes Config;
  std::string Path;
};

enum class FileRead { Ok, Missing };

// A file as the kernel knows it, whatever path reached it.
struct FileIdentity {
  UINT64 Device = 0;
  UINT64 Inode = 0;
  bool operator==(const FileIdentity &Other) const { return Device == Other.Device && Inode == Other.Inode; }
  static FileIdentity Of(const struct stat &Status) { return {(UINT64)Status.st_dev, (UINT64)Status.st_ino}; }
};

struct BoundedFile {
  Bytes Data;
  // More than the limit was there; Data holds the first Limit bytes.
  bool Longer = false;
  UINT64 Size = 0;
  FileIdentity Identity;
};

// Opens Path without blocking and without following a final link, and reads
// at most Limit bytes of it and one more, if it is a regular file; Shown
// names it in messages.
FileRead ReadFileBounded(const std::string &Shown, const std::string &Path, size_t Limit, BoundedFile &File);
// The same for a file already opened; Descriptor is closed.
void ReadOpenedBounded(const std::string &Shown, int Descriptor, size_t Limit, BoundedFile &File);

// Writes all of Data to Descriptor, retrying what a signal interrupted; 0,
// or the errno of the failure (EIO for a write that takes nothing).
int WriteAll(int Descriptor, const std::string &Data);

// A tree held in memory: a capture's files by relative name, and every
// directory they are in or that it names.
struct TreeContents {
  std::map<std::string, std::string> Files;
  std::set<std::string> Directories;
};

class Tree {
 public:
  // An empty root reads the live system.
  explicit Tree(std::string Root);
  // A verified capture's contents; Shown stands for the root in messages,
  // as the capture's file name.
  Tree(std::shared_ptr<const TreeContents> Contents, std::string Shown);

  bool Live() const { return Root_.empty() && !Contents_; }
  const std::string &Root() const { return Root_; }

  // Fails unless the root is a directory; every read needs it checked.
  void CheckRoot();
  // Fails unless efivarfs can be listed: mounted on a live system, present
  // as a directory in a tree.
  void CheckEfivarfs() const;
  // Largest: the most data bytes any layout of the record holds.
  StoredVariable ReadVariable(const std::string &Name, const std::string &GuidText, size_t Largest) const;
  // Absent when the device directory or its config file is missing.
  PciFunctionFile ReadPciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) const;
  bool HasPciDevices() const;
  // The processor's own on a live x86 system; the signature file in a tree.
  UINT32 ReadSignature() const;

  // One line of /sys/class/dmi/id, printable; empty when missing.
  std::string ReadDmiText(const std::string &Name) const;

  // As messages name it.
  std::string Full(const std::string &Relative) const;
  // Every file read so far: an output must be none of them.
  const std::vector<FileIdentity> &FilesRead() const { return *Read_; }

 private:
  // Relative opened in one lookup that the kernel keeps beneath the root's
  // descriptor, links followed: a change of the tree between two steps
  // cannot lead outside it. -1 with errno ENOENT or ENOTDIR when nothing is
  // there; fails when a link leads out of the root.
  int OpenBeneath(const std::string &Relative, int Flags) const;
  // Reads at most Limit bytes of the regular file at Relative, and one more.
  FileRead Fetch(const std::string &Relative, size_t Limit, BoundedFile &File) const;
  bool DirectoryAt(const std::string &Relative) const;

  std::string Root_;
  std::string Shown_;
  // The root, held open from CheckRoot on; shared by the copies of a tree,
  // as what they read is.
  std::shared_ptr<const int> RootDescriptor_;
  std::shared_ptr<const TreeContents> Contents_;
  std::shared_ptr<std::vector<FileIdentity>> Read_ = std::make_shared<std::vector<FileIdentity>>();
};

std::string VariablePath(const std::string &Name, const std::string &GuidText);
std::string PciFunctionPath(UINT8 Bus, UINT8 Device, UINT8 Function);
std::optional<UINT32> ParseHex32(const std::string &Text);
std::string GuidText(const EFI_GUID &Guid);

}  // namespace inspect
