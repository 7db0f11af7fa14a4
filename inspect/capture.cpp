#include "inspect/capture.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "inspect/sha256.h"

namespace inspect {
namespace {

constexpr size_t BLOCK = 512;
constexpr const char *MANIFEST_HEADING = "setupsync-inspect capture";

void Octal(char *Field, size_t Width, unsigned long long Value) {
  // Width includes the terminating NUL.
  std::snprintf(Field, Width, "%0*llo", (int)(Width - 1), Value);
}

unsigned HeaderSum(const char *Header) {
  unsigned Sum = 0;
  for (size_t Index = 0; Index < BLOCK; Index++) {
    // The checksum field counts as spaces.
    Sum += (Index >= 148 && Index < 156) ? (unsigned)' ' : (unsigned char)Header[Index];
  }
  return Sum;
}

// One ustar header; names here are short enough for the 100-byte field.
void AppendMember(std::string &Archive, const std::string &Name, char Type, const std::string &Content) {
  char Header[BLOCK];
  std::memset(Header, 0, sizeof(Header));
  std::memcpy(Header, Name.data(), Name.size() < 100 ? Name.size() : 99);
  Octal(Header + 100, 8, Type == '5' ? 0755 : 0644);
  Octal(Header + 108, 8, 0);
  Octal(Header + 116, 8, 0);
  Octal(Header + 124, 12, Type == '5' ? 0 : Content.size());
  // The manifest holds the time; members carry none of their own.
  Octal(Header + 136, 12, 0);
  Header[156] = Type;
  std::memcpy(Header + 257, "ustar", 6);
  std::memcpy(Header + 263, "00", 2);
  std::memcpy(Header + 265, "root", 4);
  std::memcpy(Header + 297, "root", 4);
  std::snprintf(Header + 148, 8, "%06o", HeaderSum(Header));
  Header[155] = ' ';
  Archive.append(Header, BLOCK);
  if (Type != '5') {
    Archive += Content;
    Archive.append((BLOCK - Content.size() % BLOCK) % BLOCK, '\0');
  }
}

struct Entry {
  std::string Name;
  bool Directory;
  std::string Content;
};

void AddDirectories(std::vector<Entry> &Entries, std::set<std::string> &Made, const std::string &Path) {
  for (size_t Slash = Path.find('/'); Slash != std::string::npos; Slash = Path.find('/', Slash + 1)) {
    std::string Directory = Path.substr(0, Slash);
    if (Made.insert(Directory).second) {
      Entries.push_back({Directory, true, ""});
    }
  }
}

std::string EfivarfsFile(const StoredVariable &Variable) {
  std::string Content;
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Content.push_back((char)((Variable.Attributes >> Shift) & 0xFF));
  }
  Content.append(Variable.Data.begin(), Variable.Data.end());
  return Content;
}

[[noreturn]] void Refuse(const std::string &Path, const std::string &Why) {
  throw InputError(EXIT_MALFORMED, Path + " is not an intact capture: " + Why);
}

// A ustar number: octal digits, padded with spaces or NULs.
bool ParseOctal(const char *Field, size_t Width, UINT64 &Value) {
  Value = 0;
  size_t Index = 0;
  while (Index < Width && Field[Index] == ' ') {
    Index++;
  }
  size_t Digits = 0;
  for (; Index < Width && Field[Index] >= '0' && Field[Index] <= '7'; Index++, Digits++) {
    if (Value > (UINT64)1 << 60) {
      return false;
    }
    Value = Value * 8 + (UINT64)(Field[Index] - '0');
  }
  for (; Index < Width; Index++) {
    if (Field[Index] != ' ' && Field[Index] != '\0') {
      return false;
    }
  }
  return Digits > 0;
}

std::string FieldText(const char *Field, size_t Width) { return std::string(Field, strnlen(Field, Width)); }

// The pieces between separators, with no empty piece after a final one.
// (No string streams: they would double the static binary.)
std::vector<std::string> Pieces(const std::string &Text, char Separator) {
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

// The text from At up to the next space; At moves past that space.
std::string TakeWord(const std::string &Text, size_t &At) {
  size_t End = std::min(Text.find(' ', At), Text.size());
  std::string Word = Text.substr(At, End - At);
  At = std::min(End + 1, Text.size());
  return Word;
}

bool SafeName(const std::string &Name) {
  if (Name.empty() || Name[0] == '/') {
    return false;
  }
  for (const std::string &Part : Pieces(Name, '/')) {
    if (Part == ".." || Part == "." || Part.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> PredictionLines(const Prediction &Result) {
  std::vector<std::string> Lines;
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
  std::vector<Entry> Entries;
  std::set<std::string> Made;
  // Both directories always: an empty one says "nothing there", a missing
  // one would read as no efivarfs at all.
  AddDirectories(Entries, Made, std::string(EFIVARS_DIR) + "/");
  AddDirectories(Entries, Made, std::string(PCI_DEVICES_DIR) + "/");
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
    if (!Item.Text.empty()) {
      std::string Path = std::string(DMI_DIR) + "/" + Item.Name;
      AddDirectories(Entries, Made, Path);
      Entries.push_back({Path, false, Item.Text + "\n"});
    }
  }
  char Signature[16];
  std::snprintf(Signature, sizeof(Signature), "0x%08X\n", Result.In.Signature);
  Entries.push_back({SIGNATURE_FILE, false, Signature});

  std::string Manifest = std::string(MANIFEST_HEADING) + "\nversion " + SETUPSYNC_VERSION + "\ntime " + Time + "\n";
  for (const Entry &Item : Entries) {
    Manifest += Item.Directory ? "directory " + Item.Name + "\n"
                               : "file " + std::to_string(Item.Content.size()) + " " + Sha256Hex(Item.Content) + " " +
                                     Item.Name + "\n";
  }
  for (const std::string &Line : PredictionLines(Result)) {
    Manifest += "prediction " + Line + "\n";
  }
  std::string Archive;
  AppendMember(Archive, MANIFEST_NAME, '0', Manifest);
  for (const Entry &Item : Entries) {
    AppendMember(Archive, Item.Directory ? Item.Name + "/" : Item.Name, Item.Directory ? '5' : '0', Item.Content);
  }
  Archive.append(2 * BLOCK, '\0');
  return Archive;
}

VerifiedCapture ReadCapture(const std::string &Path) {
  BoundedFile Raw;
  char Resolved[PATH_MAX];
  if (realpath(Path.c_str(), Resolved) == nullptr ||
      ReadFileBounded(Path, Resolved, CAPTURE_LIMIT, Raw) == FileRead::Missing) {
    if (errno == EACCES || errno == EPERM) {
      throw InputError(EXIT_NOT_PERMITTED, "not permitted to read " + Path);
    }
    throw InputError(EXIT_IO, "cannot read " + Path + ": " + std::strerror(errno));
  }
  if (Raw.Longer) {
    Refuse(Path, "larger than " + std::to_string(CAPTURE_LIMIT) + " bytes");
  }
  const Bytes &Data = Raw.Data;
  std::map<std::string, std::string> Files;
  std::set<std::string> Directories;
  std::vector<std::string> Order;
  bool Ended = false;
  size_t At = 0;
  while (!Ended) {
    if (At + BLOCK > Data.size()) {
      Refuse(Path, "truncated: it ends before the two empty blocks that close an archive");
    }
    const char *Header = reinterpret_cast<const char *>(Data.data() + At);
    bool Empty = true;
    for (size_t Index = 0; Index < BLOCK && Empty; Index++) {
      Empty = Header[Index] == 0;
    }
    if (Empty) {
      if (At + 2 * BLOCK > Data.size()) {
        Refuse(Path, "truncated: it ends before the two empty blocks that close an archive");
      }
      for (size_t Index = At; Index < Data.size(); Index++) {
        if (Data[Index] != 0) {
          Refuse(Path, "data follows the end of the archive");
        }
      }
      Ended = true;
      break;
    }
    UINT64 Sum = 0;
    if (!ParseOctal(Header + 148, 8, Sum) || Sum != HeaderSum(Header)) {
      Refuse(Path, "the header at byte " + std::to_string(At) + " fails its checksum");
    }
    if (std::memcmp(Header + 257, "ustar", 5) != 0) {
      Refuse(Path, "the header at byte " + std::to_string(At) + " is not a ustar header");
    }
    std::string Name = FieldText(Header, 100);
    std::string Prefix = FieldText(Header + 345, 155);
    if (!Prefix.empty()) {
      Name = Prefix + "/" + Name;
    }
    char Type = Header[156];
    bool Directory = Type == '5';
    while (Directory && Name.size() > 1 && Name.back() == '/') {
      Name.pop_back();
    }
    if (!SafeName(Name)) {
      Refuse(Path, "the entry \"" + Name + "\" leads outside the tree (an absolute name, \".\" or \"..\")");
    }
    if (Type == '1' || Type == '2') {
      Refuse(Path, "the entry " + Name + " is a link");
    }
    if (Type == '3' || Type == '4' || Type == '6') {
      Refuse(Path, "the entry " + Name + " is a special file (device or FIFO)");
    }
    if (Type != '0' && Type != '\0' && !Directory) {
      Refuse(Path, "the entry " + Name + " has type '" + std::string(1, Type) + "', neither a file nor a directory");
    }
    UINT64 Size = 0;
    if (!ParseOctal(Header + 124, 12, Size)) {
      Refuse(Path, "the entry " + Name + " has no readable size");
    }
    if (Directory && Size != 0) {
      Refuse(Path, "the directory " + Name + " claims content");
    }
    At += BLOCK;
    if (Size > Data.size() - At) {
      Refuse(Path, "truncated: the entry " + Name + " is cut short");
    }
    if (Files.count(Name) != 0 || Directories.count(Name) != 0) {
      Refuse(Path, "the entry " + Name + " appears twice");
    }
    if (Directory) {
      Directories.insert(Name);
    } else {
      Files[Name] = std::string(Data.begin() + (long)At, Data.begin() + (long)(At + Size));
    }
    Order.push_back(Name);
    At += (size_t)((Size + BLOCK - 1) / BLOCK * BLOCK);
  }
  if (Order.empty() || Order.front() != MANIFEST_NAME || Files.count(MANIFEST_NAME) == 0) {
    Refuse(Path, std::string("its first entry is not the ") + MANIFEST_NAME);
  }

  VerifiedCapture Capture{"", "", {}, Tree("")};
  std::vector<std::string> Lines = Pieces(Files[MANIFEST_NAME], '\n');
  if (Lines.empty() || Lines.front() != MANIFEST_HEADING) {
    Refuse(Path, std::string("its ") + MANIFEST_NAME + " does not begin \"" + MANIFEST_HEADING + "\"");
  }
  std::set<std::string> Listed;
  for (size_t Index = 1; Index < Lines.size(); Index++) {
    const std::string &Line = Lines[Index];
    size_t Space = Line.find(' ');
    std::string Key = Line.substr(0, Space);
    std::string Rest = Space == std::string::npos ? "" : Line.substr(Space + 1);
    if (Key == "version") {
      Capture.Version = Rest;
    } else if (Key == "time") {
      Capture.Time = Rest;
    } else if (Key == "prediction") {
      Capture.Prediction.push_back(Rest);
    } else if (Key == "directory") {
      if (Directories.count(Rest) == 0) {
        Refuse(Path, "the directory " + Rest + " in the manifest is missing");
      }
      Listed.insert(Rest);
    } else if (Key == "file") {
      // "SIZE SHA256 NAME": the name is the rest of the line.
      size_t At = 0;
      std::string Size = TakeWord(Rest, At);
      std::string Hash = TakeWord(Rest, At);
      std::string Name = Rest.substr(At);
      auto Found = Files.find(Name);
      if (Found == Files.end() || Name == MANIFEST_NAME) {
        Refuse(Path, "the file " + Name + " in the manifest is missing");
      }
      if (std::to_string(Found->second.size()) != Size) {
        Refuse(Path, "the file " + Name + " holds " + std::to_string(Found->second.size()) + " bytes, the manifest says " +
                         Size);
      }
      if (Sha256Hex(Found->second) != Hash) {
        Refuse(Path, "the file " + Name + " does not have the SHA-256 the manifest gives");
      }
      Listed.insert(Name);
    } else {
      Refuse(Path, "its manifest has a line it does not know: \"" + Line.substr(0, 40) + "\"");
    }
  }
  for (const std::string &Name : Order) {
    if (Name != MANIFEST_NAME && Listed.count(Name) == 0) {
      Refuse(Path, "the entry " + Name + " is not in the manifest");
    }
  }
  if (Capture.Version.empty() || Capture.Time.empty()) {
    Refuse(Path, "its manifest gives no version or no time");
  }
  Files.erase(MANIFEST_NAME);
  std::map<std::string, Bytes> Content;
  for (const auto &[Name, Text] : Files) {
    Content[Name] = Bytes(Text.begin(), Text.end());
  }
  Capture.Files = Tree(Path, std::move(Content), std::move(Directories));
  return Capture;
}

std::string UtcNow() {
  std::time_t Now = std::time(nullptr);
  std::tm Parts;
  gmtime_r(&Now, &Parts);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
  return Text;
}

}  // namespace inspect
