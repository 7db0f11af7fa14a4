/*
 * Reads the inspector's inputs under a root directory, or from the running system when the root is
 * empty, and reports failed reads as InputError with an exit status. CheckRoot has to run first,
 * because it sets Resolved_, without which Resolve throws. File reads build a relative path and
 * hand it to Fetch, which resolves links, keeps the result inside the root and calls
 * ReadFileBounded for a capped read. A missing file comes back as FileRead::Missing, and the
 * caller decides whether that is an error. Root_ locates files, while Shown_ names them in
 * messages.
 */
#include "inspect/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/platform_sim.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace inspect {
namespace {

constexpr long EFIVARFS_MAGIC = 0xde5e81e4;
constexpr size_t EFIVARFS_ATTRIBUTE_BYTES = 4;

std::string ModeName(mode_t Mode) {
  if (S_ISDIR(Mode)) {
    return "a directory";
  }
  if (S_ISFIFO(Mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(Mode)) {
    return "a character device";
  }
  if (S_ISBLK(Mode)) {
    return "a block device";
  }
  if (S_ISSOCK(Mode)) {
    return "a socket";
  }
  if (S_ISLNK(Mode)) {
    return "a symbolic link";
  }
  return "not a regular file";
}

// Permission failures get an exit status of their own, so that they can be told from other I/O
// errors. Callers pass a saved errno, because a call such as close may change it before this runs.
[[noreturn]] void OpenFailed(const std::string &Path, int Error, const char *Verb) {
  if (Error == EACCES || Error == EPERM) {
    throw InputError(EXIT_NOT_PERMITTED, "not permitted to read " + Path + " (run as root)");
  }
  throw InputError(EXIT_IO, std::string("cannot ") + Verb + " " + Path + ": " + std::strerror(Error));
}

bool IsDirectory(const std::string &Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

}  // namespace

// Opening never blocks (a FIFO opened without O_NONBLOCK waits for a
// writer), the final component is never a link (the path given is already
// resolved), and only a regular file is read, at most Limit bytes and one
// more to tell a longer file from one of exactly Limit.
int WriteAll(int Descriptor, const std::string &Data) {
  // write may take only part of the data, so each round goes on from Done; a zero count is turned
  // into EIO, as retrying it could loop forever.
  for (size_t Done = 0; Done < Data.size();) {
    ssize_t Count = write(Descriptor, Data.data() + Done, Data.size() - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      return errno;
    }
    if (Count == 0) {
      return EIO;
    }
    Done += (size_t)Count;
  }
  return 0;
}

FileRead ReadFileBounded(const std::string &Shown, const std::string &Resolved, size_t Limit, BoundedFile &File) {
  int Descriptor = open(Resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (Descriptor < 0) {
    int Error = errno;
    if (Error == ENOENT || Error == ENOTDIR) {
      return FileRead::Missing;
    }
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, even one whose
    // target exists.
    if (Error == ELOOP) {
      throw InputError(EXIT_MALFORMED, Shown + " is malformed: a symbolic link where a file belongs");
    }
    OpenFailed(Shown, Error, "open");
  }
  struct stat Status;
  // Examines the open descriptor rather than the path, so the type checked belongs to the very
  // file that is read.
  if (fstat(Descriptor, &Status) != 0) {
    int Error = errno;
    close(Descriptor);
    OpenFailed(Shown, Error, "examine");
  }
  if (!S_ISREG(Status.st_mode)) {
    close(Descriptor);
    throw InputError(EXIT_MALFORMED,
                     Shown + " is malformed: it is " + ModeName(Status.st_mode) + ", where a regular file belongs");
  }
  // The extra byte is what reveals a longer file. With Limit 64 and a 70-byte file, Have stops at
  // 65, Longer becomes true, Data is cut to 64 bytes and Size takes the 70 from fstat.
  File.Data.assign(Limit + 1, 0);
  size_t Have = 0;
  while (Have < File.Data.size()) {
    ssize_t Count = read(Descriptor, File.Data.data() + Have, File.Data.size() - Have);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      int Error = errno;
      close(Descriptor);
      OpenFailed(Shown, Error, "read");
    }
    if (Count == 0) {
      break;
    }
    Have += (size_t)Count;
  }
  close(Descriptor);
  File.Longer = Have > Limit;
  File.Data.resize(Have > Limit ? Limit : Have);
  // sysfs and efivarfs report their sizes; a regular file always does.
  File.Size = (UINT64)Status.st_size > Have ? (UINT64)Status.st_size : Have;
  return FileRead::Ok;
}

std::string GuidText(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string VariablePath(const std::string &Name, const std::string &GuidText) {
  return std::string(EFIVARS_DIR) + "/" + Name + "-" + GuidText;
}

std::string PciFunctionPath(UINT8 Bus, UINT8 Device, UINT8 Function) {
  char Text[64];
  // The numbers are hexadecimal, as sysfs names its devices: bus 0, device 24, function 3 gives
  // sys/bus/pci/devices/0000:00:18.3/config. The PCI domain is fixed at 0000.
  std::snprintf(Text, sizeof(Text), "%s/0000:%02x:%02x.%x/config", PCI_DEVICES_DIR, Bus, Device, Function);
  return Text;
}

// Accepts one value with optional blanks around it and an optional 0x. Blank text, inner blanks, a
// bare 0x and more than 8 digits give nullopt; leading zeros count as digits, so 000000001 is
// refused.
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
  // Trailing slashes go, but a lone slash stays: an empty Root_ means the live system, which the
  // root / must not turn into.
  while (Root_.size() > 1 && Root_.back() == '/') {
    Root_.pop_back();
  }
  Shown_ = Root_;
}

Tree::Tree(std::string Root, std::string Shown) : Tree(std::move(Root)) { Shown_ = std::move(Shown); }

FileRead Tree::Fetch(const std::string &Relative, size_t Limit, BoundedFile &File) const {
  std::optional<std::string> Resolved = Resolve(Relative);
  if (!Resolved) {
    return FileRead::Missing;
  }
  // Messages name the path as the caller knows it, while the open uses the one with its links
  // resolved.
  return ReadFileBounded(Full(Relative), *Resolved, Limit, File);
}

bool Tree::DirectoryAt(const std::string &Relative) const {
  std::optional<std::string> Resolved = Resolve(Relative);
  return Resolved && IsDirectory(*Resolved);
}

std::string Tree::Full(const std::string &Relative) const { return Shown_ + "/" + Relative; }

std::string Tree::Real(const std::string &Relative) const { return Root_ + "/" + Relative; }

void Tree::CheckRoot() {
  // On a live system the whole file system counts as inside. Otherwise the root itself is
  // resolved, because Resolve compares it with link-free targets, which a root reached through a
  // link would not match.
  if (Live()) {
    Resolved_ = "/";
    return;
  }
  struct stat Status;
  if (stat(Root_.c_str(), &Status) != 0) {
    throw InputError(EXIT_NO_EFIVARFS, "--root " + Root_ + " does not exist");
  }
  if (!S_ISDIR(Status.st_mode)) {
    throw InputError(EXIT_NO_EFIVARFS, "--root " + Root_ + " is not a directory");
  }
  char Text[PATH_MAX];
  if (realpath(Root_.c_str(), Text) == nullptr) {
    throw InputError(EXIT_IO, "cannot resolve --root " + Root_ + ": " + std::strerror(errno));
  }
  Resolved_ = Text;
}

std::optional<std::string> Tree::Resolve(const std::string &Relative) const {
  if (Resolved_.empty()) {
    throw InputError(EXIT_INTERNAL, "the root was read before it was checked");
  }
  std::string Path = Full(Relative);
  char Text[PATH_MAX];
  // realpath needs a buffer of PATH_MAX bytes and fails when a component is missing, so a dangling
  // link also counts as absent.
  if (realpath(Real(Relative).c_str(), Text) == nullptr) {
    int Error = errno;
    if (Error == ENOENT || Error == ENOTDIR) {
      return std::nullopt;
    }
    if (Error == ELOOP) {
      throw InputError(EXIT_MALFORMED, Path + " is malformed: its symbolic links loop");
    }
    OpenFailed(Path, Error, "resolve");
  }
  std::string Target = Text;
  // sysfs's own links stay inside /sys; one that leads elsewhere in a tree
  // would read another machine's files, or this one's devices.
  bool Inside = Resolved_ == "/" || Target == Resolved_ ||
                Target.compare(0, Resolved_.size() + 1, Resolved_ + "/") == 0;
  // Comparing with the slash appended keeps siblings out: for the root /tmp/cap, /tmp/cap/sys is
  // inside but /tmp/cap2/sys is not. The root / needs its own test, as no resolved path begins
  // with two slashes.
  if (!Inside) {
    throw InputError(EXIT_MALFORMED, Path + " is malformed: a symbolic link leads out of the root, to " + Target);
  }
  return Target;
}

// Checks from the outside in, so the message names the first thing lacking. Only a missing
// firmware directory sets NotUefi, as an efivarfs that is absent or cannot be listed does not show
// how the machine was started.
void Tree::CheckEfivarfs() const {
  std::string Directory = Full(EFIVARS_DIR);
  if (Live()) {
    if (!IsDirectory(Real(UEFI_DIR))) {
      throw InputError(EXIT_NO_EFIVARFS,
                       "/sys/firmware/efi is missing: this system was not started by UEFI firmware, so there are "
                       "no UEFI variables to read",
                       true);
    }
    // The mount point can exist with nothing mounted on it, so the file system type decides, not
    // the directory.
    struct statfs FileSystem;
    if (statfs(Real(EFIVARS_DIR).c_str(), &FileSystem) != 0 || (long)FileSystem.f_type != EFIVARFS_MAGIC) {
      throw InputError(EXIT_NO_EFIVARFS, "efivarfs is not mounted at " + Directory +
                                             "; mount it with: mount -t efivarfs efivarfs " + Directory);
    }
  } else if (!DirectoryAt(UEFI_DIR)) {
    throw InputError(EXIT_NO_EFIVARFS, "the tree has no " + Full(UEFI_DIR) + " directory: not started by UEFI", true);
  } else if (!DirectoryAt(EFIVARS_DIR)) {
    throw InputError(EXIT_NO_EFIVARFS, "the tree has no " + Directory + " directory");
  }
  // Opened only to prove that listing is allowed; no entry is read from it.
  DIR *Listing = opendir(Real(EFIVARS_DIR).c_str());
  if (Listing == nullptr) {
    int Error = errno;
    if (Error == EACCES || Error == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to list " + Directory);
    }
    throw InputError(EXIT_IO, "cannot list " + Directory + ": " + std::strerror(Error));
  }
  closedir(Listing);
}

StoredVariable Tree::ReadVariable(const std::string &Name, const std::string &Guid, size_t Largest) const {
  StoredVariable Variable;
  Variable.Path = VariablePath(Name, Guid);
  std::string Shown = Full(Variable.Path);
  BoundedFile Raw;
  // The limit covers the attribute bytes as well, so Raw.Longer means more than Largest data
  // bytes. A missing variable is no error here: it returns with Present false and only Path set.
  if (Fetch(Variable.Path, EFIVARFS_ATTRIBUTE_BYTES + Largest, Raw) == FileRead::Missing) {
    return Variable;
  }
  if (Raw.Data.size() < EFIVARFS_ATTRIBUTE_BYTES) {
    throw InputError(EXIT_MALFORMED, Shown + " is malformed: " + std::to_string(Raw.Data.size()) +
                                         " bytes, shorter than the 4 attribute bytes every efivarfs file begins with");
  }
  Variable.Present = true;
  const Bytes &Head = Raw.Data;
  Variable.Attributes = (UINT32)Head[0] | ((UINT32)Head[1] << 8) | ((UINT32)Head[2] << 16) | ((UINT32)Head[3] << 24);
  Variable.Data.assign(Head.begin() + EFIVARFS_ATTRIBUTE_BYTES, Head.end());
  // Cannot wrap, because Raw.Size is at least the number of bytes read, which was just checked to
  // be 4 or more.
  Variable.Size = Raw.Size - EFIVARFS_ATTRIBUTE_BYTES;
  // For Largest 402 and a 500-byte file, Raw.Data holds 406 bytes, Data 402 and then 403, and Size
  // is 496. The added zero is filler, not the file's own byte.
  if (Raw.Longer) {
    // One byte past the largest layout is enough for the read the drivers
    // make to answer that their buffer is too small.
    Variable.Data.push_back(0);
    Variable.Truncated = true;
    if (Variable.Size < Variable.Data.size()) {
      Variable.Size = Variable.Data.size();
    }
  }
  // The simulated store refuses to hold such a record, as a real one would.
  if (!sim::StorableAttributes(Variable.Attributes)) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%X", Variable.Attributes);
    throw InputError(EXIT_MALFORMED,
                     Shown + " is malformed: attributes " + Text + " are not ones a variable store holds");
  }
  return Variable;
}

PciFunctionFile Tree::ReadPciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) const {
  PciFunctionFile File;
  File.Bus = Bus;
  File.Device = Device;
  File.Function = Function;
  File.Path = PciFunctionPath(Bus, Device, Function);
  std::string Shown = Full(File.Path);
  BoundedFile Raw;
  // The probe reads only the conventional 256 bytes; a PCI Express
  // function's file in sysfs holds 4096.
  if (Fetch(File.Path, PCI_CONFIG_LIMIT, Raw) == FileRead::Missing) {
    return File;
  }
  // Raw.Longer is not looked at: a 4096-byte file simply gives its first 256 bytes, so an accepted
  // Config holds between 64 and 256 bytes.
  if (Raw.Data.size() < PCI_HEADER_SIZE) {
    throw InputError(EXIT_MALFORMED, Shown + " is malformed: " + std::to_string(Raw.Data.size()) +
                                         " bytes, shorter than the 64-byte configuration header");
  }
  File.Config = std::move(Raw.Data);
  File.Present = true;
  return File;
}

