// The report as JSON, schema 2 (docs/operating.md, "JSON").
#include <nlohmann/json.hpp>

#include "inspect/report.h"
#include "inspect/report_format.h"

namespace inspect {

// Members in the order the schema lists them.
using Json = nlohmann::ordered_json;

namespace {

// The key stays in the document with null for an empty text, so a reader can tell "nothing to
// report" without comparing strings.
Json TextOrNull(const std::string &Text) { return Text.empty() ? Json(nullptr) : Json(Text); }

// Tests whether the optional holds a value, not the value itself: a stored 0 comes out as 0, and
// only an empty optional as null.
template <typename Number>
Json NumberOrNull(const std::optional<Number> &Value) {
  return Value ? Json(*Value) : Json(nullptr);
}

}  // namespace

// Found by nlohmann's conversions (by argument-dependent lookup), so a
// vector of these becomes a JSON array of them.
static void to_json(Json &Item, const ByteChange &Byte) {
  Item["offset"] = Byte.Offset;
  Item["old"] = Byte.Old;
  Item["new"] = Byte.New;
}

// The byte changes go through the ByteChange conversion above, so a write with no changes still
// needs no special case here.
static void to_json(Json &Item, const VariableWrite &Write) {
  Item["record"] = Write.Record;
  Item["handler"] = Write.Handler;
  Item["attributes"] = Write.Attributes;
  Item["size"] = Write.Size;
  Item["accepted"] = Write.Accepted();
  Item["status"] = StatusText(Write.Status);
  Item["changes"] = Write.Changes;
}

static void to_json(Json &Item, const FieldState &Field) {
  Item["record"] = Field.Record;
  Item["name"] = Field.Name;
  Item["offset"] = Field.Offset;
  Item["width"] = Field.Width;
  Item["stored"] = NumberOrNull(Field.Stored);
  Item["predicted"] = NumberOrNull(Field.Predicted);
  // Compares the optionals themselves: a field with no stored value and a predicted 5 counts as
  // changed, one with neither does not.
  Item["changes"] = Field.Changes();
}

static void to_json(Json &Item, const Pass &Entry) {
  Item["driver"] = Entry.Driver;
  Item["handler"] = Entry.Handler;
  Item["end"] = Entry.End;
}

static void to_json(Json &Item, const PciReadRecord &Read) {
  // Location is unpadded upper-case hexadecimal, so bus 0, device 24, function 3 reads "0:18.3";
  // register and value below are plain JSON numbers, hence decimal.
  Item["location"] = Location(Read.Bus, Read.Device, Read.Function);
  Item["register"] = Read.Register;
  Item["value"] = Read.Value;
  Item["present"] = Read.Present;
}

namespace {

Json RecordJson(const RecordState &State) {
  Json Item;
  Item["present"] = State.Present;
  // An absent record gets null here and for its attributes, because the struct's default 0 would
  // read as a record that exists and is empty.
  Item["size"] = State.Present ? Json(State.Size) : Json(nullptr);
  Item["expected_size"] = State.ExpectedSize;
  Item["attributes"] = State.Present ? Json(State.Attributes) : Json(nullptr);
  Item["usable"] = State.Usable;
  Item["reason"] = TextOrNull(State.Reason);
  return Item;
}

Json Pstate(const PstateCheck &Pstate) {
  Json Item;
  // The codes and the voltage below are written whether or not a P-state is requested, so a reader
  // has to check this member first.
  Item["requested"] = Pstate.Requested;
  Item["fid"] = Pstate.Fid;
  Item["did"] = Pstate.Did;
  Item["vid"] = Pstate.Vid;
  Item["frequency_mhz"] = NumberOrNull(Pstate.FrequencyMhz);
  Item["voltage_uv"] = Pstate.VoltageUv;
  // Only whether there are problems is told here, not their sentences.
  Item["implausible"] = !Pstate.Problems.empty();
  return Item;
}

}  // namespace

std::string RenderJson(const Prediction &Result, const Analysis &Facts) {
  Json Out;
  Out["schema"] = 2;
  Out["version"] = Facts.Version;
  Out["verdict"] = Facts.Verdict;
  // Without an origin the "capture" key is left out altogether, unlike the members that turn null.
  if (Result.Origin) {
    // A braced list whose items are all pairs starting with a string becomes an object; an item of
    // another shape would turn the whole list into an array.
    Out["capture"] = {{"file", Result.Origin->File},
                      {"version", Result.Origin->Version},
                      {"time", Result.Origin->Time},
                      {"prediction_matches", Result.Origin->Matches}};
  }
  Out["board"] = {{"vendor", TextOrNull(Facts.Board.Vendor)},
                  {"name", TextOrNull(Facts.Board.Name)},
                  {"firmware", TextOrNull(Facts.Board.Firmware)}};
  Out["signature"] = {{"eax", Result.In.Signature},
                      {"masked", Facts.Masked},
                      {"alternate", Facts.Alternate},
                      {"family", Facts.Family},
                      {"model", Facts.Model}};
  Out["driver"] = TextOrNull(Facts.Driver);
  Out["gate"] = Facts.GateText;
  // Made a string first: a bare char converts to a number, so layout 'A' would be written as 65.
  Out["layout"] = std::string(1, Facts.Layout);
  Out["records"][Facts.Setup.Name] = RecordJson(Facts.Setup);
  Out["records"][Facts.AmdSetup.Name] = RecordJson(Facts.AmdSetup);
  Out["fields"] = Facts.Fields;
  Out["custom_pstate"] = Pstate(Facts.Pstate);
  Out["passes"] = Result.First.Passes;
  Out["writes"] = Result.First.Writes;
  Out["lines"] = Result.First.Lines;
  Out["restart"] = Result.First.Restart;
  Out["restart_reason"] = TextOrNull(Facts.RestartReason);
  // Three answers: true or false from a probe that ran, null when none did. Hence the test of the
  // optional before it is dereferenced.
  Out["external_display_found"] = Facts.ExternalDisplay ? Json(*Facts.ExternalDisplay) : Json(nullptr);
  Out["pci_reads"] = Result.First.PciReads;
  Out["notes"] = Facts.Notes;
  // Null when there is no second start to show; each use below checks for that.
  const StartResult *Second = Result.Second();
  if (Second != nullptr) {
    Out["start_after"] = {{"writes", Second->Writes}, {"lines", Second->Lines}, {"restart", Second->Restart}};
  }
  // False also when there is no second start, so a reader tells the two cases apart by whether
  // "start_after" is there.
  Out["start_after_quiet"] = Second != nullptr && Second->Quiet();
  Out["start_after_reason"] = TextOrNull(Facts.StartAfterReason);
  Out["starts_until_quiet"] = NumberOrNull(Result.StartsUntilQuiet());
  // Bytes that are not UTF-8 (a Latin-1 board name, say) become U+FFFD
  // instead of making the whole document invalid.
  return Out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace inspect
