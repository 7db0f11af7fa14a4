// The report as JSON, schema 2 (README.md, "JSON").
#include "inspect/report.h"
#include "inspect/report_format.h"

namespace inspect {
namespace {

std::string JsonString(const std::string &Text) {
  std::string Out = "\"";
  for (unsigned char Character : Text) {
    if (Character == '"' || Character == '\\') {
      Out += '\\';
      Out += (char)Character;
    } else if (Character < 0x20 || Character >= 0x7F) {
      Out += Format("\\u%04x", Character);
    } else {
      Out += (char)Character;
    }
  }
  return Out + "\"";
}

std::string JsonOptional(const std::optional<INT64> &Value) {
  return Value ? std::to_string(*Value) : std::string("null");
}

std::string JsonBool(bool Value) { return Value ? "true" : "false"; }

std::string JsonText(const std::string &Text) { return Text.empty() ? std::string("null") : JsonString(Text); }

std::string JsonWrites(const std::vector<VariableWrite> &Writes, const std::string &Indent) {
  if (Writes.empty()) {
    return "[]";
  }
  std::string Out = "[\n";
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    const VariableWrite &Write = Writes[Index];
    Out += Indent + "  {\"record\": " + JsonString(Write.Record) + ", \"handler\": " + JsonString(Write.Handler) +
           ", \"attributes\": " + std::to_string(Write.Attributes) + ", \"size\": " + std::to_string(Write.Size) +
           ", \"accepted\": " + JsonBool(Write.Accepted()) + ", \"status\": " + JsonString(StatusText(Write.Status)) +
           ", \"changes\": [";
    for (size_t Change = 0; Change < Write.Changes.size(); Change++) {
      const ByteChange &Byte = Write.Changes[Change];
      Out += Format("%s{\"offset\": %zu, \"old\": %u, \"new\": %u}", Change == 0 ? "" : ", ", Byte.Offset, Byte.Old,
                    Byte.New);
    }
    Out += "]}" + std::string(Index + 1 < Writes.size() ? "," : "") + "\n";
  }
  return Out + Indent + "]";
}

std::string JsonLines(const std::vector<std::string> &Lines) {
  std::string Out = "[";
  for (size_t Index = 0; Index < Lines.size(); Index++) {
    Out += (Index == 0 ? "" : ", ") + JsonString(Lines[Index]);
  }
  return Out + "]";
}

}  // namespace

