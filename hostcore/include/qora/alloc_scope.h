// Which side of the boundary the calling thread is on, for allocation
// accounting: the host core marks every call into the module and every call
// of one of its own services, so that an allocation counter (qora/alloc_hook.h)
// can count the module's allocations alone.
//
// The state is thread-local and nests: a service that calls back into the
// module marks that inner call again. Reading it allocates nothing, so that a
// malloc replacement may ask.
#pragma once

namespace qora {

// True while the calling thread runs module code: inside a call into the
// module and not inside one of the host's services.
bool InModuleCode() noexcept;

// Marks a call into the module for its lifetime.
class ModuleCallScope {
 public:
  ModuleCallScope() noexcept;
  ~ModuleCallScope();
  ModuleCallScope(const ModuleCallScope&) = delete;
  ModuleCallScope& operator=(const ModuleCallScope&) = delete;

 private:
  bool saved_;
};

// Marks the host's own code (a service the module called) for its lifetime.
class HostCodeScope {
 public:
  HostCodeScope() noexcept;
  ~HostCodeScope();
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  bool saved_;
};

}  // namespace qora
