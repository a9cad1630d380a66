#pragma once

// Hints to the virtual memory system about large buffers.

#include <cstddef>

namespace torvik::platform {

// Asks for transparent huge pages for the whole 2 MiB pages inside
// [data, data + size) that have not been touched yet, so that filling a
// large fresh buffer takes a few hundred page faults instead of tens of
// thousands. Buffers under 4 MiB are left alone. A hint only: failures are
// ignored, and contents are not changed.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace torvik::platform
