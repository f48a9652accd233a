#include "qora/alloc_scope.h"

namespace qora {
namespace {

// Constant-initialised and in the executable's static TLS block: reading it
// never allocates, also from inside malloc.
constinit thread_local bool t_inModuleCode = false;

}  // namespace

bool InModuleCode() noexcept { return t_inModuleCode; }

ModuleCallScope::ModuleCallScope() noexcept : saved_(t_inModuleCode) { t_inModuleCode = true; }
ModuleCallScope::~ModuleCallScope() { t_inModuleCode = saved_; }

HostCodeScope::HostCodeScope() noexcept : saved_(t_inModuleCode) { t_inModuleCode = false; }
HostCodeScope::~HostCodeScope() { t_inModuleCode = saved_; }

}  // namespace qora
