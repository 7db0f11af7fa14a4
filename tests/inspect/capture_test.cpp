// Captures: SHA-256, the refusal of any capture but an intact one, tar and
// sha256sum reading what the inspector packs, and fatal signals mid-read.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inspect/capture.h"
#include "inspect/tree.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::As;
using inspect_test::CardBehind011;
using inspect_test::Entries;
using inspect_test::GoodTree;
using inspect_test::MAIN;
using inspect_test::OpenToOthers;
using inspect_test::Outcome;
using inspect_test::RunInspector;
using inspect_test::Shell;
using inspect_test::Slurp;
using inspect_test::TempTree;
using inspect_test::Unprivileged;
using inspect_test::With;
using inspect_test::records::QuietAmdA;
using inspect_test::records::QuietSetup;
using ::testing::HasSubstr;
#if defined(__x86_64__)
#endif

namespace {

// Published SHA-256 vectors (FIPS 180-2 examples and the NIST byte tests).
TEST(InspectSha256, PublishedVectors) {
  const struct {
    std::string Input;
    const char *Digest;
  } Vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the padding fits in the last block, and just does not.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
  };
  for (const auto &Vector : Vectors) {
    // The size identifies the failing input without printing a million letters. Two inputs are
    // both 56 bytes long, so for those it is the expected digest that tells which one failed.
    EXPECT_EQ(inspect::Sha256Hex(Vector.Input), Vector.Digest) << Vector.Input.size() << " bytes";
  }
}

// A capture as a list of members, for corrupting one thing at a time.
struct Member {
  std::string Name;
  // A libarchive file type such as AE_IFREG or AE_IFDIR, handed unchanged to the header that Pack
  // writes.
  mode_t Type;
  std::string Content;
  // Pack writes a symbolic link for AE_IFLNK, and turns an AE_IFREG member into a hard link when
  // this is not empty. Members does not fill it in, so a link read from an archive comes back
  // without its target.
  std::string Link = "";
};

