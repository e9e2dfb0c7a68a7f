// The machine's graphics facts as the product's other processes cached them in the registry (under
// <base>\Env\GraphicInfo\<program>), and the OpenGL demo result. The installer measures nothing itself
// but the demo: it runs the product's OpenGL checker once and records the checker's exit code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class GraphicInfoDetector {
 public:
  // The one detector; the first call loads the registry cache.
  static GraphicInfoDetector& Instance();

  // The installer refreshes nothing: both return at once.
  void FetchOpenglInfo() {}
  void WaitForOpenglInfo() {}

  // A copy of the facts, taken under the detector's lock.
  struct Facts {
    std::string opengl_vendor;
    std::string opengl_renderer;
    std::string opengl_version;
    std::string graphics_vendor;
    std::string opengl_driver_version;
    std::string opengl_driver_publish_date;
    std::string second_gc_vendor;
    std::string second_gc_renderer;
    std::string second_gc_driver_version;
    std::string second_gc_driver_publish_date;
    int64_t graphic_card_count = 1;
  };
  Facts facts() const;

  // Loads the cache again (tests; the installer loads it once).
  void Reload();

 private:
  GraphicInfoDetector();
  mutable std::mutex mutex_;
  Facts facts_;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN" for an OpenGL vendor and renderer.
std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer);
bool IsMicrosoftAdapter(const std::string& text);

inline constexpr int32_t kOpenglDemoNotRecorded = -10240;

// The recorded OpenGL demo result; without one, starts the check once per process and answers -10240.
int32_t GetOpenglDemoResult();
// Waits (tests) until a check started by this process has ended.
void WaitForOpenglDemoCheckForTesting();
