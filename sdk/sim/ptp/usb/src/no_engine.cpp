// Placeholder until the body engine is in the tree: no world can be hosted
// from the environment; in-process tests host their own rig.
#include "ptpsim/ptpsim.h"

namespace ptpsim {

std::unique_ptr<Rig> Rig::fromEnvironment(std::string* error) {
  if (error) *error = "no PTP body engine in this build";
  return nullptr;
}

}  // namespace ptpsim
