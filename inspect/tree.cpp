#include "inspect/tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// glibc has no wrapper for it.
int OpenAt2(int Directory, const char *Path, int Flags, UINT64 Resolve) {
  struct open_how How = {};
  How.flags = (UINT64)Flags;
  How.resolve = Resolve;
  return (int)syscall(SYS_openat2, Directory, Path, &How, sizeof(How));
}

// As many links as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;
// openat2's EAGAIN comes only while renames race its ".." steps; after a
// few, the walk answers instead.
constexpr int OPENAT2_ATTEMPTS = 8;

// "." stays a step of its own, and a trailing slash becomes one: the kernel
// lets either follow only a directory ("file/" and "file/." are ENOTDIR).
std::vector<std::string> Components(const std::string &Path) {
  std::vector<std::string> Parts;
  for (size_t Begin = 0; Begin <= Path.size();) {
    size_t End = Path.find('/', Begin);
    End = End == std::string::npos ? Path.size() : End;
    if (End > Begin) {
      Parts.push_back(Path.substr(Begin, End - Begin));
    }
    Begin = End + 1;
  }
  if (!Path.empty() && Path.back() == '/') {
    Parts.push_back(".");
  }
  return Parts;
}

// The same lookup as openat2 with RESOLVE_BENEATH, where openat2 is not to
// be had (an older kernel, or a system call filter that does not know it):
// one component at a time, each opened without following it; a link is
// read and its target walked in its place, ".." goes back through the
// directory this walk came from (never the one the tree now holds), and an
// absolute link or a ".." above the root is EXDEV. Every step but the last
// must reach a directory, so a "." is reached only from one.
int WalkBeneath(int Root, const std::string &Relative, int Flags) {
  std::vector<std::string> Left = Components(Relative);
  std::reverse(Left.begin(), Left.end());
  std::vector<int> Held;
  auto Current = [&] { return Held.empty() ? Root : Held.back(); };
  auto Release = [&] {
    for (int Descriptor : Held) {
      close(Descriptor);
    }
    Held.clear();
  };
  auto Fail = [&](int Error) {
    Release();
    errno = Error;
    return -1;
  };
  // The last step, from the directory the walk has reached.
  auto Finish = [&](const char *Name, int Extra) {
    int Opened = openat(Current(), Name, Flags | Extra | O_CLOEXEC);
    int Error = errno;
    Release();
    errno = Error;
    return Opened;
  };
  for (int Links = 0; !Left.empty();) {
    std::string Name = Left.back();
    Left.pop_back();
    if (Name == ".") {
      continue;
    }
    if (Name == "..") {
      if (Held.empty()) {
        return Fail(EXDEV);
      }
      close(Held.back());
      Held.pop_back();
      continue;
    }
    int Step = openat(Current(), Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (Step < 0) {
      return Fail(errno);
    }
    struct stat Status;
    if (fstat(Step, &Status) != 0) {
      int Error = errno;
      close(Step);
      return Fail(Error);
    }
    if (S_ISLNK(Status.st_mode)) {
      char Target[PATH_MAX];
      ssize_t Length = readlinkat(Step, "", Target, sizeof(Target) - 1);
      int Error = errno;
      close(Step);
      if (Length < 0 || ++Links > MAX_LINKS) {
        return Fail(Length < 0 ? Error : ELOOP);
      }
      Target[Length] = '\0';
      if (Length == 0) {
        return Fail(ENOENT);
      }
      if (Target[0] == '/') {
        return Fail(EXDEV);
      }
      std::vector<std::string> Through = Components(Target);
      Left.insert(Left.end(), Through.rbegin(), Through.rend());
      continue;
    }
    if (Left.empty()) {
      close(Step);
      return Finish(Name.c_str(), O_NOFOLLOW);
    }
    if (!S_ISDIR(Status.st_mode)) {
      close(Step);
      return Fail(ENOTDIR);
    }
    Held.push_back(Step);
  }
  // Relative named the root itself, or walked back to a directory.
  return Finish(".", 0);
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
    if (Error == ELOOP) {
      throw InputError(EXIT_MALFORMED, Shown + " is malformed: a symbolic link where a file belongs");
    }
    OpenFailed(Shown, Error, "open");
  }
  ReadOpenedBounded(Shown, Descriptor, Limit, File);
  return FileRead::Ok;
}

