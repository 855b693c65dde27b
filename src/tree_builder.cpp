#include "tree_builder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "simd.h"

namespace lumivex {

namespace {

constexpr int kBinCount = 16;
constexpr std::uint32_t kMaxLeafSize = 4;
constexpr float kTraversalCost = 1.0f;
constexpr float kIntersectionCost = 1.0f;
// Deeper than this, nodes split at the median, so no tree is deeper than
// kMaxSahDepth + 32 levels.
constexpr int kMaxSahDepth = 48;
static_assert(kMaxSahDepth + 32 < kMaxTreeDepth, "the traversal stack must hold the deepest tree");
// Subtrees are handed to threads only when they are big enough to pay for
// one, and there are about this many of them per thread to even the load.
constexpr std::uint32_t kParallelBuildMin = 8192;
constexpr std::uint32_t kSubtreesPerThread = 16;

float half_area(const float* lower, const float* upper) {
  const float dx = upper[0] - lower[0];
  const float dy = upper[1] - lower[1];
  const float dz = upper[2] - lower[2];
  return dx * dy + dy * dz + dz * dx;
}

// A node of the binary tree: the box, the children or primitives, and how
// much the box grows for a ray per unit of distance from its origin
// (the fields of WideNode).
struct BinaryNode {
  float lower[3];
  float floor_scale;
  float upper[3];
  float angle_scale;
  std::uint32_t offset;  // leaf: first primitive; interior: second child
  std::uint32_t count;   // primitives in a leaf, 0 for an interior node
  float det_slack;
  float edge_reach;
  float axis[3];
  float cos_spread;
  float sin_spread;
};

// Steps 8 and 9: the rounding that does not depend on the angle is folded
// into both scales: |dir . normal| <= 1, so fixed + angle / c <= (fixed +
// angle) / c.
void describe(BinaryNode& node, const ErrorBound& bound) {
  node.floor_scale = round_up(bound.fixed_scale + bound.floor_scale);
  node.angle_scale = round_up(bound.fixed_scale + bound.angle_scale);
  node.det_slack = round_up(bound.det_slack) + kConeSlack;
  node.edge_reach = round_up(bound.edge_reach);
  for (int k = 0; k < 3; ++k) node.axis[k] = static_cast<float>(bound.cone.axis[k]);
  const double spread = std::min(bound.cone.spread + kSpreadSlack, kHalfPi);
  node.cos_spread = bound.cone.bounds_nothing() ? 0.0f : round_down(std::cos(spread));
  node.sin_spread = bound.cone.bounds_nothing() ? 1.0f : std::min(1.0f, round_up(std::sin(spread)));
}

// Clamped in float: a NaN or infinite centroid, from a shape at infinity,
// has no int value. The first comparison is false for NaN, which goes to 0.
int bin_of(float centroid, float lower, float scale) {
  const float bin = (centroid - lower) * scale;
  const float above_zero = bin > 0.0f ? bin : 0.0f;
  const float last = static_cast<float>(kBinCount - 1);
  return static_cast<int>(above_zero < last ? above_zero : last);
}

float centroid(const TreeRef& r, int axis) { return 0.5f * r.lower[axis] + 0.5f * r.upper[axis]; }

// A box four lanes wide; lane 3 holds whatever follows the three
// coordinates it was grown from, or zero, and is never read.
struct Bin {
  alignas(16) float lower[4] = {
      std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  alignas(16) float upper[4] = {
      -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  std::uint32_t count = 0;

  // Reads four floats from lo and from hi.
  void grow(const float* lo, const float* hi) {
    simd::min(simd::Float4::load_unaligned(lo), simd::Float4::load(lower)).store(lower);
    simd::max(simd::Float4::load_unaligned(hi), simd::Float4::load(upper)).store(upper);
  }
  void grow(const Bin& from) {
    count += from.count;
    grow(from.lower, from.upper);
  }
  // By the centroid of r.
  void grow_centroid(const TreeRef& r) {
    // Lane 3 of the upper corner reads the primitive's bits, often a
    // subnormal float, which would slow the arithmetic down: it is replaced
    // by zero first.
    alignas(16) static constexpr std::uint32_t kLaneThree[4] = {0, 0, 0, 1};
    const simd::Float4 half(0.5f);
    const simd::Float4 upper_corner =
        simd::select(simd::lanes_equal(kLaneThree, 0), simd::Float4::load_unaligned(r.upper),
                     simd::Float4(0.0f));
    const simd::Float4 c = half * simd::Float4::load_unaligned(r.lower) + half * upper_corner;
    simd::min(c, simd::Float4::load(lower)).store(lower);
    simd::max(c, simd::Float4::load(upper)).store(upper);
  }
};

// Splits refs by the binned surface-area heuristic and writes the binary
// nodes depth first.
class BinaryBuilder {
 public:
  BinaryBuilder(std::vector<TreeRef>& refs, const LeafGather& gather_leaf)
      : refs(refs), gather_leaf(gather_leaf) {}

  // The nodes over every ref, the root first; refs ends up in leaf order.
  std::unique_ptr<BinaryNode[]> build() {
    Range root{0, static_cast<std::uint32_t>(refs.size()), false, {}, {}};
    for (const TreeRef& r : refs) {
      root.box.grow(r.lower, r.upper);
      root.centroids.grow_centroid(r);
    }
    // A subtree over n refs has at most 2 n - 1 nodes. Subtrees built apart
    // each get that much room, and what they leave unused stays so: a node
    // is reached only through its parent. Neither the room nor the scratch
    // space is cleared: every element is written before it is read.
    nodes.reset(new BinaryNode[2 * refs.size() - 1]);
    scratch.reset(new TreeRef[refs.size()]);
    const unsigned threads = std::thread::hardware_concurrency();
    const std::uint32_t grain =
        std::max(kParallelBuildMin, root.count() / (kSubtreesPerThread * std::max(threads, 1u)));
    if (threads < 2 || root.count() < 2 * grain) {
      build(root, 0, 0);
    } else {
      Task& top = tasks.emplace_back(Task{0, root, 0});
      build_on_threads(threads, grain);
      finish(top);
    }
    return std::move(nodes);
  }

 private:
  // refs[begin, end), or the same positions of the scratch space, the box
  // of their boxes and the box of their centroids.
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    bool in_scratch;
    Bin box;
    Bin centroids;

    std::uint32_t count() const { return end - begin; }
  };

  struct Subtree {
    std::uint32_t end;  // the index that follows its last node
    ErrorBound bound;
  };

  // A node of the top of the tree, which the threads split, or the root of
  // a subtree one of them builds alone.
  struct Task {
    std::uint32_t index;
    Range range;
    int depth;
    Task* first = nullptr;  // the children of a split node
    Task* second = nullptr;
    Subtree built{};  // of a subtree built alone
  };

  // Writes the subtree over range from nodes[index] on.
  Subtree build(const Range& range, int depth, std::uint32_t index) {
    BinaryNode& node = start_node(range, index);
    Range left, right;
    if (!split(range, depth, left, right)) return finish_leaf(range, index);
    const Subtree first = build(left, depth + 1, index + 1);
    node.offset = first.end;
    const Subtree second = build(right, depth + 1, node.offset);
    ErrorBound bound = first.bound;
    bound.merge(second.bound);
    describe(node, bound);
    return Subtree{second.end, bound};
  }

  // Runs the tasks on threads threads until none is left: a task over grain
  // refs or more is split in two new tasks, each child in the room it would
  // take at most; a smaller one is built alone.
  void build_on_threads(unsigned threads, std::uint32_t grain) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Task*> waiting{&tasks.front()};
    unsigned running = 0;
    const auto work = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return !waiting.empty() || running == 0; });
        if (waiting.empty()) return;
        Task& task = *waiting.back();
        waiting.pop_back();
        ++running;
        lock.unlock();
        Range left, right;
        const bool split_here =
            task.range.count() >= grain && split(task.range, task.depth, left, right);
        if (split_here) {
          start_node(task.range, task.index).offset = task.index + 2 * left.count();
        } else {
          task.built = build(task.range, task.depth, task.index);
        }
        lock.lock();
        if (split_here) {
          task.first = &tasks.emplace_back(Task{task.index + 1, left, task.depth + 1});
          task.second =
              &tasks.emplace_back(Task{task.index + 2 * left.count(), right, task.depth + 1});
          waiting.push_back(task.second);
          waiting.push_back(task.first);
        }
        --running;
        changed.notify_all();
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
  }

