// The report a machine owner reads: the verdict first, then the facts it
// rests on, then a gloss of the firmware words it used.
#include "inspect/printable.h"
#include "inspect/report.h"
#include "inspect/report_format.h"

namespace inspect {
namespace {

// Word is searched for in the finished report exactly as spelled, case included, so it must match
// the text that RenderText and its inputs produce.
struct Gloss {
  const char *Word;
  const char *Meaning;
};

// Table order is printing order. The longest word, EFI_SECURITY_VIOLATION, fills the 22-character
// column exactly; a longer one would push its meaning out of line.
const Gloss GLOSSARY[] = {
    {"Metronome", "the firmware's timer service; its installation is where the option copy runs"},
    {"PCI I/O", "the firmware's per-device service; its first installation is where the graphics pass runs"},
    {"efivarfs", "the Linux file system that shows the firmware's variables under /sys/firmware/efi/efivars"},
    {"EFI_NOT_FOUND", "the firmware's answer for a variable it does not hold"},
    {"EFI_BUFFER_TOO_SMALL", "the firmware's answer when a variable is larger than the reader's buffer"},
    {"EFI_SECURITY_VIOLATION", "the store's refusal of a write that needs a signature the drivers do not make"},
    {"EFI_UNSUPPORTED", "the store's refusal of a kind of write it does not offer"},
    {"SMBus", "the board's two-wire management bus; the drivers print their diagnostic lines on it"},
    {"send-byte", "the SMBus transaction that carries one byte, here one character"},
    {"port 0xCF9", "the chipset's reset control register, written to restart the platform"},
    {"uV", "microvolts"},
};

// A dash stands for a value that is not there, which keeps it apart from a zero. One byte shows
// both bases, 18 as "18 (0x12)"; wider fields are plain decimal.
std::string FieldText(const FieldState &Field, const std::optional<INT64> &Value) {
  if (!Value) {
    return "-";
  }
  return Field.Width == 1 ? ByteValue((unsigned)*Value) : std::to_string(*Value);
}

}  // namespace

// Out grows from top to bottom, and the glossary has to stay last because it searches what was
// written before it.
std::string RenderText(const Prediction &Result, const Analysis &Facts, bool Verbose) {
  // Every text that may carry bytes from a file goes through Printable.
  std::string Out = Printable(Facts.Verdict) + "\n\n";
  if (Result.Origin) {
    const CaptureOrigin &Origin = *Result.Origin;
    Out += "Capture     " + Printable(Origin.File) + ", made by setupsync-inspect " + Printable(Origin.Version) +
           " at " + Printable(Origin.Time) + ", every entry verified; " +
           (Origin.Matches ? "this prediction is the one it recorded"
                           : "this prediction differs from the one it recorded") +
           "\n";
  }
  const BoardIdentity &Board = Facts.Board;
  // The space goes in only when both parts exist, so a vendor or a name alone carries no stray
  // blank.
  std::string Named = Printable(Board.Vendor + (Board.Vendor.empty() || Board.Name.empty() ? "" : " ") + Board.Name);
  // The line is dropped only when vendor, name and firmware are all empty; firmware alone gives
  // "unnamed, firmware ...".
  if (!Named.empty() || !Board.Firmware.empty()) {
    Out += "Board       " + (Named.empty() ? std::string("unnamed") : Named) +
           (Board.Firmware.empty() ? std::string() : ", firmware " + Printable(Board.Firmware)) + "\n";
  }
  // Family and model are hexadecimal with an h behind, so family 23 prints as 17h.
  Out += Format("Processor   CPUID 0x80000001 EAX 0x%08X, masked 0x%08X (family %Xh, model %Xh)\n", Result.In.Signature,
                Facts.Masked, Facts.Family, Facts.Model);
  Out += "Driver      " + Printable(Facts.DriverText) + "\n";
  if (Verbose) {
    Out += "            Why: " + Printable(Facts.GateText) + "\n";
  }
  // Pointers rather than copies, so the address tells which record is first: that row gets the
  // heading and the other gets twelve blanks of the same width.
  for (const RecordState *State : {&Facts.Setup, &Facts.AmdSetup}) {
    Out += State == &Facts.Setup ? "Records     " : "            ";
    if (!State->Present) {
      Out += "\"" + State->Name + "\" missing\n";
    } else {
      Out += Format("\"%s\" %zu bytes, attributes 0x%X: %s\n", State->Name.c_str(), State->Size, State->Attributes,
                    State->Usable ? "read whole" : "not usable");
    }
  }
  if (!Facts.Fields.empty()) {
    Out += "\nFields the drivers decide on             offset   stored         after the next start\n";
    for (const FieldState &Field : Facts.Fields) {
      // Kept in a variable for the c_str() below. The temporaries made inside the Format call live
      // until that statement ends, so their pointers hold as well.
      std::string Name = Field.Record + "." + Field.Name;
      Out += Format("  %-38s %4zu   %-13s  %s\n", Name.c_str(), Field.Offset, FieldText(Field, Field.Stored).c_str(),
                    Field.Changes() ? (FieldText(Field, Field.Predicted) + "  (changes)").c_str() : "unchanged");
    }
  }
  Out += "\nWhat the next start does\n";
  for (const std::string &Note : Facts.Notes) {
    Out += "  - " + Printable(Note) + "\n";
  }
  Out += "\nVariable writes, in order\n";
  if (Result.First.Writes.empty()) {
    Out += "  none\n";
  }
  for (size_t Index = 0; Index < Result.First.Writes.size(); Index++) {
    const VariableWrite &Write = Result.First.Writes[Index];
    // Empty for an accepted write, so the same pattern serves both cases.
    std::string Refusal = Write.Accepted() ? "" : ", refused: " + StatusText(Write.Status) + ", nothing changes";
    // Numbered from 1, in the order the writes were made. With no changed byte the line ends in
    // "the same bytes again"; otherwise the colon leads into the list below.
    Out += Format("  %zu. \"%s\" by %s, %zu bytes, attributes 0x%X%s%s\n", Index + 1, Write.Record.c_str(),
                  Write.Handler.c_str(), Write.Size, Write.Attributes, Refusal.c_str(),
                  Write.Changes.empty() ? ": the same bytes again" : ":");
    for (const ByteChange &Byte : Write.Changes) {
      // The offset is shown in both bases: 24 prints as " 24 (0x018)".
      Out += Format("       offset %3zu (0x%03zX): %s -> %s\n", Byte.Offset, Byte.Offset, ByteValue(Byte.Old).c_str(),
                    ByteValue(Byte.New).c_str());
    }
  }
  Out += "\nDiagnostic lines over SMBus (device 0x06, one send-byte per character)\n";
  if (Result.First.Lines.empty()) {
    Out += "  none\n";
  }
  // As sent: the carriage return goes out before every line feed.
  for (const std::string &Line : Result.First.Lines) {
    // The backslashes are doubled so that the report shows \r\n as visible characters instead of
    // breaking the line.
    Out += "  \"" + Printable(Line) + "\\r\\n\"\n";
  }
  // The restart reason is printed only when the start restarts, and only then does this line bring
  // "port 0xCF9" into the glossary.
  Out += "\nNext start        " +
         Format("%zu write(s), %zu diagnostic line(s), ", Result.First.Writes.size(), Result.First.Lines.size()) +
         (Result.First.Restart ? "Restart yes: " + Printable(Facts.RestartReason) + " (port 0xCF9)"
                               : std::string("Restart no")) +
         "\n";
  // With no second start simulated the line is left out, rather than calling an unknown start
  // quiet or not.
  const StartResult *Second = Result.Second();
  if (Second != nullptr) {
    Out += "Start after that  " +
           (Second->Quiet() ? std::string("quiet: a start over the predicted records writes nothing, prints nothing "
                                          "and does not restart")
                            : "not quiet: " + Printable(Facts.StartAfterReason)) +
           "\n";
  }
  // Collected apart from Out, so that a word found only in another entry's meaning does not pull
  // in its own entry. The search is for a plain substring; the SMBus heading above always brings
  // in "SMBus" and "send-byte".
  std::string Used;
  for (const Gloss &Entry : GLOSSARY) {
    if (Out.find(Entry.Word) != std::string::npos) {
      Used += Format("  %-22s %s\n", Entry.Word, Entry.Meaning);
    }
  }
  if (!Used.empty()) {
    Out += "\nWords used above\n" + Used;
  }
  return Out;
}

}  // namespace inspect
