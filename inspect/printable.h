// Text that came from outside (a record's path, DMI, a capture, the command
// line) as it may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace inspect {

// Every control byte (C0, DEL, a C1 control even when encoded as UTF-8) and
// every byte that is not part of valid UTF-8 becomes \xHH, and a backslash
// \\, so two different texts never look alike; valid UTF-8 passes.
std::string Printable(std::string_view Text);

// Text of at most about Limit bytes: a longer one keeps its head and its
// tail, with "…(N bytes cut)…" between them.
std::string Bounded(const std::string &Text, size_t Limit);

// "setupsync-inspect: " and Message, printable and bounded, one line.
std::string ErrorLine(const std::string &Message);

}  // namespace inspect
