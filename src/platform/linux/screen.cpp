#include "platform/screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/linux/x11_connection.h"

namespace torvik::platform {
namespace {

constexpr std::uint64_t kMaxCapturePixels = 1ULL << 28;

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// Mask shift and width of one colour channel of a TrueColor pixel.
struct Channel {
  unsigned shift = 0;
  unsigned bits = 0;
  unsigned long mask = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    bits = static_cast<unsigned>(std::popcount(m));
  }
  std::uint8_t value(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>((v * 255) / ((1UL << bits) - 1));
  }
};

// Copies the image's pixels into `out` (row stride out_width) at column
// `dx`, row `dy`. False for a pixel format other than 24/32-bit TrueColor.
bool convert(const XImage& image, RgbaImage& out, std::uint32_t dx, std::uint32_t dy) {
  if (image.bits_per_pixel != 32 && image.bits_per_pixel != 24) return false;
  if (image.red_mask == 0 || image.green_mask == 0 || image.blue_mask == 0) return false;
  const int bytes = image.bits_per_pixel / 8;
  const bool lsb = image.byte_order == LSBFirst;
  const auto* src = reinterpret_cast<const std::uint8_t*>(image.data);
  // The common case: little-endian 0x00RRGGBB in 32 bits, read as B, G, R, X.
  const bool bgrx = std::endian::native == std::endian::little && bytes == 4 && lsb &&
                    image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
  Channel red(image.red_mask), green(image.green_mask), blue(image.blue_mask);
  const auto rows = static_cast<std::size_t>(image.height);
  const auto cols = static_cast<std::size_t>(image.width);
  const auto src_stride = static_cast<std::size_t>(image.bytes_per_line);
  const std::size_t dst_stride = static_cast<std::size_t>(out.width) * 4;
  std::uint8_t* dst_base =
      out.data.data() + static_cast<std::size_t>(dy) * dst_stride + static_cast<std::size_t>(dx) * 4;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + y * src_stride;
    std::uint8_t* dst = dst_base + y * dst_stride;
    if (bgrx) {
      // Whole words: 0x00RRGGBB in, bytes R, G, B, 255 (0xFFBBGGRR) out.
      for (std::size_t x = 0; x < cols; ++x) {
        std::uint32_t p = 0;
        std::memcpy(&p, row + x * 4, 4);
        std::uint32_t rgba = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(dst + x * 4, &rgba, 4);
      }
      continue;
    }
    for (std::size_t x = 0; x < cols; ++x, row += bytes, dst += 4) {
      unsigned long pixel = 0;
      for (int b = 0; b < bytes; ++b) {
        int shift = lsb ? 8 * b : 8 * (bytes - 1 - b);
        pixel |= static_cast<unsigned long>(row[b]) << shift;
      }
      dst[0] = red.value(pixel);
      dst[1] = green.value(pixel);
      dst[2] = blue.value(pixel);
      dst[3] = 255;
    }
  }
  return true;
}

