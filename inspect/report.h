// What a prediction means to a person: one structure, built from what the
// simulated start recorded (the reads, each pass and how it ended, every
// write and its status), and its three forms, each in a file of its own:
// text (report_text.cpp), JSON (report_json.cpp) and node_exporter's
// textfile format (report_metrics.cpp).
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
  // The drivers' buffer for it.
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

// The custom P-state "Setup" asks for, against what its codes can mean.
struct PstateCheck {
  bool Requested = false;
  UINT8 Fid = 0;
  UINT8 Did = 0;
  UINT8 Vid = 0;
  std::optional<INT32> FrequencyMhz;
  INT32 VoltageUv = 0;
  // Each a sentence; empty when the P-state is sensible or not asked for.
  std::vector<std::string> Problems;
};

struct Analysis {
  std::string Version;
  BoardIdentity Board;
  UINT32 Masked = 0;
  bool Alternate = false;
  unsigned Family = 0;
  unsigned Model = 0;
  // The image that registered its notifications, and in a few words what
  // that means; GateText is the whole reasoning, for --verbose.
  std::string Driver;
  std::string DriverText;
  std::string GateText;
  char Layout = 'A';
  RecordState Setup;
  RecordState AmdSetup;
  std::vector<FieldState> Fields;
  // Whether the graphics pass found an external display controller; empty
  // when no probe ran in the first start.
  std::optional<bool> ExternalDisplay;
  std::string RestartReason;
  std::vector<std::string> Notes;
  PstateCheck Pstate;
  // The report's first line.
  std::string Verdict;
  // Empty when the start after the next one is quiet.
  std::string StartAfterReason;
  // Both records are there: a board this product is for. Without them
  // nothing is inert, the drivers simply do not belong here.
  bool Applicable = false;
  // Why the drivers can do nothing with the records here, as a metric
  // label; empty when they can act or the board is not applicable.
  std::string InertReason;
};

Analysis Analyze(const Prediction &Result);
std::string RenderText(const Prediction &Result, const Analysis &Facts, bool Verbose);
std::string RenderJson(const Prediction &Result, const Analysis &Facts);
std::string RenderPrometheus(const Prediction &Result, const Analysis &Facts);
// How the run itself went, written after a failed run as well, so the
// metrics never go silent; a machine not started by UEFI says so with
// setupsync_applicable 0, which the fleet must tell from a broken run.
std::string RenderPrometheusRun(int ExitStatus, long long UnixTime);

}  // namespace inspect