bool Tree::HasPciDevices() const { return DirectoryAt(PCI_DEVICES_DIR); }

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
  std::string Path = Full(SIGNATURE_FILE);
  BoundedFile Raw;
  if (Fetch(SIGNATURE_FILE, SIGNATURE_LIMIT, Raw) == FileRead::Missing) {
    throw InputError(EXIT_NO_SIGNATURE,
                     "the tree has no " + Path + " (CPUID 0x80000001 EAX in hex); give it with --signature HEX");
  }
  // Checked before parsing, since Data has been cut to the limit and its beginning could still
  // parse as a value.
  if (Raw.Longer) {
    throw InputError(EXIT_MALFORMED, Path + " is malformed: longer than " + std::to_string(SIGNATURE_LIMIT) +
                                         " bytes, where one hexadecimal value belongs");
  }
  std::optional<UINT32> Value = ParseHex32(std::string(Raw.Data.begin(), Raw.Data.end()));
  if (!Value) {
    throw InputError(EXIT_MALFORMED, Path + " is malformed: it must hold one hexadecimal value of at most 32 bits");
  }
  return *Value;
}

// Missing and blank files both give an empty string. Otherwise the text ends at the first newline
// or null and loses its trailing spaces, but not leading ones.
std::string Tree::ReadDmiText(const std::string &Name) const {
  std::string Relative = std::string(DMI_DIR) + "/" + Name;
  std::string Path = Full(Relative);
  BoundedFile Raw;
  if (Fetch(Relative, DMI_LIMIT, Raw) == FileRead::Missing) {
    return "";
  }
  if (Raw.Longer) {
    throw InputError(EXIT_MALFORMED, Path + " is malformed: longer than " + std::to_string(DMI_LIMIT) + " bytes");
  }
  std::string Text;
  for (UINT8 Byte : Raw.Data) {
    if (Byte == '\n' || Byte == 0) {
      break;
    }
    // Kept as read: each form escapes what it shows in its own way.
    Text.push_back((char)Byte);
  }
  while (!Text.empty() && Text.back() == ' ') {
    Text.pop_back();
  }
  return Text;
}

}  // namespace inspect
