#include "tests/inspect/trees.h"

#include "tests/inspect/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace inspect_test {
namespace {

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes Data(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Data[Index] = (uint8_t)(Index * 7 + Seed);
  }
  return Data;
}

std::string GuidOf(const std::string &Name) {
  return Name == "Setup" ? "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9" : "3a997502-647a-4c82-998e-52ef9486a247";
}

}  // namespace

Bytes QuietSetup() {
  Bytes Data = Pattern(SETUP_SIZE, 0x31);
  Data[200] = 1;     // LinkedOptionEnable
  Data[470] = 1;     // LinkedOptionSelect
  Data[315] = 0xFF;  // iGPUControl
  Data[474] = 0;     // ExtVgaIgpuPolicy
  Data[475] = 0;     // EXTVGA
  Data[484] = 0;     // CustomPstateEnable
  Data[493] = 136;
  Data[494] = 8;
  Data[495] = 72;
  Data[496] = 0x81;
  Data[497] = 0x82;
  return Data;
}

Bytes QuietAmdSetup(size_t Size) {
  Bytes Data = Pattern(Size, 0x5B);
  size_t Block1 = Size == LAYOUT_A_SIZE ? 13 : 19;
  Data[Block1] = 0x81;
  Data[Block1 + 12] = 0x82;
  if (Size == LAYOUT_A_SIZE) {
    Data[214] = 0x0F;
  }
  return Data;
}

TempTree::TempTree(Reach Who) {
  std::filesystem::path Base = Who == Reach::AnyUser ? SHARED_TEMPORARY : std::filesystem::temp_directory_path();
  std::string Pattern = (Base / "inspect-tree-XXXXXX").string();
  if (mkdtemp(Pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  Root_ = Pattern;
  MakeDirectory("sys/firmware/efi/efivars");
  MakeDirectory("sys/bus/pci/devices");
}

TempTree::~TempTree() {
  std::error_code Ignored;
  std::filesystem::permissions(Root_, std::filesystem::perms::owner_all, Ignored);
  std::filesystem::remove_all(Root_, Ignored);
}

void TempTree::MakeDirectory(const std::string &Relative) {
  std::filesystem::create_directories(Root_ + "/" + Relative);
}

void TempTree::WriteFile(const std::string &Relative, const Bytes &Content) {
  std::filesystem::path Path = Root_ + "/" + Relative;
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Content.data()), (std::streamsize)Content.size());
}

void TempTree::WriteText(const std::string &Relative, const std::string &Content) {
  WriteFile(Relative, Bytes(Content.begin(), Content.end()));
}

void TempTree::WriteVariable(const std::string &Name, const Bytes &Data, uint32_t Attributes) {
  Bytes Content = {(uint8_t)Attributes, (uint8_t)(Attributes >> 8), (uint8_t)(Attributes >> 16),
                   (uint8_t)(Attributes >> 24)};
  Content.insert(Content.end(), Data.begin(), Data.end());
  WriteFile("sys/firmware/efi/efivars/" + Name + "-" + GuidOf(Name), Content);
}

void TempTree::PlaceFunction(int Bus, int Device, int Function, const std::map<int, uint8_t> &Registers) {
  Bytes Config(64, 0);
  for (const auto &[Register, Value] : Registers) {
    Config.at((size_t)Register) = Value;
  }
  char Name[64];
  std::snprintf(Name, sizeof(Name), "sys/bus/pci/devices/0000:%02x:%02x.%x/config", Bus, Device, Function);
  WriteFile(Name, Config);
}

void TempTree::WriteSignature(uint32_t Signature) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X\n", Signature);
  WriteText("cpuid-80000001-eax", Text);
}

inspect::Prediction PredictTree(const TempTree &Tree) {
  inspect::Tree Source(Tree.Root());
  return inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
}

}  // namespace inspect_test
