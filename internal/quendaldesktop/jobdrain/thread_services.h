// What the thread features read of the open workspace: its thread store and
// its loop service (both absent without a workspace), read afresh each time.
#pragma once

#include <functional>
#include <memory>

namespace docs {
class FileStore;
}
namespace loop {
class Service;
}

namespace quendaldesktop::jobdrain {

struct ThreadServices {
  std::shared_ptr<docs::FileStore> docs;
  std::shared_ptr<loop::Service> loop;
};
using ThreadServicesFn = std::function<ThreadServices()>;

}  // namespace quendaldesktop::jobdrain
