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
  auto rect = platform::window_system().window_rect(window);
  ASSERT_TRUE(rect) << rect.error().to_string();
  std::optional<uia::ScreenCapture> shot;
  EXPECT_TRUE(wait_until(
      [&] {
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
        shot = std::move(*capture);
        return painted;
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
