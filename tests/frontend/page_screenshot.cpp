#include "frontend/page_screenshot.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/desktop_session.h"
#include "uia/screen_capture.h"

namespace torvik::testing {

namespace {

std::filesystem::path output_folder() {
  std::filesystem::path folder = JUVO_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

void screenshot(platform::WindowHandle window, const std::string& name) {
  // On a busy machine the screen shows the page's frames late: the picture
  // is taken once it has stayed the same for a second, or after five
  // seconds when something on it moves (a spinner).
  std::optional<uia::ScreenCapture> shot;
  const auto started = std::chrono::steady_clock::now();
  auto shot_at = started;
  EXPECT_TRUE(wait_until(
      [&] {
        // The window's rectangle as it is now: a page may still be fitting
        // its window to its content.
        auto rect = platform::window_system().window_rect(window);
        if (!rect) return false;
        auto capture = uia::capture_screen_rgba(rect->left, rect->top, rect->right - rect->left,
                                                rect->bottom - rect->top);
        if (!capture) return false;
        // Painted: at least a third of the pixels are not black (the
        // capsule's window has transparent margins).
        std::size_t lit = 0;
        for (std::size_t i = 0; i + 3 < capture->data.size(); i += 4) {
          if (capture->data[i] != 0 || capture->data[i + 1] != 0 || capture->data[i + 2] != 0) ++lit;
        }
        const bool painted = lit * 3 >= capture->data.size() / 4;
        const auto now = std::chrono::steady_clock::now();
        if (!shot || shot->width != capture->width || shot->height != capture->height ||
            shot->data != capture->data) {
          shot = std::move(*capture);
          shot_at = now;
        }
        return painted &&
               (now - shot_at >= std::chrono::seconds(1) || now - started >= std::chrono::seconds(5));
      },
      std::chrono::seconds(30)))
      << name << " stayed black";
  ASSERT_TRUE(shot);
  auto png = uia::encode_rgba_png(*shot);
  ASSERT_TRUE(png);
  std::ofstream out(output_folder() / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_TRUE(out.good());
}

}  // namespace torvik::testing