  // The error bound of task's subtree, the split nodes described bottom up.
  ErrorBound finish(const Task& task) {
    if (task.first == nullptr) return task.built.bound;
    ErrorBound bound = finish(*task.first);
    bound.merge(finish(*task.second));
    describe(nodes[task.index], bound);
    return bound;
  }

  BinaryNode& start_node(const Range& range, std::uint32_t index) {
    BinaryNode& node = nodes[index];
    node = BinaryNode{};
    for (int a = 0; a < 3; ++a) {
      node.lower[a] = range.box.lower[a];
      node.upper[a] = range.box.upper[a];
    }
    return node;
  }

  Subtree finish_leaf(const Range& range, std::uint32_t index) {
    // A leaf's refs come home: the leaf gathers from refs.
    if (range.in_scratch)
      std::copy(scratch.get() + range.begin, scratch.get() + range.end, refs.data() + range.begin);
    BinaryNode& node = nodes[index];
    node.offset = range.begin;
    node.count = range.count();
    const ErrorBound bound = gather_leaf(range.begin, range.end);
    describe(node, bound);
    return Subtree{index + 1, bound};
  }

  // Reorders range's refs into left and right, or returns false, with
  // nothing moved, when the node should stay a leaf. The children's boxes
  // come from the bins.
  bool split(const Range& range, int depth, Range& left, Range& right) {
    const std::uint32_t count = range.count();
    if (count <= 1) return false;
    const float* lower = range.centroids.lower;
    const float* upper = range.centroids.upper;
    int widest = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[widest] - lower[widest]) widest = a;
    // All centroids coincide: no plane separates them.
    if (!(upper[widest] > lower[widest])) return false;
    if (depth >= kMaxSahDepth) {
      split_at_median(range, widest, left, right);
      return true;
    }

