#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace lumivex {

class Shape;

// Every shape's memory starts with this record, so that deleting a shape
// frees what it was made in: memory of its own, or a slot of a ShapeBlock.
struct alignas(std::max_align_t) ShapeMemory {
  // The count of live shapes at the start of the shape's block; null for
  // memory of its own.
  std::atomic<std::size_t>* block;
};

// Memory of its own for a shape of size bytes: what `new` of a shape takes.
void* allocate_shape(std::size_t size);
// Frees the memory of the shape at shape, made either way; a block goes
// with the last of its shapes.
void free_shape(void* shape) noexcept;

// A block of count slots of slot_size bytes, held once by its maker; where
// slot i's shape lies; n holds more, and the maker's hold given up (null
// blocks are left alone).
void* allocate_block(std::size_t count, std::size_t slot_size);
void* block_slot(void* block, std::size_t slot_size, std::size_t i) noexcept;
void hold_block(void* block, std::size_t n) noexcept;
void release_block(void* block) noexcept;

// Room for count shapes of type Kind side by side in one allocation: the
// triangles of a mesh cost one allocation, not one each. The block lives as
// long as this handle or any shape made in it: the last to go frees it.
template <typename Kind>
class ShapeBlock {
 public:
  static_assert(alignof(Kind) <= alignof(ShapeMemory), "a slot keeps its shape aligned");
  static constexpr std::size_t kSlotBytes =
      (sizeof(ShapeMemory) + sizeof(Kind) + alignof(ShapeMemory) - 1) / alignof(ShapeMemory) *
      alignof(ShapeMemory);

  explicit ShapeBlock(std::size_t count)
      : memory_(count == 0 ? nullptr : allocate_block(count, kSlotBytes)) {}
  ShapeBlock(const ShapeBlock&) = delete;
  ShapeBlock& operator=(const ShapeBlock&) = delete;
  ~ShapeBlock() { release_block(memory_); }

  // Counts n shapes about to be made, once for a run of slots rather than
  // once a shape, so that threads filling runs side by side rarely meet.
  void will_make(std::size_t n) const noexcept { hold_block(memory_, n); }
  // Slot i's shape, made from args, once will_make has counted it. Threads
  // may make different slots side by side.
  template <typename... Args>
  std::unique_ptr<Shape> make(std::size_t i, const Args&... args) const noexcept {
    return std::unique_ptr<Shape>(::new (block_slot(memory_, kSlotBytes, i)) Kind(args...));
  }

 private:
  void* memory_;
};

}  // namespace lumivex