void ReadOpenedBounded(const std::string &Shown, int Descriptor, size_t Limit, BoundedFile &File) {
  struct stat Status;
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
  File.Identity = FileIdentity::Of(Status);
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

Tree::Tree(std::shared_ptr<const TreeContents> Contents, std::string Shown)
    : Shown_(std::move(Shown)), Contents_(std::move(Contents)) {}

int Tree::OpenBeneath(const std::string &Relative, int Flags) const {
  if (!RootDescriptor_) {
    throw InputError(EXIT_INTERNAL, "the root was read before it was checked");
  }
  std::string Path = Full(Relative);
  // Links stay followed (sysfs's devices are links), but only while they
  // stay beneath the root, and never through /proc's magic links.
  // openat2 refuses O_PATH with any flag but these.
  int Extra = (Flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  static bool NoOpenAt2 = false;
  int Descriptor = -1;
  bool Raced = false;
  for (int Attempt = 0; !NoOpenAt2 && Attempt < OPENAT2_ATTEMPTS; Attempt++) {
    Descriptor = OpenAt2(*RootDescriptor_, Relative.c_str(), Flags | Extra, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // Unknown to the kernel or to a system call filter (systemd answers
    // ENOSYS for calls its filter does not name, EPERM for refused ones).
    NoOpenAt2 = Descriptor < 0 && (errno == ENOSYS || errno == EPERM);
    // A rename anywhere on the system during a ".." step: the kernel could
    // not prove the lookup stayed beneath, and asks for another try.
    Raced = Descriptor < 0 && errno == EAGAIN;
    if (!Raced) {
      break;
    }
  }
  // The walk holds each directory it passed, so no rename can race it.
  if (NoOpenAt2 || Raced) {
    Descriptor = WalkBeneath(*RootDescriptor_, Relative, Flags | Extra);
  }
  if (Descriptor >= 0) {
    return Descriptor;
  }
  int Error = errno;
  switch (Error) {
    case ENOENT:
    case ENOTDIR:
      errno = Error;
      return -1;
    case EXDEV:
      throw InputError(EXIT_MALFORMED, Path + " is malformed: a symbolic link leads out of the root");
    case ELOOP:
      throw InputError(EXIT_MALFORMED, Path + " is malformed: its symbolic links loop");
    default:
      OpenFailed(Path, Error, "open");
  }
}

FileRead Tree::Fetch(const std::string &Relative, size_t Limit, BoundedFile &File) const {
  if (Contents_) {
    if (Contents_->Directories.count(Relative) != 0) {
      throw InputError(EXIT_MALFORMED,
                       Full(Relative) + " is malformed: it is " + ModeName(S_IFDIR) + ", where a regular file belongs");
    }
    auto Found = Contents_->Files.find(Relative);
    if (Found == Contents_->Files.end()) {
      return FileRead::Missing;
    }
    const std::string &Content = Found->second;
    File.Longer = Content.size() > Limit;
    File.Data.assign(Content.begin(), Content.begin() + (ptrdiff_t)std::min(Content.size(), Limit));
    File.Size = Content.size();
    return FileRead::Ok;
  }
  int Descriptor = OpenBeneath(Relative, O_RDONLY | O_NONBLOCK);
  if (Descriptor < 0) {
    return FileRead::Missing;
  }
  ReadOpenedBounded(Full(Relative), Descriptor, Limit, File);
  Read_->push_back(File.Identity);
  return FileRead::Ok;
}

bool Tree::DirectoryAt(const std::string &Relative) const {
  if (Contents_) {
    return Contents_->Directories.count(Relative) != 0;
  }
  int Descriptor = OpenBeneath(Relative, O_PATH | O_DIRECTORY);
  if (Descriptor < 0) {
    return false;
  }
  close(Descriptor);
  return true;
}

std::string Tree::Full(const std::string &Relative) const { return Shown_ + "/" + Relative; }

void Tree::CheckRoot() {
  if (Contents_) {
    return;
  }
  if (!Live()) {
    struct stat Status;
    if (stat(Root_.c_str(), &Status) != 0) {
      throw InputError(EXIT_NO_EFIVARFS, "--root " + Root_ + " does not exist");
    }
    if (!S_ISDIR(Status.st_mode)) {
      throw InputError(EXIT_NO_EFIVARFS, "--root " + Root_ + " is not a directory");
    }
  }
  int Descriptor = open(Live() ? "/" : Root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (Descriptor < 0) {
    throw InputError(EXIT_IO, "cannot open --root " + Root_ + ": " + std::strerror(errno));
  }
  RootDescriptor_ = std::shared_ptr<const int>(new int(Descriptor), [](const int *Held) {
    close(*Held);
    delete Held;
  });
}

void Tree::CheckEfivarfs() const {
  std::string Directory = Full(EFIVARS_DIR);
  if (!DirectoryAt(UEFI_DIR)) {
    throw InputError(EXIT_NOT_APPLICABLE,
                     Live() ? "/sys/firmware/efi is missing: this system was not started by UEFI firmware, so there "
                              "are no UEFI variables to read"
                            : "the tree has no " + Full(UEFI_DIR) + " directory: not started by UEFI");
  }
  if (!Live() && !DirectoryAt(EFIVARS_DIR)) {
    throw InputError(EXIT_NO_EFIVARFS, "the tree has no " + Directory + " directory");
  }
  if (Contents_) {
    return;
  }
  // Opened for reading, as a listing would: the permission it needs.
  int Listing = OpenBeneath(EFIVARS_DIR, O_RDONLY | O_DIRECTORY);
  if (Listing < 0 && Live()) {
    throw InputError(EXIT_NO_EFIVARFS, "efivarfs is not mounted at " + Directory +
                                           "; mount it with: mount -t efivarfs efivarfs " + Directory);
  }
  if (Listing < 0) {
    throw InputError(EXIT_NO_EFIVARFS, "the tree has no " + Directory + " directory");
  }
  struct statfs FileSystem;
  bool Efivarfs = fstatfs(Listing, &FileSystem) == 0 && (long)FileSystem.f_type == EFIVARFS_MAGIC;
  close(Listing);
  if (Live() && !Efivarfs) {
    throw InputError(EXIT_NO_EFIVARFS, "efivarfs is not mounted at " + Directory +
                                           "; mount it with: mount -t efivarfs efivarfs " + Directory);
  }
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
