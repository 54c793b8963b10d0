/*
 * Keeps the seams in three process-wide atomics that SetReplacementSeams stores one by one and the
 * host layer reads at each step.
 */
#include "platform/replacement_seams.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> noUnnamedFiles{false};
std::atomic<int> newContentRefusal{0};
std::atomic<void (*)(ReplacementStep)> atStep{nullptr};

}  // namespace

void SetReplacementSeams(const ReplacementSeams& seams) {
  noUnnamedFiles.store(seams.noUnnamedFiles);
  newContentRefusal.store(seams.newContentRefusal);
  atStep.store(seams.atStep);
}

bool UnnamedFilesRefused() { return noUnnamedFiles.load(); }

int NewContentRefusal() { return newContentRefusal.load(); }

void ReachStep(ReplacementStep step) {
  // The hook is loaded once, so the null test and the call use the same pointer.
  if (void (*hook)(ReplacementStep) = atStep.load()) hook(step);
}

}  // namespace platform
