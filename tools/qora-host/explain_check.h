// Checking the calls rebuilt from a log against the host core's contract
// (qora/contract.h), as far as the trace level lets their lines show it:
// the lines a call writes for its status and their order, the status its
// lines give, and the primitive a GET or SET code executes between two
// power-source events. It follows the module's state (binding, power
// source) from call to call, anew in each session.
//
// Not thread-safe; one checker follows one log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "explain_calls.h"

namespace qorahost::explain {

class ContractChecker {
 public:
  // Adds what the call's lines show it did wrong to its findings, then
  // follows the module's state past it.
  void Check(Call& call);
  // The status the lines give, where they give one.
  std::optional<int32_t> Derived(const Call& call) const;

  bool bound() const { return bound_; }
  bool powerSourceKnown() const { return powerSourceKnown_; }
  std::optional<int32_t> powerSource() const { return powerSource_; }
  size_t bindings() const { return bindings_; }

 private:
  void CheckLines(Call& call);
  void CheckPrimitives(Call& call);
  void Follow(const Call& call);

  size_t session_ = 1;
  std::optional<int32_t> powerSource_;
  bool powerSourceKnown_ = false;
  bool bound_ = false;
  size_t bindings_ = 0;
  std::map<std::pair<int, uint32_t>, uint16_t> primitiveSincePowerSource_;
  size_t levelEpoch_ = 0;
};

}  // namespace qorahost::explain
