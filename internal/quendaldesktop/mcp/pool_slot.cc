/*
 * Reset and Close take the pool pointer under the slot's lock but call its Shutdown after
 * releasing it, so a caller of Get need not wait while the servers stop.
 */
#include "internal/quendaldesktop/mcp/pool_slot.h"

#include "internal/quendaldesktop/mcp/pool.h"

namespace mcp {

std::shared_ptr<Pool> PoolSlot::Get() {
  std::lock_guard lock(mu_);
  if (!pool_) {
    pool_ = Pool::New();
    if (closed_) pool_->Shutdown();
  }
  return pool_;
}

void PoolSlot::Reset() {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(pool_);
    pool_.reset();
  }
  if (old) old->Shutdown();
}

void PoolSlot::Close() {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    old = pool_;
  }
  if (old) old->Shutdown();
}

}  // namespace mcp