    // Only the widest axis is priced: the other two cost twice the time and
    // bought no measurable speed in tracing the meshes.
    const float axis_lower = lower[widest];
    const float axis_scale = kBinCount / (upper[widest] - lower[widest]);
    Bin bins[kBinCount];
    const TreeRef* const from = held(range);
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const TreeRef& r = from[i];
      Bin& bin = bins[bin_of(centroid(r, widest), axis_lower, axis_scale)];
      ++bin.count;
      bin.grow(r.lower, r.upper);
    }
    // Planes with only empty bins between them split alike, so the sweeps
    // price one plane before each filled bin but the first: from the right,
    // then from the left.
    int filled[kBinCount];
    int filled_count = 0;
    for (int b = 0; b < kBinCount; ++b)
      if (bins[b].count > 0) filled[filled_count++] = b;
    float right_area[kBinCount];
    Bin right_bins;
    for (int f = filled_count - 1; f > 0; --f) {
      right_bins.grow(bins[filled[f]]);
      right_area[f] = half_area(right_bins.lower, right_bins.upper);
    }
    float best_cost = std::numeric_limits<float>::infinity();
    int best_bin = -1;
    Bin left_bins;
    for (int f = 1; f < filled_count; ++f) {
      left_bins.grow(bins[filled[f - 1]]);
      const std::uint32_t left_count = left_bins.count;
      const float cost =
          half_area(left_bins.lower, left_bins.upper) * static_cast<float>(left_count) +
          right_area[f] * static_cast<float>(count - left_count);
      if (cost < best_cost) {
        best_cost = cost;
        best_bin = filled[f];
      }
    }
    if (best_bin < 0) {
      split_at_median(range, widest, left, right);
      return true;
    }
    const float node_area = half_area(range.box.lower, range.box.upper);
    const float split_cost = kTraversalCost + kIntersectionCost * best_cost / node_area;
    const float leaf_cost = kIntersectionCost * static_cast<float>(count);
    if (count <= kMaxLeafSize && leaf_cost <= split_cost) return false;

    left = Range{};
    right = Range{};
    left.in_scratch = right.in_scratch = !range.in_scratch;
    for (int b = 0; b < kBinCount; ++b) (b < best_bin ? left : right).box.grow(bins[b]);
    const std::uint32_t middle =
        partition(range, left.centroids, right.centroids, [&](const TreeRef& r) {
          return bin_of(centroid(r, widest), axis_lower, axis_scale) < best_bin;
        });
    left.begin = range.begin;
    left.end = middle;
    right.begin = middle;
    right.end = range.end;
    return true;
  }

  // The refs of range, at range.begin and on.
  TreeRef* held(const Range& range) { return range.in_scratch ? scratch.get() : refs.data(); }

  // Moves the refs that go left to the front of range's positions in the
  // other buffer, the one its children read, bounds the centroids on each
  // side, and returns where the right side starts. Which side a ref takes is
  // hard to predict, so each is copied to its side without a branch (the
  // right side from the end backwards).
  template <typename GoesLeft>
  std::uint32_t partition(const Range& range, Bin& left_centroids, Bin& right_centroids,
                          GoesLeft goes_left) {
    const TreeRef* const from = held(range);
    TreeRef* const to = range.in_scratch ? refs.data() : scratch.get();
    std::uint32_t left_end = range.begin;
    std::uint32_t right_begin = range.end;
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const TreeRef& r = from[i];
      const bool left = goes_left(r);
      (left ? left_centroids : right_centroids).grow_centroid(r);
      right_begin -= left ? 0 : 1;
      to[left ? left_end : right_begin] = r;
      left_end += left ? 1 : 0;
    }
    return left_end;
  }

  // In place: the children read the buffer range is in.
  void split_at_median(const Range& range, int axis, Range& left, Range& right) {
    TreeRef* const data = held(range);
    const std::uint32_t middle = range.begin + range.count() / 2;
    std::nth_element(data + range.begin, data + middle, data + range.end,
                     [axis](const TreeRef& a, const TreeRef& b) {
                       return centroid(a, axis) < centroid(b, axis);
                     });
    left = Range{range.begin, middle, range.in_scratch, {}, {}};
    right = Range{middle, range.end, range.in_scratch, {}, {}};
    for (Range* side : {&left, &right})
      for (std::uint32_t i = side->begin; i < side->end; ++i) {
        side->box.grow(data[i].lower, data[i].upper);
        side->centroids.grow_centroid(data[i]);
      }
  }

  std::vector<TreeRef>& refs;
  const LeafGather& gather_leaf;
  std::unique_ptr<TreeRef[]> scratch;  // refs move to it and back, a level at a time
  std::unique_ptr<BinaryNode[]> nodes;
  std::deque<Task> tasks;  // grows without moving its elements
};

