#include "inspect/capture.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace inspect {
namespace {

constexpr size_t BLOCK = 512;

void Octal(char *Field, size_t Width, unsigned long long Value) {
  // Width includes the terminating NUL.
  std::snprintf(Field, Width, "%0*llo", (int)(Width - 1), Value);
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
  // A fixed time: the same evidence gives the same archive.
  Octal(Header + 136, 12, 0);
  Header[156] = Type;
  std::memcpy(Header + 257, "ustar", 6);
  std::memcpy(Header + 263, "00", 2);
  std::memcpy(Header + 265, "root", 4);
  std::memcpy(Header + 297, "root", 4);
  std::memset(Header + 148, ' ', 8);
  unsigned Sum = 0;
  for (unsigned char Byte : Header) {
    Sum += Byte;
  }
  std::snprintf(Header + 148, 8, "%06o", Sum);
  Header[155] = ' ';
  Archive.append(Header, BLOCK);
  if (Type != '5') {
    Archive += Content;
    Archive.append((BLOCK - Content.size() % BLOCK) % BLOCK, '\0');
  }
}

void AppendDirectories(std::string &Archive, std::set<std::string> &Made, const std::string &Path) {
  for (size_t Slash = Path.find('/'); Slash != std::string::npos; Slash = Path.find('/', Slash + 1)) {
    std::string Directory = Path.substr(0, Slash + 1);
    if (Made.insert(Directory).second) {
      AppendMember(Archive, Directory, '5', "");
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

}  // namespace

std::string CaptureArchive(const Prediction &Result) {
  std::string Archive;
  std::set<std::string> Made;
  // Both directories always: an empty one says "nothing there", a missing
  // one would read as no efivarfs at all.
  AppendDirectories(Archive, Made, std::string(EFIVARS_DIR) + "/");
  AppendDirectories(Archive, Made, std::string(PCI_DEVICES_DIR) + "/");
  for (const StoredVariable *Variable : {&Result.In.Setup, &Result.In.AmdSetup}) {
    if (Variable->Present) {
      AppendMember(Archive, Variable->Path, '0', EfivarfsFile(*Variable));
    }
  }
  for (const PciFunctionFile &File : Result.PciFiles) {
    if (File.Present) {
      AppendDirectories(Archive, Made, File.Path);
      AppendMember(Archive, File.Path, '0', std::string(File.Config.begin(), File.Config.end()));
    }
  }
  char Signature[16];
  std::snprintf(Signature, sizeof(Signature), "0x%08X\n", Result.In.Signature);
  AppendMember(Archive, SIGNATURE_FILE, '0', Signature);
  Archive.append(2 * BLOCK, '\0');
  return Archive;
}

}  // namespace inspect
