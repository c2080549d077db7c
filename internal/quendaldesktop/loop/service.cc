/*
 * Gives the loop interface's virtual destructor its one out-of-line definition.
 */
#include "internal/quendaldesktop/loop/service.h"

namespace loop {

Service::~Service() = default;

}  // namespace loop
