/*
 * Builds the demo session's command script once and hands out a view of it. The script is two
 * fixed blocks of text with a generated stretch between them, one get command for each row of
 * qora::GetCodes(), so that part follows the contract's table. Its expect lines depend on the
 * commands before them, so the order of the text matters.
 */
#include "demo.h"

#include <string>

#include "qora/contract.h"

namespace qorahost {
namespace {

std::string BuildDemo() {
  std::string script = R"qs(
note "Start-up: the module switches the host's NVAPI action off and on, reads the auto-enumeration list and announces its two participants"
create
expect announced KORAX MCP

note "The first GET binds the GPU participant: GET_PARTICIPANT_TYPE must answer 44"
get NTMP
expect bound gpu
note "Choices by the power source fail until the host has reported one"
get NTPP
expect status QORA_E_INVALID_REQUEST_TYPE
event power-source ac

note "Every GET code, on AC (at trace level 2, so that only warnings are traced)"
event verbosity 2
)qs";
  // A row whose code is NTMP gives the line "get NTMP"; the newline keeps each command on a line
  // of its own.
  for (const qora::GetCodeRow& row : qora::GetCodes()) script += std::string("get ") + row.code + "\n";
  script += R"qs(event verbosity 3

note "A heavier workload: the temperature follows it and the energy counter grows faster"
load 90
wait 5000
get NTMP
get GEC0

note "SETs on AC, then the clears (NPHC, NPLC and NTPC send the cached power source)"
set NPLH 100000
get NPLH
set NPLL 40000
set NTPP 120000
set NSSR 70
set NSSM 90
set NGOA 0
set NCOA 0
set NSDB 0
set NPHC 0
get NPLH
set NPLC 0
set NTPC 0
set NGOC 0
set NCOC 0
set NSRC 0
set NSMC 0

note "On DC the same codes reach the DC primitives; NPLL reads AC only"
event power-source dc
get NPLH
set NPLH 60000
get NPLH
set NTPP 70000
get NTPP
set NSSR 40
get NRAC
get NPLL
set NPHC 0
get NPLH
set NTCS 1
set NSRC 0

note "A value outside the GPU's range: the host refuses it, the module passes the status on"
set NPLH 200000
expect status QORA_E_PARAMETER_IS_OUT_OF_BOUNDS

note "Verbosity: at level 4 the module traces every step, at level 2 only warnings"
event verbosity 4
get NTMP
event verbosity 2
get NPLL
event verbosity 3

note "The GPU participant unregisters: the module unbinds and switches the NVAPI action off"
event unregister gpu
expect bound none
expect nvapi off
note "The next request binds again and switches the NVAPI action back on"
get NTMP
expect bound gpu
expect nvapi on

destroy
expect violations 0
)qs";
  return script;
}

}  // namespace

std::string_view DemoScript() {
  // The static string lives until the program ends, so the returned view stays valid; a view of a
  // local string would dangle.
  static const std::string script = BuildDemo();
  return script;
}

}  // namespace qorahost
