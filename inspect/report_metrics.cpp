// The report as node_exporter textfile-collector metrics.
#include "inspect/printable.h"
#include "inspect/report.h"
#include "inspect/report_format.h"
#include "inspect/tree.h"

namespace inspect {
namespace {

// A label value: backslash, double quote and line feed escaped. The text
// is made printable first: a control byte would reach whoever reads the
// file, and bytes that are not UTF-8 fail the whole textfile.
std::string Label(const std::string &Raw) {
  // Escapes on top of Printable's own escaping, so a raw backslash becomes two there and four
  // here. A parser of the metrics undoes one level and is left with the printable form: byte 0x07
  // is written \\x07 and read back as \x07.
  std::string Out;
  for (char Character : Printable(Raw)) {
    if (Character == '\\' || Character == '"') {
      Out += '\\';
      Out += Character;
    } else if (Character == '\n') {
      Out += "\\n";
    } else {
      Out += Character;
    }
  }
  return Out;
}

// Puts the HELP and TYPE lines before the samples, as the format wants them once per metric.
// Samples must bring their own line feeds, and are appended outside Format, so a percent sign in a
// label value is never taken for a conversion.
std::string Gauge(const char *Name, const char *Help, const std::string &Samples) {
  return Format("# HELP %s %s\n# TYPE %s gauge\n", Name, Help, Name) + Samples;
}

// Written by a prediction and by a run on a machine not started by UEFI:
// 0 for a board this product is not for, which no alert should page about.
std::string Applicable(bool Yes) {
  // Both renderers take the metric from here, so its name and help text are the same whichever of
  // them writes it.
  return Gauge("setupsync_applicable",
               "1 when this board holds both records the drivers keep in agreement and was started by UEFI.",
               Format("setupsync_applicable %d\n", Yes ? 1 : 0));
}

}  // namespace

// Builds the text metric by metric in a fixed order. The what-happens-next figures come from the
// first simulated start and the judgements from Facts; a metric whose question had no answer is
// left out rather than written as 0.
std::string RenderPrometheus(const Prediction &Result, const Analysis &Facts) {
  std::string Out = Applicable(Facts.Applicable);
  auto Metric = [&Out](const char *Name, const char *Help, const std::string &Samples) {
    Out += Gauge(Name, Help, Samples);
  };
  const StartResult *Second = Result.Second();
  Metric("setupsync_restart_pending", "1 when the next start restarts the platform.",
         Format("setupsync_restart_pending %d\n", Result.First.Restart ? 1 : 0));
  Metric("setupsync_writes_pending", "Variable writes the next start makes.",
         Format("setupsync_writes_pending %zu\n", Result.First.Writes.size()));
  Metric("setupsync_writes_refused", "Variable writes of the next start that the store refuses.",
         Format("setupsync_writes_refused %zu\n", Result.First.Refused()));
  // Records the drivers cannot read agree with nothing: a quiet start over
  // them says nothing about agreement, now or later.
  if (Facts.Setup.Usable && Facts.AmdSetup.Usable) {
    // Quiet is asked of the first start only; the next metric looks at the later ones.
    Metric("setupsync_records_agree", "1 when the next start finds nothing to change.",
           Format("setupsync_records_agree %d\n", Result.First.Quiet() ? 1 : 0));
    // Tests that a count of starts exists, not how large it is: a count of 0 still gives 1.
    Metric("setupsync_records_converge",
           "1 when a simulated start after the next one changes nothing; 0 when the records never agree.",
           Format("setupsync_records_converge %d\n", Result.StartsUntilQuiet() ? 1 : 0));
  }
  // Written in either case: with nothing inert the sample is reason="" and 0. The reason is part
  // of the series' identity, so a new reason starts a new series. The parentheses around the
  // choice are needed, since + binds tighter than ?:.
  Metric("setupsync_drivers_inert",
         "1 when the records are here but the drivers cannot act on them; the reason is the label.",
         "setupsync_drivers_inert{reason=\"" + Facts.InertReason + "\"} " + (Facts.InertReason.empty() ? "0" : "1") +
             "\n");
  // Gives 0 both when the second start changes something and when there is no second start; the
  // null check has to come first.
  Metric("setupsync_start_after_next_quiet", "1 when the start after the next one changes nothing.",
         Format("setupsync_start_after_next_quiet %d\n", Second != nullptr && Second->Quiet() ? 1 : 0));
  // No sample at all when no probe ran, so a 0 always means one looked and found nothing.
  if (Facts.ExternalDisplay) {
    Metric("setupsync_external_display_found", "1 when the graphics probe finds an external display controller.",
           Format("setupsync_external_display_found %d\n", *Facts.ExternalDisplay ? 1 : 0));
  }
  // Both records go in one call, because two calls would repeat the HELP and TYPE lines for the
  // same metric.
  Metric("setupsync_record_usable", "1 when the drivers can read the record whole.",
         Format("setupsync_record_usable{record=\"Setup\"} %d\nsetupsync_record_usable{record=\"AmdSetup\"} %d\n",
                Facts.Setup.Usable ? 1 : 0, Facts.AmdSetup.Usable ? 1 : 0));
  // Also 0 when no custom P-state is asked for, as the problem list is empty then too.
  Metric("setupsync_pstate_implausible",
         "1 when the custom P-state asked for is outside what its codes can sensibly mean.",
         Format("setupsync_pstate_implausible %d\n", Facts.Pstate.Problems.empty() ? 0 : 1));
  // The value is a constant 1 and the facts are in the labels. The board's texts come from outside
  // and pass through Label, as a quote in one would otherwise end the value early. The signature
  // is padded to eight digits: 0x800F12 becomes "0x00800F12".
  Metric("setupsync_driver_info", "The driver that serves this processor, and the board it runs on.",
         "setupsync_driver_info{driver=\"" + (Facts.Driver.empty() ? std::string("none") : Facts.Driver) +
             Format("\",signature=\"0x%08X\"", Result.In.Signature) + ",board_vendor=\"" + Label(Facts.Board.Vendor) +
             "\",board_name=\"" + Label(Facts.Board.Name) + "\",bios_version=\"" + Label(Facts.Board.Firmware) +
             "\"} 1\n");
  return Out;
}

std::string RenderPrometheusRun(int ExitStatus, long long UnixTime) {
  // Only this one status writes the metric; for any other status it is left out, so a failed run
  // does not claim that the board is not applicable.
  std::string Out = ExitStatus == EXIT_NOT_APPLICABLE ? Applicable(false) : std::string();
  auto Metric = [&Out](const char *Name, const char *Help, const std::string &Samples) {
    Out += Gauge(Name, Help, Samples);
  };
  // Every status but 0 counts as no success, the not-applicable one included; the exit status
  // below tells them apart.
  Metric("setupsync_inspect_success", "1 when setupsync-inspect made a prediction.",
         Format("setupsync_inspect_success %d\n", ExitStatus == 0 ? 1 : 0));
  Metric("setupsync_inspect_exit_status", "setupsync-inspect's exit status.",
         Format("setupsync_inspect_exit_status %d\n", ExitStatus));
  // The time is the caller's, printed as given; comparing it with the current time shows when runs
  // have stopped.
  Metric("setupsync_inspect_last_run_timestamp_seconds", "When setupsync-inspect ran, in seconds since the epoch.",
         Format("setupsync_inspect_last_run_timestamp_seconds %lld\n", UnixTime));
  // The version is joined in by the compiler, so the macro must be a string literal. The spaces
  // around it matter: without them its name would be read as a literal suffix.
  Metric("setupsync_inspect_build_info", "The version of setupsync-inspect.",
         "setupsync_inspect_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n");
  return Out;
}

}  // namespace inspect
