#pragma once

// LeakSanitizer's suppressions for a test binary that draws Qt Quick pages: the software scene
// graph keeps the textures it has drawn in a cache that is never freed at exit (Qt's allocations,
// not the page's). Include this header in one source file of the binary: it defines the function
// the sanitizer's runtime reads.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QSGTexture::QSGTexture\nleak:QImageData::create\nleak:QPixmap::fromImage\n"
         "leak:libQt6Quick.so\n";
}
