#pragma once
// jemalloc serves the background service only; the window and the other modes keep the C
// library's allocator (the window's toolkit and web engine are not run on jemalloc).

namespace korvendal::app {

// In `--daemon` mode of a build that ships jemalloc, starts the program again with jemalloc
// preloaded and GnuTLS told not to initialise itself (returns only when that is not needed or
// not possible). In the started program, puts the environment back as it was, so that the
// programs the service runs do not inherit either.
void use_service_allocator(int argc, char** argv);

}  // namespace korvendal::app
