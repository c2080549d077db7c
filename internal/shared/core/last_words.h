// A line on standard error for every end of the process that it can see, so
// that a log that stops always says why: a fatal signal (with its sender
// when one sent it), an exception that escaped or another call of
// std::terminate (a failed allocation nobody caught among them), and exit()
// called before the program said it was done. Only SIGKILL and _exit go
// unsaid. After the line the signal's own default action follows, so
// whoever waits for the process sees the status it would have seen.
#pragma once

#include <string_view>

namespace core {

// Installs the handlers; `name` starts every line ("quendal-desktop"). Call
// once, on the main thread. A signal the process ignores or handles
// already (SIGPIPE ignored, SIGINT and SIGTERM taken for an orderly stop) is
// left as it is; the main thread gets an alternate stack, so that its stack
// running out is said too.
void SayHowTheProcessEnds(std::string_view name);

// The program ends on purpose: logs "<name>: <how>" (what was logged
// before it written first) and keeps the exit() line from being written.
void SayTheProcessEnds(std::string_view how);

}  // namespace core