std::string RenderJson(const Prediction &Result, const Analysis &Facts) {
  std::string Out = "{\n";
  Out += "  \"schema\": 2,\n";
  Out += "  \"version\": " + JsonString(Facts.Version) + ",\n";
  Out += "  \"verdict\": " + JsonString(Facts.Verdict) + ",\n";
  if (Result.Origin) {
    Out += "  \"capture\": {\"file\": " + JsonString(Result.Origin->File) +
           ", \"version\": " + JsonString(Result.Origin->Version) + ", \"time\": " + JsonString(Result.Origin->Time) +
           ", \"prediction_matches\": " + JsonBool(Result.Origin->Matches) + "},\n";
  }
  Out += "  \"board\": {\"vendor\": " + JsonText(Facts.Board.Vendor) + ", \"name\": " + JsonText(Facts.Board.Name) +
         ", \"firmware\": " + JsonText(Facts.Board.Firmware) + "},\n";
  Out += Format("  \"signature\": {\"eax\": %u, \"masked\": %u, \"alternate\": %s, \"family\": %u, \"model\": %u},\n",
                Result.In.Signature, Facts.Masked, JsonBool(Facts.Alternate).c_str(), Facts.Family, Facts.Model);
  Out += "  \"driver\": " + JsonText(Facts.Driver) + ",\n";
  Out += "  \"gate\": " + JsonString(Facts.GateText) + ",\n";
  Out += Format("  \"layout\": \"%c\",\n", Facts.Layout);
  Out += "  \"records\": {\n";
  for (const RecordState *State : {&Facts.Setup, &Facts.AmdSetup}) {
    Out += "    " + JsonString(State->Name) + ": {\"present\": " + JsonBool(State->Present) +
           ", \"size\": " + (State->Present ? std::to_string(State->Size) : "null") +
           ", \"expected_size\": " + std::to_string(State->ExpectedSize) +
           ", \"attributes\": " + (State->Present ? std::to_string(State->Attributes) : "null") +
           ", \"usable\": " + JsonBool(State->Usable) + ", \"reason\": " + JsonText(State->Reason) + "}" +
           (State == &Facts.Setup ? "," : "") + "\n";
  }
  Out += "  },\n";
  Out += "  \"fields\": [";
  for (size_t Index = 0; Index < Facts.Fields.size(); Index++) {
    const FieldState &Field = Facts.Fields[Index];
    Out += std::string(Index == 0 ? "\n" : ",\n") + "    {\"record\": " + JsonString(Field.Record) +
           ", \"name\": " + JsonString(Field.Name) + Format(", \"offset\": %zu, \"width\": %d", Field.Offset, Field.Width) +
           ", \"stored\": " + JsonOptional(Field.Stored) + ", \"predicted\": " + JsonOptional(Field.Predicted) +
           ", \"changes\": " + JsonBool(Field.Changes()) + "}";
  }
  Out += Facts.Fields.empty() ? "],\n" : "\n  ],\n";
  const PstateCheck &Pstate = Facts.Pstate;
  Out += Format("  \"custom_pstate\": {\"requested\": %s, \"fid\": %u, \"did\": %u, \"vid\": %u, \"frequency_mhz\": %s, "
                "\"voltage_uv\": %d, \"implausible\": %s},\n",
                JsonBool(Pstate.Requested).c_str(), Pstate.Fid, Pstate.Did, Pstate.Vid,
                Pstate.FrequencyMhz ? std::to_string(*Pstate.FrequencyMhz).c_str() : "null", Pstate.VoltageUv,
                JsonBool(!Pstate.Problems.empty()).c_str());
  Out += "  \"passes\": [";
  for (size_t Index = 0; Index < Result.First.Passes.size(); Index++) {
    const Pass &Entry = Result.First.Passes[Index];
    Out += (Index == 0 ? "" : ", ") + ("{\"driver\": " + JsonString(Entry.Driver) + ", \"handler\": " +
                                        JsonString(Entry.Handler) + ", \"end\": " + JsonString(Entry.End) + "}");
  }
  Out += "],\n";
  Out += "  \"writes\": " + JsonWrites(Result.First.Writes, "  ") + ",\n";
  Out += "  \"lines\": " + JsonLines(Result.First.Lines) + ",\n";
  Out += "  \"restart\": " + JsonBool(Result.First.Restart) + ",\n";
  Out += "  \"restart_reason\": " + JsonText(Facts.RestartReason) + ",\n";
  Out += "  \"external_display_found\": " +
         (Facts.ExternalDisplay ? JsonBool(*Facts.ExternalDisplay) : std::string("null")) + ",\n";
  Out += "  \"pci_reads\": [";
  for (size_t Index = 0; Index < Result.First.PciReads.size(); Index++) {
    const PciReadRecord &Read = Result.First.PciReads[Index];
    Out += Format("%s{\"location\": \"%s\", \"register\": %u, \"value\": %u, \"present\": %s}", Index == 0 ? "" : ", ",
                  Location(Read.Bus, Read.Device, Read.Function).c_str(), Read.Register, Read.Value,
                  JsonBool(Read.Present).c_str());
  }
  Out += "],\n";
  Out += "  \"notes\": [";
  for (size_t Index = 0; Index < Facts.Notes.size(); Index++) {
    Out += std::string(Index == 0 ? "\n    " : ",\n    ") + JsonString(Facts.Notes[Index]);
  }
  Out += Facts.Notes.empty() ? "],\n" : "\n  ],\n";
  const StartResult *Second = Result.Second();
  if (Second != nullptr) {
    Out += "  \"start_after\": {\"writes\": " + JsonWrites(Second->Writes, "  ") +
           ", \"lines\": " + JsonLines(Second->Lines) + ", \"restart\": " + JsonBool(Second->Restart) + "},\n";
  }
  Out += "  \"start_after_quiet\": " + JsonBool(Second != nullptr && Second->Quiet()) + ",\n";
  Out += "  \"start_after_reason\": " + JsonText(Facts.StartAfterReason) + ",\n";
  std::optional<int> Until = Result.StartsUntilQuiet();
  Out += "  \"starts_until_quiet\": " + (Until ? std::to_string(*Until) : std::string("null")) + "\n";
  return Out + "}\n";
}

}  // namespace inspect