class X11Screen final : public Screen {
 public:
  std::vector<MonitorInfo> monitors() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    std::vector<MonitorInfo> out;
    if (d == nullptr) return out;
    x11::ErrorTrap trap(d);
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    for (int i = 0; list != nullptr && i < count; ++i) {
      MonitorInfo m;
      if (char* name = XGetAtomName(d, list[i].name)) {
        m.device_name = name;
        XFree(name);
      }
      m.rect = WindowRect{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
      m.primary = list[i].primary != 0;
      out.push_back(std::move(m));
    }
    if (list != nullptr) XRRFreeMonitors(list);
    if (conn_.lost() || trap.first_error()) return {};
    // A server that flags no monitor primary (a plain Xvfb) makes the first
    // the primary one, as the primary screen always exists on Windows.
    if (!out.empty() &&
        std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; })) {
      out.front().primary = true;
    }
    return out;
  }

  std::optional<WindowRect> virtual_screen() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    return root_rect(d);
  }

  Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::int32_t width,
                            std::int32_t height) override {
    if (width < 1 || height < 1 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxCapturePixels) {
      return failf(ErrorCode::InvalidArgument, "cannot capture {}x{} pixels", width, height);
    }
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return fail(ErrorCode::Unavailable, "no X display");
    WindowRect root = root_rect(d);
    // The part of the rectangle on the screen; the rest stays black.
    std::int64_t left = std::max<std::int64_t>(x, root.left);
    std::int64_t top = std::max<std::int64_t>(y, root.top);
    std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(x) + width, root.right);
    std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(y) + height, root.bottom);
    out.data.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    bool whole = left == x && top == y && right == static_cast<std::int64_t>(x) + width &&
                 bottom == static_cast<std::int64_t>(y) + height;
    if (!whole) {
      for (std::size_t i = 3; i < out.data.size(); i += 4) out.data[i] = 255;
    }
    if (left >= right || top >= bottom) return out;
    auto iw = static_cast<unsigned>(right - left);
    auto ih = static_cast<unsigned>(bottom - top);
    auto dx = static_cast<std::uint32_t>(left - x);
    auto dy = static_cast<std::uint32_t>(top - y);
    Read read = Read::Failed;
    if (use_shm_ && XShmQueryExtension(d)) {
      read = read_shm(d, static_cast<int>(left), static_cast<int>(top), iw, ih, out, dx, dy);
      // A server that refused once (not local) will refuse again.
      if (read == Read::Failed) use_shm_ = false;
    }
    if (read == Read::Failed)
      read = read_plain(d, static_cast<int>(left), static_cast<int>(top), iw, ih, out, dx, dy);
    if (conn_.lost()) return fail(ErrorCode::Unavailable, "the X server was lost");
    if (read == Read::Failed) return fail(ErrorCode::Io, "the screen image could not be read");
    if (read == Read::BadFormat) return fail(ErrorCode::Protocol, "unsupported pixel format");
    return out;
  }

 private:
  static WindowRect root_rect(Display* d) {
    return WindowRect{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  }

  enum class Read { Ok, Failed, BadFormat };

  static Read read_plain(Display* d, int x, int y, unsigned width, unsigned height, RgbaImage& out,
                         std::uint32_t dx, std::uint32_t dy) {
    x11::ErrorTrap trap(d);
    ImagePtr image(XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap));
    if (trap.sync() || !image) return Read::Failed;
    return convert(*image, out, dx, dy) ? Read::Ok : Read::BadFormat;
  }

  // A shared-memory segment attached to the server, kept from one capture
  // to the next so that neither side pays for fresh pages each time.
  struct Segment {
    Display* display = nullptr;
    XShmSegmentInfo info{};
    std::size_t size = 0;
  };

  // Detaches the segment from its server (while that server is up) and
  // from this process.
  void drop_segment() {
    if (segment_.size == 0) return;
    if (!conn_.lost()) XShmDetach(segment_.display, &segment_.info);
    shmdt(segment_.info.shmaddr);
    segment_ = Segment{};
  }

  // A segment of at least `size` bytes attached to `d`; false when the
  // server cannot share memory with us.
  bool ensure_segment(Display* d, std::size_t size) {
    if (segment_.size >= size && segment_.display == d) return true;
    if (segment_.size != 0 && segment_.display != d) {
      // Its server is gone with the old connection.
      shmdt(segment_.info.shmaddr);
      segment_ = Segment{};
    }
    drop_segment();
    XShmSegmentInfo info{};
    info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info.shmid < 0) return false;
    info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    bool attached = false;
    if (info.shmaddr != reinterpret_cast<char*>(-1)) {
      x11::ErrorTrap trap(d);
      attached = XShmAttach(d, &info) != 0 && !trap.sync();
    }
    // Marked for removal once both sides hold it: it lives while attached,
    // and no segment outlives the process whatever happens next.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
      return false;
    }
    segment_ = Segment{d, info, size};
    return true;
  }

  Read read_shm(Display* d, int x, int y, unsigned width, unsigned height, RgbaImage& out, std::uint32_t dx,
                std::uint32_t dy) {
    int screen = DefaultScreen(d);
    ImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen),
                                   static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr, nullptr,
                                   width, height));
    if (!image) return Read::Failed;
    if (!ensure_segment(d, static_cast<std::size_t>(image->bytes_per_line) * height)) return Read::Failed;
    image->data = segment_.info.shmaddr;
    image->obdata = reinterpret_cast<XPointer>(&segment_.info);
    bool ok = false;
    {
      x11::ErrorTrap trap(d);
      ok = XShmGetImage(d, DefaultRootWindow(d), image.get(), x, y, AllPlanes) != 0;
      ok = !trap.sync() && ok;
    }
    Read read = ok ? (convert(*image, out, dx, dy) ? Read::Ok : Read::BadFormat) : Read::Failed;
    image->data = nullptr;
    if (!ok) drop_segment();
    return read;
  }

  x11::Connection conn_;
  bool use_shm_ = true;
  Segment segment_;
};

std::atomic<Screen*> g_installed{nullptr};

}  // namespace

WindowRect Screen::primary_rect() {
  std::vector<MonitorInfo> list = monitors();
  for (const MonitorInfo& m : list) {
    if (m.primary) return m.rect;
  }
  return virtual_screen().value_or(WindowRect{});
}

Screen& screen() {
  if (Screen* installed = g_installed.load()) return *installed;
  static X11Screen system;
  return system;
}

void set_screen(Screen* screen) { g_installed.store(screen); }

}  // namespace torvik::platform
