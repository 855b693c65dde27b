#include "shape_memory.h"

namespace lumivex {
namespace {

using LiveCount = std::atomic<std::size_t>;

// The count of live shapes, padded so that the slots after it stay aligned.
constexpr std::size_t kBlockHead =
    (sizeof(LiveCount) + alignof(ShapeMemory) - 1) / alignof(ShapeMemory) * alignof(ShapeMemory);

// Drops one hold on the block; the last frees it.
void release(LiveCount* block) noexcept {
  if (block->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~LiveCount();
    ::operator delete(block);
  }
}

}  // namespace

void* allocate_shape(std::size_t size) {
  auto* const memory = ::new (::operator new(sizeof(ShapeMemory) + size)) ShapeMemory{nullptr};
  return memory + 1;
}

void free_shape(void* shape) noexcept {
  if (shape == nullptr) return;
  ShapeMemory* const memory = static_cast<ShapeMemory*>(shape) - 1;
  LiveCount* const block = memory->block;
  if (block == nullptr) {
    ::operator delete(memory);
  } else {
    release(block);
  }
}

void* allocate_block(std::size_t count, std::size_t slot_size) {
  // Nothing is counted for the slots until they are to be made: a block left
  // unfilled, when the making fails, goes with its maker's hold.
  return ::new (::operator new(kBlockHead + count * slot_size)) LiveCount(1);
}

void* block_slot(void* block, std::size_t slot_size, std::size_t i) noexcept {
  void* const slot = static_cast<char*>(block) + kBlockHead + i * slot_size;
  auto* const memory = ::new (slot) ShapeMemory{static_cast<LiveCount*>(block)};
  return memory + 1;
}

void hold_block(void* block, std::size_t n) noexcept {
  if (block != nullptr) static_cast<LiveCount*>(block)->fetch_add(n, std::memory_order_relaxed);
}

void release_block(void* block) noexcept {
  if (block != nullptr) release(static_cast<LiveCount*>(block));
}

}  // namespace lumivex