// Lists the entries in archive order, reading from memory with only the tar format enabled. The
// loop ends at the first status other than ARCHIVE_OK, whether that is the end or an error, so a
// damaged archive gives a shorter list and no exception. The corruption test therefore checks the
// list's length before using it.
std::vector<Member> Members(const std::string &Archive) {
  std::vector<Member> List;
  // The deleter frees the reader on the throwing path too.
  std::unique_ptr<archive, int (*)(archive *)> Reader(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(Reader.get());
  if (archive_read_open_memory(Reader.get(), Archive.data(), Archive.size()) != ARCHIVE_OK) {
    throw std::runtime_error("not an archive");
  }
  // The reader owns this header and reuses it for the next entry, so the loop copies what it needs
  // before moving on.
  archive_entry *Header = nullptr;
  while (archive_read_next_header(Reader.get(), &Header) == ARCHIVE_OK) {
    Member Item{archive_entry_pathname(Header), archive_entry_filetype(Header), ""};
    // Sized from the header first, because archive_read_data fills a buffer the caller provides.
    // An entry without data gets an empty string.
    Item.Content.resize((size_t)archive_entry_size(Header));
    archive_read_data(Reader.get(), Item.Content.data(), Item.Content.size());
    List.push_back(Item);
  }
  return List;
}

// In ustar, with no padding past the closing blocks.
std::string Pack(const std::vector<Member> &List) {
  std::string Archive;
  // Declared after Archive so that it is destroyed first: the write callback holds a pointer to
  // Archive, which must still exist if freeing the writer flushes anything, as it may after an
  // exception.
  std::unique_ptr<archive, int (*)(archive *)> Writer(archive_write_new(), archive_write_free);
  archive_write_set_format_ustar(Writer.get());
  // By default libarchive pads the last block to its full block size. With 1 the archive ends
  // right at the closing zero blocks, so cases that cut or append bytes act on the real end.
  archive_write_set_bytes_in_last_block(Writer.get(), 1);
  archive_write_open2(
      Writer.get(), &Archive, nullptr,
      [](archive *, void *Out, const void *Data, size_t Size) -> la_ssize_t {
        static_cast<std::string *>(Out)->append(static_cast<const char *>(Data), Size);
        // libarchive takes the returned count as the bytes consumed; returning the full size means
        // it has nothing to offer again.
        return (la_ssize_t)Size;
      },
      nullptr, nullptr);
  for (const Member &Item : List) {
    std::unique_ptr<archive_entry, void (*)(archive_entry *)> Header(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(Header.get(), Item.Name.c_str());
    archive_entry_set_filetype(Header.get(), Item.Type);
    archive_entry_set_perm(Header.get(), 0644);
    // A tar header carries the size of the data after it, so this has to be set before the header
    // is written and has to match the bytes written below.
    archive_entry_set_size(Header.get(), (la_int64_t)Item.Content.size());
    if (Item.Type == AE_IFLNK) {
      archive_entry_set_symlink(Header.get(), Item.Link.c_str());
    }
    // In tar a hard link is an entry with a link target and no separate file type in libarchive's
    // terms, so it is told apart from a plain file by Link being set.
    if (Item.Type == AE_IFREG && !Item.Link.empty()) {
      archive_entry_set_hardlink(Header.get(), Item.Link.c_str());
    }
    // ustar cannot hold every name. A member it refuses stops the test here, instead of producing
    // an archive that lacks the very entry the case is about.
    if (archive_write_header(Writer.get(), Header.get()) != ARCHIVE_OK) {
      throw std::runtime_error("cannot pack " + Item.Name + ": " + archive_error_string(Writer.get()));
    }
    archive_write_data(Writer.get(), Item.Content.data(), Item.Content.size());
  }
  // Closing writes the end-of-archive blocks and flushes what is buffered. Left to the deleter,
  // that could happen after the return value has been formed.
  archive_write_close(Writer.get());
  return Archive;
}

// Matches by prefix and returns the first hit in archive order, so a variable can be found without
// spelling out its GUID. The pointer goes into the vector: adding or erasing a member invalidates
// it.
Member *Find(std::vector<Member> &List, const std::string &Prefix) {
  for (Member &Item : List) {
    if (Item.Name.rfind(Prefix, 0) == 0) {
      return &Item;
    }
  }
  throw std::runtime_error("no member " + Prefix);
}

// Changes the first occurrence only. A missing text throws, so a case whose edit no longer applies
// fails loudly and does not quietly test an unaltered capture.
void Replace(std::string &Text, const std::string &Old, const std::string &New) {
  size_t At = Text.find(Old);
  if (At == std::string::npos) {
    throw std::runtime_error("no " + Old);
  }
  Text.replace(At, Old.size(), New);
}

// Gives the member SHA256SUMS's digest of what it now holds.
void Rehash(std::vector<Member> &List, const std::string &Name) {
  std::string &Sums = Find(List, inspect::CHECKSUMS_NAME)->Content;
  // A line is 64 hex digits, two spaces, the name and a newline, so At points at the spaces and
  // the digest is the 64 characters before them. For the first line, CAPTURE's, At is 64 and
  // characters 0 to 63 are replaced. The check against 64 keeps At - 64 from wrapping around.
  size_t At = Sums.find("  " + Name + "\n");
  if (At == std::string::npos || At < 64) {
    throw std::runtime_error("no sum for " + Name);
  }
  Sums.replace(At - 64, 64, inspect::Sha256Hex(Find(List, Name)->Content));
}

// Where the member's header begins in the packed archive.
size_t HeaderOf(const std::string &Archive, const std::string &Prefix) {
  // The name also occurs inside SHA256SUMS, so a match counts only at a multiple of 512, where tar
  // headers start. This relies on the whole name standing at the start of the header, which ustar
  // does for names up to 100 bytes; the Setup variable's is 67.
  size_t At = Archive.find(Prefix);
  while (At != std::string::npos && At % 512 != 0) {
    At = Archive.find(Prefix, At + 1);
  }
  if (At == std::string::npos) {
    throw std::runtime_error("no header for " + Prefix);
  }
  return At;
}

// Takes the member out, and its line from SHA256SUMS.
void Drop(std::vector<Member> &List, const std::string &Prefix) {
  Member *Item = Find(List, Prefix);
  std::string &Sums = Find(List, inspect::CHECKSUMS_NAME)->Content;
  size_t At = Sums.find("  " + Item->Name + "\n");
  if (At != std::string::npos) {
    // Digest, two spaces, name and newline: for CAPTURE that would be 64 + 2 + 7 + 1 = 74
    // characters. A member without a line in SHA256SUMS leaves the sums as they are.
    Sums.erase(At - 64, 64 + 2 + Item->Name.size() + 1);
  }
  // Item is still valid here, because the erasure above changed a string inside a member and not
  // the vector itself. Its distance from data() is the index to erase.
  List.erase(List.begin() + (Item - List.data()));
}

// One way to alter a capture and what the inspector must make of it. Apply receives the members of
// an intact capture, may change them freely, and returns the bytes that are written back as the
// archive.
struct Corruption {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char *Name;
  std::function<std::string(std::vector<Member> &List)> Apply;
  int Status;
  // Looked for in standard output when Status is EXIT_PREDICTED, and in standard error otherwise.
  const char *Says;
};

// The path up to the hyphen keeps this from matching the AmdSetup variable in the same directory.
const std::string SetupMember = "sys/firmware/efi/efivars/Setup-";

// Appends members without giving them lines in SHA256SUMS, so the expected message shows which
// check refuses them. Extra is captured by value because the returned function runs long after
// this call has ended.
std::function<std::string(std::vector<Member> &)> Adding(std::vector<Member> Extra) {
  return [Extra](std::vector<Member> &List) {
    List.insert(List.end(), Extra.begin(), Extra.end());
    return Pack(List);
  };
}

// With Rehashed the digest agrees with the edited text, so the refusal must come from reading the
// content. Without it the mismatch, or the damaged sums file itself, is what the case tests. Name
// must be the member's full name when Rehashed is set, since Rehash looks for it in a checksum
// line.
std::function<std::string(std::vector<Member> &)> Editing(const std::string &Name, const std::string &Old,
                                                          const std::string &New, bool Rehashed) {
  return [=](std::vector<Member> &List) {
    Replace(Find(List, Name)->Content, Old, New);
    if (Rehashed) {
      Rehash(List, Name);
    }
    return Pack(List);
  };
}

const Corruption Corruptions[] = {
    {"Intact", [](std::vector<Member> &List) { return Pack(List); }, inspect::EXIT_PREDICTED,
     "this prediction is the one it recorded"},
    {"RecordedPredictionDiffers", Editing("CAPTURE", "start 1 restart yes", "start 1 restart no", true),
     inspect::EXIT_PREDICTED, "this prediction differs from the one it recorded"},
    {"TruncatedInAMember",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // The header takes 512 bytes, so 700 leaves 188 bytes of the variable's data and cuts the
       // rest.
       return Archive.substr(0, HeaderOf(Archive, SetupMember) + 700);
     },
     inspect::EXIT_MALFORMED, "Truncated tar archive"},
    {"TruncatedBetweenMembers",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       return Archive.substr(0, HeaderOf(Archive, SetupMember));
     },
     inspect::EXIT_MALFORMED, "does not end with the two blocks of zeros"},
    // Cut exactly after its last entry: every entry whole, the end missing.
    {"NoEndBlocks",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // End is just past the last byte that is not zero, rounded up to a whole block: an End of
       // 5000 gives 5511 / 512 = 10 blocks, or 5120 bytes. This drops the closing zero blocks and
       // keeps the last entry's own padding.
       size_t End = Archive.find_last_not_of('\0') + 1;
       return Archive.substr(0, (End + 511) / 512 * 512);
     },
     inspect::EXIT_MALFORMED, "does not end with the two blocks of zeros"},
    // A GNU volume label, which libarchive passes over without an entry.
    {"VolumeLabel",
     [](std::vector<Member> &List) {
       // Built by hand at the fixed offsets of a tar header: name at 0, mode at 100, size at 124,
       // time at 136, checksum at 148, type at 156 and magic at 257. The size is zero, so the
       // capture's first header follows directly after these 512 bytes.
       std::string Label(512, '\0');
       Label.replace(0, 5, "LABEL");
       Label.replace(100, 8, std::string("0000644\0", 8));
       Label.replace(124, 12, std::string("00000000000\0", 12));
       Label.replace(136, 12, std::string("00000000000\0", 12));
       Label[156] = 'V';
       Label.replace(257, 8, std::string("ustar  \0", 8));
       // The checksum is defined as the sum of the header's bytes with its own field read as eight
       // spaces, so the spaces must be in place before the summing.
       Label.replace(148, 8, "        ");
       unsigned Sum = 0;
       for (unsigned char Byte : Label) {
         Sum += Byte;
       }
       char Checksum[8];
       std::snprintf(Checksum, sizeof(Checksum), "%06o", Sum);
       // Writes six octal digits and a NUL; the eighth byte of the field keeps its space. A wrong
       // sum would have the archive refused as damaged and not for its volume label.
       Label.replace(148, 7, std::string(Checksum, 6) + '\0');
       return Label + Pack(List);
     },
     inspect::EXIT_MALFORMED, "it holds a volume label"},
    {"FileMissing",
     [](std::vector<Member> &List) {
       // Erased directly and not through Drop, because the line left in SHA256SUMS is what makes
       // the file count as missing.
       List.erase(List.begin() + (Find(List, SetupMember) - List.data()));
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 in SHA256SUMS is missing"},
    {"FileExtra", Adding({{"sys/bus/pci/devices/0000:00:1f.0/config", AE_IFREG, std::string(64, '\0')}}),
     inspect::EXIT_MALFORMED, "the file sys/bus/pci/devices/0000:00:1f.0/config is not in SHA256SUMS"},
    {"DirectoryExtra", Adding({{"sys/bus/pci/devices/0000:00:1f.0", AE_IFDIR, ""}}), inspect::EXIT_MALFORMED,
     "the directory sys/bus/pci/devices/0000:00:1f.0 holds no captured file"},
    {"EfivarsDirectoryMissing",
     [](std::vector<Member> &List) {
       // Drop also removes the checksum lines, so no listed file is missing and the absent
       // directory is left as the reason to refuse.
       Drop(List, "sys/firmware/efi/efivars/");
       Drop(List, SetupMember);
       Drop(List, "sys/firmware/efi/efivars/AmdSetup-");
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "it has no sys/firmware/efi/efivars directory"},
    {"EntryTwice",
     [](std::vector<Member> &List) {
       // A copy, not a reference, since push_back may move the vector's members. The flipped bit
       // makes the two entries differ.
       Member Copy = *Find(List, SetupMember);
       Copy.Content[100] ^= 1;
       List.push_back(Copy);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "appears twice"},
    {"ByteChanged",
     [](std::vector<Member> &List) {
       // efivarfs puts four attribute bytes before a variable's data, so this flips a bit in data
       // byte 475. The length stays the same and the digest alone gives the change away.
       Find(List, SetupMember)->Content[475 + 4] ^= 1;
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 does not have the SHA-256 SHA256SUMS gives"},
    {"ByteAdded",
     [](std::vector<Member> &List) {
       // One more byte must be caught by the digest, in contrast to the next case, where 4096
       // bytes are refused for their size.
       Find(List, SetupMember)->Content += '\0';
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "does not have the SHA-256 SHA256SUMS gives"},
    {"EntryTooLarge",
     [](std::vector<Member> &List) {
       Find(List, SetupMember)->Content.resize(4096);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "holds 4096 bytes, more than the 503 a capture holds of it"},
    {"ChecksumLineBad", Editing("SHA256SUMS", "  cpuid", " cpuid", false), inspect::EXIT_MALFORMED,
     "its SHA256SUMS has a line that is not \"<SHA-256>  <file>\""},
    {"ChecksumListedTwice",
     [](std::vector<Member> &List) {
       std::string &Sums = Find(List, "SHA256SUMS")->Content;
       // Repeats the first line, which is CAPTURE's, as the expected message shows.
       Sums += Sums.substr(0, Sums.find('\n') + 1);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "its SHA256SUMS lists CAPTURE twice"},
    {"ChecksumFileMissing",
     [](std::vector<Member> &List) {
       List.erase(List.begin() + (Find(List, "SHA256SUMS") - List.data()));
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "it holds no SHA256SUMS"},
    {"RecordChanged", Editing("CAPTURE", "version ", "version 9", false), inspect::EXIT_MALFORMED,
     "the file CAPTURE does not have the SHA-256 SHA256SUMS gives"},
    {"RecordHeadingWrong", Editing("CAPTURE", "setupsync-inspect capture", "setupsync-inspect kapture", true),
     inspect::EXIT_MALFORMED, "its CAPTURE does not begin \"setupsync-inspect capture\""},
    {"RecordLineUnknown", Editing("CAPTURE", "\ntime ", "\nwhen ", true), inspect::EXIT_MALFORMED,
     "its CAPTURE has a line it does not know: \"when "},
    {"RecordWithoutVersion", Editing("CAPTURE", "\nversion 2", "\nprediction 2", true), inspect::EXIT_MALFORMED,
     "its CAPTURE gives no version or no time"},
    {"NameClimbsOut", Adding({{"sys/../../etc/cron.d/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "leads outside the tree"},
    {"NameAbsolute", Adding({{"/etc/cron.d/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED, "leads outside the tree"},
    {"SymbolicLink", Adding({{"sys/class", AE_IFLNK, "", "/etc"}}), inspect::EXIT_MALFORMED,
     "the entry sys/class is a link"},
    {"HardLink", Adding({{"sys/other", AE_IFREG, "", "cpuid-80000001-eax"}}), inspect::EXIT_MALFORMED,
     "the entry sys/other is a link"},
    {"Fifo", Adding({{"sys/fifo", AE_IFIFO, ""}}), inspect::EXIT_MALFORMED, "the entry sys/fifo is a special file"},
    {"CharacterDevice", Adding({{"sys/zero", AE_IFCHR, ""}}), inspect::EXIT_MALFORMED,
     "the entry sys/zero is a special file"},
    {"FileUnderAFile", Adding({{"cpuid-80000001-eax/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry cpuid-80000001-eax is a file, where cpuid-80000001-eax/x needs a directory"},
    {"FileBesideADirectory", Adding({{"extra/x", AE_IFREG, "x"}, {"extra", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry extra is a file, where other entries need a directory"},
    {"FileSysBeforeItsDirectory",
     [](std::vector<Member> &List) {
       // Placed first, so the file is met before the entries that need sys to be a directory. The
       // next case has the two in the opposite order.
       List.insert(List.begin(), {"sys", AE_IFREG, "x"});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "the entry sys is a file, where other entries need a directory"},
    {"FileSysAfterItsDirectory", Adding({{"sys", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry sys is a file, where other entries need a directory"},
    {"HeaderChecksum",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // Byte 3 of the header is the slash after "sys", changed from 0x2F to 0x0F. The header's
       // stored checksum is not updated, so it no longer agrees.
       Archive[HeaderOf(Archive, SetupMember) + 3] ^= 0x20;
       return Archive;
     },
     inspect::EXIT_MALFORMED, "Damaged tar archive"},
    {"DataAfterTheEnd", [](std::vector<Member> &List) { return Pack(List) + "left over"; }, inspect::EXIT_MALFORMED,
     "data follows the end"},
    {"Compressed",
     [](std::vector<Member> &List) {
       TempTree Scratch;
       std::ofstream(Scratch.Root() + "/case.tar", std::ios::binary) << Pack(List);
       // gzip replaces case.tar with case.tar.gz, which is read next. The stream above was a
       // temporary, so it is already closed and its data written when gzip starts.
       Shell("gzip -n " + Scratch.Root() + "/case.tar");
       return Slurp(Scratch.Root() + "/case.tar.gz");
     },
     inspect::EXIT_MALFORMED, "Unrecognized archive format"},
    {"Garbage", [](std::vector<Member> &) { return std::string(2048, 'x'); }, inspect::EXIT_MALFORMED,
     "Unrecognized archive format"},
    {"TooLarge", [](std::vector<Member> &List) { return Pack(List) + std::string(1 << 20, '\0'); },
     inspect::EXIT_MALFORMED, "larger than 1048576 bytes"},
    // Each deep directory implies 120 others: more names than a capture is
    // let hold, in a small archive.
    {"NamesPastTheRecord",
     [](std::vector<Member> &List) {
       std::string Deep;
       // 120 levels of two characters plus "deep23" make 246 characters, within the 255 that ustar
       // can hold by splitting a name in two.
       for (int Level = 0; Level < 120; Level++) {
         Deep += "/d";
       }
       // Counted as full paths, a five-character top name gives 121 x 5 + 14520 = 15125 characters
       // and a six-character one 15246. Ten of the first and fourteen of the second make 364694,
       // well past 262144, from only 24 headers of 512 bytes.
       for (int Index = 0; Index < 24; Index++) {
         List.push_back({"deep" + std::to_string(Index) + Deep, AE_IFDIR, ""});
       }
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "have names of more than 262144 bytes together"},
};

// GoogleTest finds this through the parameter's namespace. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Corruption &Case, std::ostream *Out) { *Out << Case.Name; }

// The tree the capture tests take: both records, a card behind the bridge,
// a board named in DMI.
void CaptureTree(TempTree &Tree) {
  // Other expectations depend on this tree: the file count 6 in CapturedTrees, the recorded "start
  // 1 restart yes" that one corruption edits, and the "Restart yes" in the report. Change them
  // together.
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(With(QuietSetup, {{484, 1}}));
  Tree.WriteAmdSetup(QuietAmdA);
  CardBehind011(Tree);
  Tree.WriteText("sys/class/dmi/id/board_name", "X670E BOARD\n");
}

// What a directory holds, by name, sorted.
std::vector<std::string> LeftIn(const std::string &Directory) {
  std::vector<std::string> Left;
  for (const auto &Item : std::filesystem::directory_iterator(Directory)) {
    Left.push_back(Item.path().filename().string());
  }
  // directory_iterator gives no particular order, and callers compare one listing with another.
  std::sort(Left.begin(), Left.end());
  return Left;
}

class InspectCapture : public ::testing::TestWithParam<Corruption> {};

// Makes a real capture, takes it apart, lets the case alter it, writes the result over the same
// file and has the inspector read that. TMPDIR points at an empty directory meanwhile, which must
// still be empty afterwards whether the capture was accepted or refused.
TEST_P(InspectCapture, RefusesAnythingButAnIntactCapture) {
  const Corruption &Case = GetParam();
  TempTree Tree;
  CaptureTree(Tree);
  // Put beside the tree and not inside it, under the tree's own directory name so that cases do
  // not collide. It lies outside both temporary trees, hence the explicit removal below.
  std::string Archive = Tree.Root() + "/../" + std::filesystem::path(Tree.Root()).filename().string() + ".tar";
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  std::vector<Member> List = Members(Slurp(Archive));
  // Guards against Members having stopped early, which would leave the cases altering an
  // incomplete capture.
  ASSERT_GE(List.size(), 12u);
  std::string Corrupted = Case.Apply(List);
  std::ofstream(Archive, std::ios::binary | std::ios::trunc) << Corrupted;
  TempTree Scratch;
  std::string Unpacking = Scratch.Root() + "/tmp";
  std::filesystem::create_directory(Unpacking);
  setenv("TMPDIR", Unpacking.c_str(), 1);
  Outcome Result = RunInspector("--from-capture " + Archive);
  unsetenv("TMPDIR");
  std::filesystem::remove(Archive);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  EXPECT_THAT(LeftIn(Unpacking), ::testing::IsEmpty());
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr(Case.Says));
    // The report carries the prediction made now from the captured files, so this holds even when
    // the recorded prediction was edited to say no restart.
    EXPECT_THAT(Result.Out, HasSubstr("Restart yes"));
  } else {
    EXPECT_THAT(Result.Err, HasSubstr("is not an intact capture: "));
    EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
    // A refusal is exactly one line, with nothing on standard output that could be taken for a
    // prediction.
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, InspectCapture, ::testing::ValuesIn(Corruptions),
                         [](const ::testing::TestParamInfo<Corruption> &Info) { return Info.param.Name; });

// The JSON report without the line naming the capture it came from.
// The report as JSON without the capture it came from, for comparing with
// a report made over the tree itself.
nlohmann::ordered_json WithoutOrigin(const std::string &Report) {
  // ordered_json compares the order of keys as well as their values. Erasing a key that is not
  // there does nothing, so the same function serves reports with and without a capture.
  nlohmann::ordered_json Parsed = nlohmann::ordered_json::parse(Report);
  Parsed.erase("capture");
  return Parsed;
}

struct CapturedTree {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // The files SHA256SUMS lists besides CAPTURE.
  size_t Files;
};

const CapturedTree CapturedTrees[] = {
    {"RecordsCardAndBoard", CaptureTree, 6},
    {"RecordsOnly", GoodTree, 3},
    {"NoRecords",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       // The directory is made even though it stays empty, because a capture without it is
       // refused, as EfivarsDirectoryMissing shows.
       Tree.MakeDirectory("sys/firmware/efi/efivars");
     },
     1},
};

void PrintTo(const CapturedTree &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectCaptureTools : public ::testing::TestWithParam<CapturedTree> {};

// tar and sha256sum themselves unpack and verify what the inspector made,
// and both readings of it predict what the original tree does.
TEST_P(InspectCaptureTools, UnpackedByTarVerifiedBySha256sum) {
  TempTree Tree;
  GetParam().Lay(Tree);
  // Archives and listings go to a tree of their own, so that making them does not change the one
  // being captured.
  TempTree Work;
  std::string Archive = Work.Root() + "/case.tar";
  std::string Unpacked = Work.Root() + "/unpacked";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  Shell("mkdir " + Unpacked + " && tar -xf " + Archive + " -C " + Unpacked);
  // Kept outside the unpacked directory, which is inspected and packed again below and must hold
  // nothing but the capture's files.
  std::string Checked = Work.Root() + "/checked";
  Shell("cd " + Unpacked + " && sha256sum --strict -c SHA256SUMS >" + Checked);
  std::string Lines = Slurp(Checked);
  // sha256sum prints one line for each file it checks, so the count shows that none was left out
  // of SHA256SUMS: 7 lines for the first tree, its 6 files and CAPTURE.
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), '\n'), (long)GetParam().Files + 1) << Lines;
  EXPECT_EQ(Lines.find("FAILED"), std::string::npos) << Lines;
  EXPECT_THAT(Lines, HasSubstr("CAPTURE: OK\n"));

  Outcome Original = RunInspector("--root " + Tree.Root() + " --json");
  Outcome FromTar = RunInspector("--root " + Unpacked + " --json");
  Outcome FromCapture = RunInspector("--from-capture " + Archive + " --json");
  ASSERT_EQ(Original.Status, 0) << Original.Err;
  // Compared as text, because reading the unpacked directory as a tree must give the same report
  // to the byte. The reports read from an archive carry a "capture" part, so those are compared
  // without it.
  EXPECT_EQ(FromTar.Out, Original.Out);
  EXPECT_EQ(FromCapture.Status, 0) << FromCapture.Err;
  EXPECT_THAT(FromCapture.Out, HasSubstr("\"prediction_matches\": true"));
  EXPECT_EQ(WithoutOrigin(FromCapture.Out), WithoutOrigin(Original.Out));
  // Packed again by tar from the unpacked directory, as pax, under "./".
  std::string Repacked = Work.Root() + "/repacked.tar";
  Shell("tar --format=pax -cf " + Repacked + " -C " + Unpacked + " .");
  Outcome FromRepacked = RunInspector("--from-capture " + Repacked + " --json");
  EXPECT_EQ(FromRepacked.Status, 0) << FromRepacked.Err;
  EXPECT_EQ(WithoutOrigin(FromRepacked.Out), WithoutOrigin(Original.Out));
}

INSTANTIATE_TEST_SUITE_P(Trees, InspectCaptureTools, ::testing::ValuesIn(CapturedTrees),
                         [](const ::testing::TestParamInfo<CapturedTree> &Info) { return Info.param.Name; });

// A check that refuses nothing would pass the table above; sha256sum itself
// must fail on the same changed byte the inspector refuses.
TEST(InspectCaptureTools, Sha256sumRefusesAChangedByte) {
  TempTree Tree;
  CaptureTree(Tree);
  TempTree Work;
  std::string Archive = Work.Root() + "/case.tar";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  Shell("mkdir " + Work.Root() + "/unpacked && tar -xf " + Archive + " -C " + Work.Root() + "/unpacked");
  std::string Signature = Work.Root() + "/unpacked/cpuid-80000001-eax";
  // Rewrites the signature file after unpacking and leaves SHA256SUMS alone, so its digest no
  // longer matches.
  Shell("printf '0x00A20F13\\n' >" + Signature);
  // Uses std::system directly because here the failing exit status is the result under test.
  EXPECT_NE(std::system(("cd " + Work.Root() + "/unpacked && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1").c_str()),
            0);
}

// The capture replaces its file whole: a failed capture leaves the old one.
TEST(InspectCaptureFile, WrittenWholeOrNotAtAll) {
  TempTree Tree(inspect_test::Reach::AnyUser);
  GoodTree(Tree);
  std::string Archive = Tree.Root() + "/case.tar";
  Tree.WriteText("case.tar", "earlier capture");
  // Root writes into any directory: the refusal is seen as another user.
  if (Unprivileged().Program.empty()) {
    std::printf("refusal not tried: %s\n", Unprivileged().Why.c_str());
  } else {
    OpenToOthers(Tree.Root());
    // Without write permission on the directory no file can be created or renamed in it, whatever
    // the mode of case.tar itself.
    std::filesystem::permissions(Tree.Root(), std::filesystem::perms(0555));
    Outcome Refused = RunInspector("--root " + Tree.Root() + " capture " + Archive, nullptr, As::Unprivileged);
    // Restored before the checks, since the second capture below has to write into this directory.
    std::filesystem::permissions(Tree.Root(), std::filesystem::perms::owner_all);
    EXPECT_EQ(Refused.Status, inspect::EXIT_IO) << Refused.Err;
    EXPECT_EQ(Slurp(Archive), "earlier capture");
  }
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  // A tar archive starts with its first entry's name, so this shows that CAPTURE comes first and
  // that the earlier text is gone. The length 8 is given so that the string includes the NUL after
  // the name.
  EXPECT_EQ(Slurp(Archive).substr(0, 8), std::string("CAPTURE\0", 8));
  std::vector<std::string> Left;
  for (const auto &Item : std::filesystem::directory_iterator(Tree.Root())) {
    Left.push_back(Item.path().filename().string());
  }
  // No temporary file stays behind.
  EXPECT_THAT(Left, ::testing::UnorderedElementsAre("sys", "cpuid-80000001-eax", "case.tar"));
}

// A capture is read into memory: where TMPDIR points, and whether anything
// can be made there, does not matter, and nothing is made.
struct TmpdirCase {
  const char *Name;
  // Laid out in the scratch directory as "tmp"; TMPDIR names it.
  std::function<void(TempTree &Scratch)> Lay;
};

const TmpdirCase TmpdirCases[] = {
    {"Missing", [](TempTree &) {}},
    {"AFile", [](TempTree &Scratch) { Scratch.WriteText("tmp", "not a directory"); }},
    {"Empty", [](TempTree &Scratch) { Scratch.MakeDirectory("tmp"); }},
};

void PrintTo(const TmpdirCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectCaptureTmpdir : public ::testing::TestWithParam<TmpdirCase> {};

TEST_P(InspectCaptureTmpdir, ReadsTheCaptureInMemory) {
  const TmpdirCase &Case = GetParam();
  TempTree Tree;
  CaptureTree(Tree);
  TempTree Scratch;
  std::string Archive = Scratch.Root() + "/case.tar";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  // Laid only after the capture has been made, so that TMPDIR's state concerns the reading alone.
  Case.Lay(Scratch);
  // Taken after Lay, so it already includes case.tar and the case's own "tmp"; anything new in the
  // later listing was made by the inspector.
  std::vector<std::string> Before = LeftIn(Scratch.Root());
  std::string Temporary = Scratch.Root() + "/tmp";
  inspect_test::Finished Result = inspect_test::Spawn({"--from-capture", Archive, "--json"}, -1,
                                                      [&Temporary] { setenv("TMPDIR", Temporary.c_str(), 1); });
  EXPECT_EQ(Result.Status, inspect::EXIT_PREDICTED) << Result.Err;
  EXPECT_TRUE(nlohmann::json::parse(Result.Out)["capture"]["prediction_matches"].get<bool>()) << Result.Out;
  EXPECT_EQ(LeftIn(Scratch.Root()), Before);
  // True for the Empty case; the others have no directory to look into.
  if (std::filesystem::is_directory(Temporary)) {
    EXPECT_THAT(LeftIn(Temporary), ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Tmpdir, InspectCaptureTmpdir, ::testing::ValuesIn(TmpdirCases),
                         [](const ::testing::TestParamInfo<TmpdirCase> &Info) { return Info.param.Name; });

// An entry costs what it holds: a capture's worth of empty entries, each
// under a name whose limit is the largest, fits in an address space a
// fraction of their limits added up (1,700 x 64 KiB, over 100 MiB).
TEST(InspectCaptureMemory, BoundedByTheArchiveNotItsEntries) {
  if (inspect_test::SANITIZED) {
    GTEST_SKIP() << "AddressSanitizer reserves its shadow memory in the address space the case limits";
  }
  TempTree Tree;
  CaptureTree(Tree);
  TempTree Scratch;
  std::string Archive = Scratch.Root() + "/case.tar";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  std::vector<Member> List = Members(Slurp(Archive));
  // Each empty entry costs one 512-byte header, so 1700 of them add 870400 bytes and leave 178176
  // of the 1048576 allowed for the rest of the capture.
  for (int Index = 0; Index < 1700; Index++) {
    List.push_back({"extra/" + std::to_string(Index), AE_IFREG, ""});
  }
  std::string Packed = Pack(List);
  // An archive over the limit would be refused for its size before its entries mattered, and the
  // case would prove nothing about memory.
  ASSERT_LE(Packed.size(), inspect::CAPTURE_LIMIT);
  std::ofstream(Archive, std::ios::binary | std::ios::trunc) << Packed;
  inspect_test::Finished Result = inspect_test::Spawn({"--from-capture", Archive}, -1, [] {
    // 64 MiB of address space, against the 106 MiB that 1700 buffers of 64 KiB would take.
    struct rlimit Limit = {64 << 20, 64 << 20};
    setrlimit(RLIMIT_AS, &Limit);
  });
  EXPECT_EQ(Result.Status, inspect::EXIT_MALFORMED) << Result.Err;
  // This refusal concerns the names checked against SHA256SUMS, so it shows that reading got past
  // the entries and did not end for want of memory.
  EXPECT_THAT(Result.Err, HasSubstr("the file extra/0 is not in SHA256SUMS"));
}

}  // namespace
