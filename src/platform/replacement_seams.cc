#include "platform/replacement_seams.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> noUnnamedFiles{false};
std::atomic<void (*)(ReplacementStep)> atStep{nullptr};

}  // namespace

void SetReplacementSeams(const ReplacementSeams& seams) {
  noUnnamedFiles.store(seams.noUnnamedFiles);
  atStep.store(seams.atStep);
}

bool UnnamedFilesRefused() { return noUnnamedFiles.load(); }

void ReachStep(ReplacementStep step) {
  if (void (*hook)(ReplacementStep) = atStep.load()) hook(step);
}

}  // namespace platform