// Turns the binary subtree at nodes[index] into wide nodes, appended depth
// first to wide; returns the first one's position.
std::uint32_t collapse(const BinaryNode* nodes, std::uint32_t index,
                       std::vector<WideNode>& wide_nodes) {
  // The children of nodes[index], the one with the largest box opened up in
  // its place until there are four; a tree that is one leaf is its only child.
  std::uint32_t slots[4];
  int used = 0;
  if (nodes[index].count > 0) {
    slots[used++] = index;
  } else {
    slots[used++] = index + 1;
    slots[used++] = nodes[index].offset;
  }
  while (used < 4) {
    int widest = -1;
    float widest_area = -1.0f;
    for (int k = 0; k < used; ++k) {
      const BinaryNode& node = nodes[slots[k]];
      if (node.count > 0) continue;
      const float area = half_area(node.lower, node.upper);
      if (area > widest_area) {
        widest_area = area;
        widest = k;
      }
    }
    if (widest < 0) break;
    const std::uint32_t opened = slots[widest];
    slots[widest] = opened + 1;
    slots[used++] = nodes[opened].offset;
  }

  const std::uint32_t position = static_cast<std::uint32_t>(wide_nodes.size());
  wide_nodes.emplace_back();
  // Empty lanes hold finite zeros and are masked out by kNoChild.
  WideNode wide{};
  for (int k = 0; k < 4; ++k) {
    wide.sin_spread[k] = 1.0f;
    wide.child[k] = kNoChild;
  }
  for (int k = 0; k < used; ++k) {
    const BinaryNode& node = nodes[slots[k]];
    for (int a = 0; a < 3; ++a) {
      wide.bounds[0][a][k] = node.lower[a];
      wide.bounds[1][a][k] = node.upper[a];
      wide.axis[a][k] = node.axis[a];
    }
    wide.floor_scale[k] = node.floor_scale;
    wide.angle_scale[k] = node.angle_scale;
    wide.det_slack[k] = node.det_slack;
    wide.edge_reach[k] = node.edge_reach;
    wide.cos_spread[k] = node.cos_spread;
    wide.sin_spread[k] = node.sin_spread;
    wide.count[k] = node.count;
    wide.child[k] = node.count > 0 ? node.offset : collapse(nodes, slots[k], wide_nodes);
  }
  wide_nodes[position] = wide;
  return position;
}

}  // namespace

std::vector<WideNode> build_wide_tree(std::vector<TreeRef>& refs, const LeafGather& gather_leaf) {
  const std::unique_ptr<BinaryNode[]> nodes = BinaryBuilder(refs, gather_leaf).build();
  std::vector<WideNode> wide_nodes;
  collapse(nodes.get(), 0, wide_nodes);
  return wide_nodes;
}

}  // namespace lumivex
