/*
 * Packs what a prediction read and concluded into an uncompressed tar archive, and reads such an
 * archive back only if it passes every check. CaptureArchive turns the prediction into entries,
 * puts a text record and a checksum list in front of them and has libarchive append the result to
 * a string. ReadCapture goes the other way: it loads the file within a size bound, unpacks it in
 * memory into an Unpacking, then checks checksums, directories and record in that order before
 * handing the files over as a tree. The checks share that Unpacking, and a failed one throws
 * through Refuse, so no partial capture is returned.
 */
#include "inspect/capture.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <nettle/sha2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "inspect/printable.h"
#include "records/records.h"

namespace inspect {
namespace {

// CaptureArchive writes this as the record's first line and ReadRecord demands it to the letter,
// so changing it makes captures already written unreadable.
constexpr const char *RECORD_HEADING = "setupsync-inspect capture";
constexpr size_t EFIVARFS_ATTRIBUTE_BYTES = 4;
// CAPTURE and SHA256SUMS: a few dozen lines each.
constexpr size_t TEXT_LIMIT = 64 * 1024;

// Every name an archive holds or implies is kept: bounded together so that
// deep paths cannot multiply a small archive's size. A real capture's come
// to a few hundred bytes.
constexpr size_t NAMES_LIMIT = 256 * 1024;

using ArchiveHandle = std::unique_ptr<archive, int (*)(archive *)>;
using ArchiveEntry = std::unique_ptr<archive_entry, void (*)(archive_entry *)>;

// Content stays empty for a directory; WriteEntry gives a directory size zero whatever it holds.
struct Entry {
  std::string Name;
  bool Directory;
  std::string Content;
};

// Adds an entry for each directory above Path, outermost first: "a/b/c" adds "a" and "a/b". What
// follows the last slash is not added, so a caller that wants the directory itself passes it with
// a final slash. Made carries over between calls and keeps a directory from being packed twice,
// which Place would refuse on reading. Path has to be relative, or the first name would be empty.
void AddDirectories(std::vector<Entry> &Entries, std::set<std::string> &Made, const std::string &Path) {
  for (size_t Slash = Path.find('/'); Slash != std::string::npos; Slash = Path.find('/', Slash + 1)) {
    std::string Directory = Path.substr(0, Slash);
    if (Made.insert(Directory).second) {
      Entries.push_back({Directory, true, ""});
    }
  }
}

// Gives the variable the form efivarfs shows: the 32-bit attributes, lowest byte first, then the
// data. Attributes of 7 become the bytes 07 00 00 00.
std::string EfivarfsFile(const StoredVariable &Variable) {
  std::string Content;
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Content.push_back((char)((Variable.Attributes >> Shift) & 0xFF));
  }
  Content.append(Variable.Data.begin(), Variable.Data.end());
  return Content;
}

// The files the prediction read, under the names they have below --root.
std::vector<Entry> TreeEntries(const Prediction &Result) {
  std::vector<Entry> Entries;
  std::set<std::string> Made;
  // Both directories always: an empty one says "nothing there", a missing
  // one would read as no efivarfs at all.
  AddDirectories(Entries, Made, std::string(EFIVARS_DIR) + "/");
  AddDirectories(Entries, Made, std::string(PCI_DEVICES_DIR) + "/");
  // A variable that was not present gets no entry, so its absence is captured too. No directories
  // are added for these paths, which rely on EFIVARS_DIR having been made above.
  for (const StoredVariable *Variable : {&Result.In.Setup, &Result.In.AmdSetup}) {
    if (Variable->Present) {
      Entries.push_back({Variable->Path, false, EfivarfsFile(*Variable)});
    }
  }
  for (const PciFunctionFile &File : Result.PciFiles) {
    if (File.Present) {
      AddDirectories(Entries, Made, File.Path);
      Entries.push_back({File.Path, false, std::string(File.Config.begin(), File.Config.end())});
    }
  }
  const struct {
    const char *Name;
    const std::string &Text;
  } Board[] = {{"board_vendor", Result.In.Board.Vendor},
               {"board_name", Result.In.Board.Name},
               {"bios_version", Result.In.Board.Firmware}};
  for (const auto &Item : Board) {
    // An empty text is left out instead of being packed as an empty file.
    if (!Item.Text.empty()) {
      std::string Path = std::string(DMI_DIR) + "/" + Item.Name;
      AddDirectories(Entries, Made, Path);
      Entries.push_back({Path, false, Item.Text + "\n"});
    }
  }
  // Ten characters, a line break and the terminator make 12 bytes, which fit.
  char Signature[16];
  std::snprintf(Signature, sizeof(Signature), "0x%08X\n", Result.In.Signature);
  Entries.push_back({SIGNATURE_FILE, false, Signature});
  return Entries;
}

// libarchive's write callback. Returning the full Size says that everything was taken; a smaller
// count would make libarchive offer the rest again.
la_ssize_t AppendTo(archive *, void *Archive, const void *Data, size_t Size) {
  static_cast<std::string *>(Archive)->append(static_cast<const char *>(Data), Size);
  return (la_ssize_t)Size;
}

// Owner, mode and time are set here instead of being taken from the machine that packs. The size
// has to be in the header before the data is written, as a tar header comes first and states it.
void WriteEntry(archive *Writer, const Entry &Item, time_t When) {
  ArchiveEntry Header(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(Header.get(), Item.Name.c_str());
  archive_entry_set_filetype(Header.get(), Item.Directory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(Header.get(), Item.Directory ? 0755 : 0644);
  archive_entry_set_size(Header.get(), Item.Directory ? 0 : (la_int64_t)Item.Content.size());
  archive_entry_set_mtime(Header.get(), When, 0);
  archive_entry_set_uname(Header.get(), "root");
  archive_entry_set_gname(Header.get(), "root");
  // A warning counts as failure too, since only ARCHIVE_OK passes: an entry stored with something
  // altered would not be a faithful copy.
  if (archive_write_header(Writer, Header.get()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot pack ") + Item.Name + ": " + archive_error_string(Writer));
  }
  if (!Item.Directory &&
      archive_write_data(Writer, Item.Content.data(), Item.Content.size()) != (la_ssize_t)Item.Content.size()) {
    throw std::runtime_error(std::string("cannot pack ") + Item.Name + ": " + archive_error_string(Writer));
  }
}

// Seconds since 1970, or 0 for a text that does not fit the pattern. timegm reads the fields as
// UTC, where mktime would apply the local time zone: "1970-01-02T00:00:00Z" gives 86400
// everywhere.
time_t ParseUtc(const std::string &Time) {
  std::tm Parts{};
  if (strptime(Time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &Parts) == nullptr) {
    return 0;
  }
  return timegm(&Parts);
}

// Never returns, and the callers build on that: many use an iterator right after the branch that
// refuses end().
[[noreturn]] void Refuse(const std::string &Path, const std::string &Why) {
  throw InputError(EXIT_MALFORMED, Path + " is not an intact capture: " + Why);
}

// The pieces between separators, with no empty piece after a final one.
// (No string streams: they would double the static binary.)
std::vector<std::string> Pieces(const std::string &Text, char Separator) {
  // "a//b" gives "a", "" and "b", while "a/" gives just "a" and an empty text gives nothing.
  std::vector<std::string> Result;
  size_t Begin = 0;
  while (Begin < Text.size()) {
    size_t End = Text.find(Separator, Begin);
    if (End == std::string::npos) {
      End = Text.size();
    }
    Result.push_back(Text.substr(Begin, End - Begin));
    Begin = End + 1;
  }
  return Result;
}

// Strictly below: a directory is not under itself, and the added slash keeps "a/bc" from counting
// as under "a/b".
bool Under(const std::string &Name, const std::string &Directory) {
  return Name.compare(0, Directory.size() + 1, Directory + "/") == 0;
}

// Accepts relative names without empty, "." or ".." parts. The final slash needs its own test
// because Pieces drops the empty piece after it.
bool SafeName(const std::string &Name) {
  if (Name.empty() || Name.front() == '/' || Name.back() == '/') {
    return false;
  }
  for (const std::string &Part : Pieces(Name, '/')) {
    if (Part == ".." || Part == "." || Part.empty()) {
      return false;
    }
  }
  return true;
}

// One byte past what the tree reader reads of such a file, which is what a
// capture holds of a longer one.
size_t EntryLimit(const std::string &Name) {
  // SIGNATURE_FILE is matched as a whole name, the others by directory. The capture's own two text
  // files match none of these and fall to TEXT_LIMIT.
  if (Name == SIGNATURE_FILE) {
    return SIGNATURE_LIMIT + 1;
  }
  if (Under(Name, DMI_DIR)) {
    return DMI_LIMIT + 1;
  }
  if (Under(Name, PCI_DEVICES_DIR)) {
    return PCI_CONFIG_LIMIT + 1;
  }
  if (Under(Name, EFIVARS_DIR)) {
    size_t Largest =
        std::max<size_t>({(size_t)SETUP_RECORD_SIZE, (size_t)AmdSetupLayoutA.Size, (size_t)AmdSetupLayoutB.Size});
    return EFIVARFS_ATTRIBUTE_BYTES + Largest + 1;
  }
  return TEXT_LIMIT;
}

// Implied marks a directory known only as the parent of some entry. Place turns it into Directory
// if an entry of its own follows.
enum class Kind { File, Directory, Implied };

// What the archive held so far.
struct Unpacking {
  // The archive's own path, used in messages.
  std::string Path;
  std::map<std::string, Kind> Names;
  // File contents by name. VerifyDirectories relies on the map being sorted.
  std::map<std::string, std::string> Files;
  // Content bytes read so far, held to CAPTURE_LIMIT across all entries.
  size_t Total = 0;
  size_t NamesLength = 0;
};

// Called once for each new name, and counts one byte more than its length. A lone entry "a/b/c"
// costs 2 + 4 + 6 = 12 bytes, since "a" and "a/b" are noted as well. The bound is tested before
// the name is stored.
void NoteName(Unpacking &Into, const std::string &Name, Kind What) {
  Into.NamesLength += Name.size() + 1;
  if (Into.NamesLength > NAMES_LIMIT) {
    Refuse(Into.Path, "its entries and the directories they imply have names of more than " +
                          std::to_string(NAMES_LIMIT) + " bytes together");
  }
  Into.Names[Name] = What;
}

Bytes LoadArchive(const std::string &Path) {
  BoundedFile Raw;
  char Resolved[PATH_MAX];
  if (realpath(Path.c_str(), Resolved) == nullptr ||
      ReadFileBounded(Path, Resolved, CAPTURE_LIMIT, Raw) == FileRead::Missing) {
    // errno still belongs to the call that failed, so nothing may come between that call and this
    // test. It decides between the exit code for missing permission and the one for other read
    // errors.
    if (errno == EACCES || errno == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to read " + Path);
    }
    throw InputError(EXIT_IO, "cannot read " + Path + ": " + std::strerror(errno));
  }
  // A longer file is refused rather than used in part, since its cut end would look like damage to
  // the tar.
  if (Raw.Longer) {
    Refuse(Path, "larger than " + std::to_string(CAPTURE_LIMIT) + " bytes");
  }
  return std::move(Raw.Data);
}

// Only what `tar -x` would make as it stands: files and directories.
void CheckType(const Unpacking &Into, archive_entry *Header, const std::string &Name) {
  // A hard link is told by its target name, not by its file type, so testing the type alone would
  // let it through as a file.
  if (archive_entry_hardlink(Header) != nullptr || archive_entry_filetype(Header) == AE_IFLNK) {
    Refuse(Into.Path, "the entry " + Name + " is a link");
  }
  mode_t Type = archive_entry_filetype(Header);
  if (Type == AE_IFCHR || Type == AE_IFBLK || Type == AE_IFIFO || Type == AE_IFSOCK) {
    Refuse(Into.Path, "the entry " + Name + " is a special file (device, FIFO or socket)");
  }
  if (Type != AE_IFREG && Type != AE_IFDIR) {
    Refuse(Into.Path, "the entry " + Name + " is neither a file nor a directory");
  }
}

// Notes Name as a file or directory. A file where another entry needs a
// directory is refused: tar fails on it or unpacks it by the entries' order.
void Place(Unpacking &Into, const std::string &Name, Kind What) {
  // Visits each parent of Name, so "a/b/c" looks at "a" and then "a/b". This catches a file that
  // came earlier where a directory is needed; the tests after the loop catch the opposite order.
  for (size_t Slash = Name.find('/'); Slash != std::string::npos; Slash = Name.find('/', Slash + 1)) {
    std::string Parent = Name.substr(0, Slash);
    auto Known = Into.Names.find(Parent);
    if (Known != Into.Names.end() && Known->second == Kind::File) {
      Refuse(Into.Path, "the entry " + Parent + " is a file, where " + Name + " needs a directory");
    }
    if (Known == Into.Names.end()) {
      NoteName(Into, Parent, Kind::Implied);
    }
  }
  auto Known = Into.Names.find(Name);
  if (Known != Into.Names.end() && Known->second == What) {
    Refuse(Into.Path, "the entry " + Name + " appears twice");
  }
  // The kinds differ here, so if either is a file the two clash. What gets past this is a name not
  // seen before, or an implied directory that now has its own entry.
  if (Known != Into.Names.end() && (Known->second == Kind::File || What == Kind::File)) {
    Refuse(Into.Path, "the entry " + Name + " is a file, where other entries need a directory");
  }
  if (Known == Into.Names.end()) {
    NoteName(Into, Name, What);
  } else {
    // Only the kind changes: the name was counted when it was first implied.
    Known->second = What;
  }
}

std::string ReadContent(Unpacking &Into, archive *Reader, archive_entry *Header, const std::string &Name) {
  size_t Limit = EntryLimit(Name);
  la_int64_t Claimed = archive_entry_size(Header);
  // The sign is tested before the conversion to an unsigned type, and the entry's own limit before
  // the sum, which therefore cannot overflow.
  if (Claimed < 0 || (UINT64)Claimed > Limit || Into.Total + (size_t)Claimed > CAPTURE_LIMIT) {
    Refuse(Into.Path, "the entry " + Name + " holds " + std::to_string(Claimed) + " bytes, more than the " +
                          std::to_string(Limit) + " a capture holds of it");
  }
  // Room for what the header claims and one byte more, to catch data past
  // it: an entry costs what it holds, not its limit.
  std::string Content((size_t)Claimed + 1, '\0');
  // archive_read_data may return less than was asked for, so reading goes on until it reports zero
  // or the buffer is full. For an entry claiming 10 bytes the buffer has 11, and filling it proves
  // there is too much.
  size_t Have = 0;
  while (Have < Content.size()) {
    la_ssize_t Count = archive_read_data(Reader, &Content[Have], Content.size() - Have);
    if (Count < 0) {
      Refuse(Into.Path, "the entry " + Name + " cannot be read: " + archive_error_string(Reader));
    }
    if (Count == 0) {
      break;
    }
    Have += (size_t)Count;
  }
  if (Have > (size_t)Claimed) {
    Refuse(Into.Path, "the entry " + Name + " holds more than the " + std::to_string(Claimed) + " bytes it claims");
  }
  // Drops the extra byte, which would otherwise become part of the content and change its digest.
  Content.resize(Have);
  Into.Total += Have;
  return Content;
}

// Brings the name into one form first, as the checks and maps compare plain text: "./a/" for a
// directory and "a" have to be the same name. Name and type are judged before any content is read.
void UnpackEntry(Unpacking &Into, archive *Reader, archive_entry *Header) {
  const char *Raw = archive_entry_pathname(Header);
  std::string Name = Raw != nullptr ? Raw : "";
  bool Directory = archive_entry_filetype(Header) == AE_IFDIR;
  // Tar writes directory names with a final slash. A file's name keeps it and is refused by
  // SafeName, and so is a bare "/", which the length test leaves alone.
  while (Directory && Name.size() > 1 && Name.back() == '/') {
    Name.pop_back();
  }
  // `tar -cf FILE -C DIR .` names the root "." and everything below "./".
  while (Name.compare(0, 2, "./") == 0) {
    Name.erase(0, 2);
  }
  // The root itself is not noted, since it is there in any tree.
  if (Name == "." && Directory) {
    return;
  }
  if (!SafeName(Name)) {
    Refuse(Into.Path, "the entry \"" + Name + "\" leads outside the tree (an absolute name, \".\" or \"..\")");
  }
  CheckType(Into, Header, Name);
  if (Directory) {
    if (archive_entry_size(Header) > 0) {
      Refuse(Into.Path, "the directory " + Name + " claims content");
    }
    Place(Into, Name, Kind::Directory);
    return;
  }
  // The content is read before the name is placed, but stored only afterwards: Place refuses a
  // second entry of the same name, so the assignment never replaces a file.
  std::string Content = ReadContent(Into, Reader, Header, Name);
  Place(Into, Name, Kind::File);
  Into.Files[Name] = std::move(Content);
}

// Tar's layout: headers and contents fill whole blocks of 512 bytes, and a header holds its type
// as one character and its size as octal text.
constexpr size_t TAR_BLOCK = 512;
constexpr size_t TAR_TYPE_OFFSET = 156;
constexpr size_t TAR_SIZE_OFFSET = 124;
constexpr size_t TAR_SIZE_DIGITS = 11;

// libarchive's tar reader passes over some headers without making an entry
// of them: extended headers (pax 'x' and 'g', GNU 'L' and 'K'), which only
// describe the entry after them, and a GNU volume label ('V'), which is an
// entry of its own that `tar -x` would make nothing of. Walked by hand from
// where libarchive began reading, as it tells nothing of what it skipped.
void CheckSkippedHeaders(const Unpacking &Into, const Bytes &Data, la_int64_t Position) {
  // A negative position means libarchive gave none, and starting at the end of Data then skips the
  // loop. The condition keeps every read of a header inside Data.
  for (size_t At = Position < 0 ? Data.size() : (size_t)Position; At + TAR_BLOCK <= Data.size();) {
    char Type = (char)Data[At + TAR_TYPE_OFFSET];
    if (Type == 'V') {
      Refuse(Into.Path, "it holds a volume label, an entry that is neither a file nor a directory");
    }
    // The walk ends at the first header that is not one of these, normally the entry libarchive
    // returned. A block of zeros ends it too.
    if (Type != 'x' && Type != 'g' && Type != 'L' && Type != 'K') {
      return;
    }
    size_t Size = 0;
    for (size_t Digit = 0; Digit < TAR_SIZE_DIGITS; Digit++) {
      UINT8 Byte = Data[At + TAR_SIZE_OFFSET + Digit];
      if (Byte < '0' || Byte > '7') {
        // libarchive has judged this header already.
        return;
      }
      // Eight times the value so far plus the next digit: "00000001000" comes to 512.
      Size = Size * 8 + (Byte - '0');
    }
    // Steps over the header and its content rounded up to whole blocks: a size of 30 moves 1024
    // bytes, a size of 0 moves 512. The step is never zero, so the loop always ends.
    At += TAR_BLOCK + (Size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
  }
}

// An archive ends with two blocks of zeros where the next header would be;
// without them it may have been cut short at an entry's end.
void CheckEndBlocks(const Unpacking &Into, archive *Reader, const Bytes &Data) {
  // After the last entry this is where libarchive looked for another header, hence where the zeros
  // have to begin. It holds only once reading has reached the end of the archive.
  la_int64_t End = archive_read_header_position(Reader);
  // The loop in Unpack looks only at headers in front of an entry; a volume label after the last
  // one is found here.
  CheckSkippedHeaders(Into, Data, End);
  // The size is tested first, so the 1024 bytes are compared only when Data has them.
  bool Whole =
      End >= 0 && (size_t)End + 2 * TAR_BLOCK <= Data.size() &&
      std::all_of(Data.begin() + End, Data.begin() + End + 2 * TAR_BLOCK, [](UINT8 Byte) { return Byte == 0; });
  if (!Whole) {
    Refuse(Into.Path, "it does not end with the two blocks of zeros that end a tar archive: it may be cut short");
  }
}

// Only zeros may follow the blocks that end an archive.
void CheckTrailer(const Unpacking &Into, archive *Reader, const Bytes &Data) {
  // Further zeros are normal, as tar pads its output to a full record. If libarchive cannot tell
  // how much it consumed, the scan starts at the first byte, and an archive with any content is
  // refused.
  la_int64_t Consumed = archive_filter_bytes(Reader, 0);
  for (size_t At = Consumed < 0 ? 0 : (size_t)Consumed; At < Data.size(); At++) {
    if (Data[At] != 0) {
      Refuse(Into.Path, "data follows the end of the archive");
    }
  }
}

// Fills Into entry by entry, then checks how the archive ends, which needs the reader to have
// reached that end. The reader works directly on Data, which has to stay unchanged meanwhile.
void Unpack(Unpacking &Into, const Bytes &Data) {
  ArchiveHandle Reader(archive_read_new(), archive_read_free);
  // Tar alone, uncompressed: the size bound on the file bounds its content.
  archive_read_support_format_tar(Reader.get());
  if (archive_read_open_memory(Reader.get(), Data.data(), Data.size()) != ARCHIVE_OK) {
    Refuse(Into.Path, std::string("not a tar archive (") + archive_error_string(Reader.get()) + ")");
  }
  for (;;) {
    archive_entry *Header = nullptr;
    int Status = archive_read_next_header(Reader.get(), &Header);
    if (Status == ARCHIVE_EOF) {
      break;
    }
    // Warnings are refused along with errors, so an entry that libarchive could read only in part
    // or by guessing is not accepted.
    if (Status != ARCHIVE_OK) {
      const char *Why = archive_error_string(Reader.get());
      Refuse(Into.Path, std::string("damaged or truncated tar: ") + (Why != nullptr ? Why : "unreadable header"));
    }
    CheckSkippedHeaders(Into, Data, archive_read_header_position(Reader.get()));
    UnpackEntry(Into, Reader.get(), Header);
  }
  CheckEndBlocks(Into, Reader.get(), Data);
  CheckTrailer(Into, Reader.get(), Data);
}

// Lower case only, as Sha256Hex writes it: VerifyChecksums compares digests as text, where "AB"
// and "ab" differ.
bool IsHexDigest(const std::string &Text) {
  if (Text.size() != 64) {
    return false;
  }
  for (char Digit : Text) {
    if (!((Digit >= '0' && Digit <= '9') || (Digit >= 'a' && Digit <= 'f'))) {
      return false;
    }
  }
  return true;
}

// sha256sum's lines, "<SHA-256>  <name>" (or " *" before the name).
std::map<std::string, std::string> ParseChecksums(const Unpacking &Into) {
  auto Found = Into.Files.find(CHECKSUMS_NAME);
  if (Found == Into.Files.end()) {
    Refuse(Into.Path, std::string("it holds no ") + CHECKSUMS_NAME);
  }
  // Pieces would hide a lost final line break, so it is tested on the raw text.
  if (Found->second.empty() || Found->second.back() != '\n') {
    Refuse(Into.Path, std::string("its ") + CHECKSUMS_NAME + " does not end with a line break");
  }
  std::map<std::string, std::string> Listed;
  for (const std::string &Line : Pieces(Found->second, '\n')) {
    // 64 digits and two separators leave the name starting at 66, so a line needs at least 67
    // characters. The length comes first because the later tests index into the line.
    bool Shaped = Line.size() > 66 && IsHexDigest(Line.substr(0, 64)) && Line[64] == ' ' &&
                  (Line[65] == ' ' || Line[65] == '*');
    if (!Shaped) {
      Refuse(Into.Path, std::string("its ") + CHECKSUMS_NAME + " has a line that is not \"<SHA-256>  <file>\": \"" +
                            Line.substr(0, 40) + "\"");
    }
    if (!Listed.emplace(Line.substr(66), Line.substr(0, 64)).second) {
      Refuse(Into.Path, std::string("its ") + CHECKSUMS_NAME + " lists " + Line.substr(66) + " twice");
    }
  }
  return Listed;
}

// SHA256SUMS lists exactly the files unpacked, each with its digest.
void VerifyChecksums(const Unpacking &Into) {
  // Checked both ways: each listed file has to be there with its digest, then each file there has
  // to be listed. The list cannot cover itself, so an entry for its own name is refused.
  std::map<std::string, std::string> Listed = ParseChecksums(Into);
  for (const auto &[Name, Digest] : Listed) {
    auto Found = Into.Files.find(Name);
    if (Found == Into.Files.end() || Name == CHECKSUMS_NAME) {
      Refuse(Into.Path, "the file " + Name + " in " + CHECKSUMS_NAME + " is missing");
    }
    if (Sha256Hex(Found->second) != Digest) {
      Refuse(Into.Path, "the file " + Name + " does not have the SHA-256 " + CHECKSUMS_NAME + " gives");
    }
  }
  for (const auto &[Name, Content] : Into.Files) {
    if (Name != CHECKSUMS_NAME && Listed.count(Name) == 0) {
      Refuse(Into.Path, "the file " + Name + " is not in " + CHECKSUMS_NAME);
    }
  }
}

// Every directory holds a captured file, but for the two every capture has.
void VerifyDirectories(const Unpacking &Into) {
  // Kind::Implied is enough here: an archive that holds files below these directories need not
  // have entries for the directories themselves.
  for (const char *Needed : {EFIVARS_DIR, PCI_DEVICES_DIR}) {
    auto Known = Into.Names.find(Needed);
    if (Known == Into.Names.end() || Known->second == Kind::File) {
      Refuse(Into.Path, std::string("it has no ") + Needed + " directory");
    }
  }
  for (const auto &[Name, What] : Into.Names) {
    // Skips the two required directories and, with the arguments of Under the other way round,
    // those above them. Implied ones are passed over too, as they exist only because of an entry
    // below them.
    if (What != Kind::Directory || Name == EFIVARS_DIR || Name == PCI_DEVICES_DIR || Under(EFIVARS_DIR, Name) ||
        Under(PCI_DEVICES_DIR, Name)) {
      continue;
    }
    // In sorted order the first name not before "a/b/" is a file below "a/b" if there is one. The
    // slash matters: "a/b-c" sorts ahead of "a/b/d" and would otherwise be found instead.
    auto Next = Into.Files.lower_bound(Name + "/");
    if (Next == Into.Files.end() || !Under(Next->first, Name)) {
      Refuse(Into.Path, "the directory " + Name + " holds no captured file");
    }
  }
}

void ReadRecord(const Unpacking &Into, VerifiedCapture &Capture) {
  auto Found = Into.Files.find(CAPTURE_RECORD_NAME);
  if (Found == Into.Files.end()) {
    Refuse(Into.Path, std::string("it holds no ") + CAPTURE_RECORD_NAME);
  }
  std::vector<std::string> Lines = Pieces(Found->second, '\n');
  if (Lines.empty() || Lines.front() != RECORD_HEADING) {
    Refuse(Into.Path, std::string("its ") + CAPTURE_RECORD_NAME + " does not begin \"" + RECORD_HEADING + "\"");
  }
  // Each line is a key, a space and the rest, split at the first space so that the rest keeps its
  // own. Once version or time has a value, a second line for it matches no branch and is refused
  // as unknown. Prediction lines may repeat and keep their order.
  for (size_t Index = 1; Index < Lines.size(); Index++) {
    const std::string &Line = Lines[Index];
    size_t Space = Line.find(' ');
    std::string Key = Line.substr(0, Space);
    std::string Rest = Space == std::string::npos ? "" : Line.substr(Space + 1);
    if (Key == "version" && Capture.Version.empty()) {
      Capture.Version = Rest;
    } else if (Key == "time" && Capture.Time.empty()) {
      Capture.Time = Rest;
    } else if (Key == "prediction") {
      Capture.Prediction.push_back(Rest);
    } else {
      Refuse(Into.Path, std::string("its ") + CAPTURE_RECORD_NAME + " has a line it does not know: \"" +
                            Line.substr(0, 40) + "\"");
    }
  }
  if (Capture.Version.empty() || Capture.Time.empty()) {
    Refuse(Into.Path, std::string("its ") + CAPTURE_RECORD_NAME + " gives no version or no time");
  }
}

}  // namespace

// Two lower-case digits a byte, upper half first: 0x3F gives "3f". The checksum list and the
// prediction lines both depend on this form.
std::string Sha256Hex(const std::string &Data) {
  sha256_ctx Context;
  sha256_init(&Context);
  sha256_update(&Context, Data.size(), reinterpret_cast<const uint8_t *>(Data.data()));
  uint8_t Digest[SHA256_DIGEST_SIZE];
  sha256_digest(&Context, sizeof(Digest), Digest);
  std::string Text;
  for (uint8_t Byte : Digest) {
    Text.push_back("0123456789abcdef"[Byte >> 4]);
    Text.push_back("0123456789abcdef"[Byte & 0xF]);
  }
  return Text;
}

// Describes each start in a fixed order: driver, writes, output lines, restart. Starts count from
// one, so First is "start 1" and the first of Later is "start 2". A write is given by the digest
// of its data, which shows any difference without holding the data. The text goes into the
// capture's record, so changing it makes new predictions differ from those in existing captures.
std::vector<std::string> PredictionLines(const Prediction &Result) {
  std::vector<std::string> Lines;
  // Sized for First and MAX_SIMULATED_STARTS later ones; Later must not hold more, as the loop
  // that fills the array does not check.
  const StartResult *Starts[1 + MAX_SIMULATED_STARTS];
  size_t Count = 0;
  Starts[Count++] = &Result.First;
  for (const StartResult &Later : Result.Later) {
    Starts[Count++] = &Later;
  }
  for (size_t Index = 0; Index < Count; Index++) {
    const StartResult &Start = *Starts[Index];
    std::string At = "start " + std::to_string(Index + 1) + " ";
    Lines.push_back(At + "driver " + (Start.Driver.empty() ? "none" : Start.Driver));
    for (const VariableWrite &Write : Start.Writes) {
      Lines.push_back(At + "write " + Write.Record + " by " + Write.Handler + " " + StatusText(Write.Status) + " " +
                      Sha256Hex(std::string(Write.Data.begin(), Write.Data.end())));
    }
    for (const std::string &Line : Start.Lines) {
      Lines.push_back(At + "line " + Line);
    }
    Lines.push_back(At + "restart " + (Start.Restart ? "yes" : "no"));
  }
  return Lines;
}

std::string CaptureArchive(const Prediction &Result, const std::string &Time) {
  std::vector<Entry> Tree = TreeEntries(Result);
  std::string Record = std::string(RECORD_HEADING) + "\nversion " + SETUPSYNC_VERSION + "\ntime " + Time + "\n";
  // One record line for each text, which must therefore contain no line break: ReadRecord would
  // take the remainder for a line of its own.
  for (const std::string &Line : PredictionLines(Result)) {
    Record += "prediction " + Line + "\n";
  }
  // The checksum list is second and is filled in through Entries[1] once the other contents are
  // fixed. It gets a line for the record and one for each file of the tree, none for directories
  // or itself, which is what VerifyChecksums expects.
  std::vector<Entry> Entries = {{CAPTURE_RECORD_NAME, false, Record}, {CHECKSUMS_NAME, false, ""}};
  Entries[1].Content = Sha256Hex(Record) + "  " + CAPTURE_RECORD_NAME + "\n";
  for (const Entry &Item : Tree) {
    if (!Item.Directory) {
      Entries[1].Content += Sha256Hex(Item.Content) + "  " + Item.Name + "\n";
    }
  }
  Entries.insert(Entries.end(), Tree.begin(), Tree.end());

  // Declared before Writer so that it is destroyed after it: freeing an unclosed writer may still
  // append to this string.
  std::string Archive;
  ArchiveHandle Writer(archive_write_new(), archive_write_free);
  // ustar headers while names fit, which all of a capture's do.
  archive_write_set_format_pax_restricted(Writer.get());
  if (archive_write_open2(Writer.get(), &Archive, nullptr, AppendTo, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot start an archive: ") + archive_error_string(Writer.get()));
  }
  time_t When = ParseUtc(Time);
  for (const Entry &Item : Entries) {
    WriteEntry(Writer.get(), Item, When);
  }
  // Closing writes the blocks that end the archive, so Archive is complete only after this. Left
  // to the handle's destructor, it would come too late for the return and its failure would go
  // unnoticed.
  if (archive_write_close(Writer.get()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot end the archive: ") + archive_error_string(Writer.get()));
  }
  return Archive;
}

// The checksums come before the record is interpreted, so ReadRecord works on content that matches
// its digest. The result owns all its data and needs the file no longer.
VerifiedCapture ReadCapture(const std::string &Path) {
  Bytes Data = LoadArchive(Path);
  VerifiedCapture Capture;
  Unpacking Into{Path, {}, {}, 0, 0};
  Unpack(Into, Data);
  VerifyChecksums(Into);
  VerifyDirectories(Into);
  ReadRecord(Into, Capture);
  auto Contents = std::make_shared<TreeContents>();
  // Implied directories are listed with the others, so the tree has them whether or not the
  // archive gave them entries.
  for (const auto &[Name, What] : Into.Names) {
    if (What != Kind::File) {
      Contents->Directories.insert(Name);
    }
  }
  // Moved, not copied, so Into.Files must not be used after this line.
  Contents->Files = std::move(Into.Files);
  Capture.Files = Tree(std::move(Contents), Path);
  return Capture;
}

// Writes the pattern ParseUtc reads. A year of four digits makes 20 characters and a terminator,
// well within the buffer.
std::string UtcNow() {
  std::time_t Now = std::time(nullptr);
  std::tm Parts;
  gmtime_r(&Now, &Parts);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
  return Text;
}

}  // namespace inspect
