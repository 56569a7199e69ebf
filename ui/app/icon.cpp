#include "ui/app/icon.hpp"

#include <algorithm>
#include <cmath>

namespace quarrin::ui::app {

GdkPixbuf* default_window_icon() {
    constexpr int n = 32;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    // A rounded square in the accent gradient with a white ring and tail.
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const double r = 7.0;
            const double qx = std::max(std::abs(cx - 16.0) - (16.0 - r), 0.0);
            const double qy = std::max(std::abs(cy - 16.0) - (16.0 - r), 0.0);
            const double edge = std::hypot(qx, qy) - r;  // < 0 inside
            const double alpha = std::clamp(0.5 - edge, 0.0, 1.0);
            const double t = (cx + cy) / (2.0 * n);
            double red = 0x6c + t * (0xb1 - 0x6c), green = 0x8c + t * (0x6c - 0x8c), blue = 0xff;
            const double d = std::hypot(cx - 15.0, cy - 15.0);
            const double ring = std::clamp(1.0 - std::abs(d - 7.0) / 1.6, 0.0, 1.0);
            const double tail =
                (cx > 18 && cy > 18 && cx < 25 && cy < 25 && std::abs((cx - 18) - (cy - 18)) < 1.6) ? 1.0 : 0.0;
            const double white = std::max(ring, tail);
            red += (255 - red) * white;
            green += (255 - green) * white;
            blue += (255 - blue) * white;
            guchar* p = px + y * stride + x * 4;
            p[0] = static_cast<guchar>(red);
            p[1] = static_cast<guchar>(green);
            p[2] = static_cast<guchar>(blue);
            p[3] = static_cast<guchar>(alpha * 255);
        }
    }
    return pb;
}

}  // namespace quarrin::ui::app
