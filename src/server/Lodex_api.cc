/*
 * Keeps the current interface in an atomic pointer; the release store pairs with the acquire load.
 */
#include "server/Lodex_api.h"

#include <atomic>

namespace {
std::atomic<Lodex_MessageInterface*> g_current{nullptr};
}  // namespace

Lodex_MessageInterface* CurrentLodexInterface() { return g_current.load(std::memory_order_acquire); }

void SetCurrentLodexInterface(Lodex_MessageInterface* iface) {
  g_current.store(iface, std::memory_order_release);
}
