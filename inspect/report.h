// What a prediction means to a person, and its three forms: text, JSON and
// node_exporter's textfile format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inspect/engine.h"

namespace inspect {

struct RecordState {
  std::string Name;
  bool Present = false;
  size_t Size = 0;
  size_t ExpectedSize = 0;
  UINT32 Attributes = 0;
  bool Usable = false;
  // Why the drivers cannot use it; empty when they can.
  std::string Reason;
};

struct FieldState {
  std::string Record;
  std::string Name;
  size_t Offset = 0;
  int Width = 1;
  bool Signed = false;
  std::optional<INT64> Stored;
  std::optional<INT64> Predicted;
  bool Changes() const { return Stored != Predicted; }
};

struct Analysis {
  UINT32 Masked = 0;
  bool Alternate = false;
  unsigned Family = 0;
  unsigned Model = 0;
  std::string GateText;
  std::string Driver;
  char Layout = 'A';
  RecordState Setup;
  RecordState AmdSetup;
  std::vector<FieldState> Fields;
  // Whether the graphics pass found an external display controller; empty
  // when no probe ran in the first start.
  std::optional<bool> ExternalDisplay;
  std::string RestartReason;
  std::vector<std::string> Notes;
  std::string NextStartReason;
  // Why the drivers can do nothing here, as a metric label; empty when
  // they can act.
  std::string InertReason;
};

Analysis Analyze(const Prediction &Result);
std::string RenderText(const Prediction &Result, const Analysis &Facts);
std::string RenderJson(const Prediction &Result, const Analysis &Facts);
std::string RenderPrometheus(const Prediction &Result, const Analysis &Facts);
// How the run itself went, written after a failed run as well, so the
// metrics never go silent.
std::string RenderPrometheusRun(int ExitStatus, long long UnixTime);

}  // namespace inspect
