// Counts the bytes allocated through operator new, so that a test can see how
// much memory a frame needs beyond its pixels. ThreadSanitizer's runtime
// defines operator new itself and cannot link another; the other builds count.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMIVEX_NEW_IS_TAKEN
#endif
#endif

#ifndef LUMIVEX_NEW_IS_TAKEN

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "renderer.h"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::int64_t live = live_bytes += static_cast<std::int64_t>(malloc_usable_size(block));
  std::int64_t peak = peak_bytes;
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void counted_release(void* block) {
  if (block == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// The library's array and nothrow forms forward to these.
void* operator new(std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }

namespace lumivex {
namespace {

TEST(FrameMemory, BookkeepingDoesNotGrowWithTheNumberOfRows) {
  // A frame without width has no pixels: all it allocates is bookkeeping.
  constexpr int kRows = 1000000;
  Render render(0, kRows, Vec3f(0.0f, 0.0f, 0.0f), {});
  testing::internal::CaptureStdout();
  const std::int64_t before = live_bytes;
  peak_bytes = before;
  render.RenderSceneMultiThread({});
  const std::int64_t peak = peak_bytes - before;
  testing::internal::GetCapturedStdout();
  // A task held for every row would take tens of megabytes here.
  EXPECT_LT(peak, std::int64_t{1} << 20);
}

}  // namespace
}  // namespace lumivex

#endif  // LUMIVEX_NEW_IS_TAKEN
