// Script and shell fuzzer: any bytes, read as qora-host reads a script in
// its first pass (each line checked, nothing run) and fed to the shell as
// through a pipe, in a session of the module (linked in), the simulated GPU
// answering its calls.
//
// Whatever the bytes, the two must agree: the shell stops exactly where the
// check finds the first wrong line (unless a 'quit' came first), with the
// same message, printed as one line with nothing left to escape, and its
// run then ends with exit status 2; input that is right runs to its end
// with no error at all. A message quotes at most a short prefix of what it
// names, so that none grows with the input. Memory stays within the line
// limit, which -rss_limit_mb holds the run to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "kor_iface_cpp.h"
#include "line_reader.h"
#include "output.h"
#include "script.h"
#include "session.h"
#include "shell.h"
#include "verdict.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "script fuzzer: %s\n", what);
  std::abort();
}

// The longest message: the place, the longest list of choices a wrong word
// gets (the vocabulary's primitives) and two quoted prefixes.
constexpr size_t kMaxMessageBytes = 8192;

// The first pass over `input` as the shell names it: the message of its
// first wrong line, or empty.
std::string Check(std::string_view input) {
  qorahost::LineReader reader(input, "<stdin>", qorahost::LineReader::Source::kShell);
  std::string error;
  for (std::string line; reader.Next(&line);) {
    Require(line.size() <= qorahost::kMaxLineBytes, "a line longer than the limit was read");
    if (!qorahost::ParseLine(line, "<stdin>", reader.lineNumber(), &error) && !error.empty()) return error;
  }
  return reader.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string error = Check(input);
  Require(error.size() <= kMaxMessageBytes, "a message grows with the input");
  Require(error.find('\n') == std::string::npos, "a message spans lines");
  // The script pass of run reads the same lines: it fails where the check does.
  const qorahost::Script script = qorahost::ParseScript(input, "<stdin>");
  Require(script.error.has_value() == !error.empty(), "the script and the check disagree");

  std::FILE* pipe = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
  Require(pipe != nullptr, "the input cannot be opened as a stream");
  std::ostringstream out;
  std::ostringstream err;
  qorahost::Reporter reporter(out, err, /*json=*/false, /*color=*/false);
  qorahost::ShellEnd end;
  bool quit = false;
  {
    qorahost::SessionOptions options;
    options.name = "shell";
    qorahost::Session session(GetActionInterface, reporter, options);
    Require(session.Negotiate(), "the module refused the host's record");
    end = qorahost::RunShellInput(session, reporter, pipe);
    quit = session.quitRequested();
  }
  std::fclose(pipe);
  qorahost::RunCounts counts;
  counts.stopped = end.stopped;
  if (!end.stopped.empty()) {
    Require(err.str() == qorahost::Printable(error) + "\n", "the shell stopped with another message than the check");
    Require(qorahost::Judge(counts).exitCode == qorahost::kExitUsage, "a stopped shell does not end with status 2");
  } else {
    Require(err.str().empty(), "the shell wrote an error and went on");
    Require(quit || error.empty(), "the shell ran past a wrong line");
  }
  return 0;
}
