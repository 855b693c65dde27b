#include "tree_builder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "directed_rounding.h"
#include "ray_slack.h"
#include "short_float.h"
#include "simd.h"
#include "thread_pool.h"

namespace lumivex {

namespace {

constexpr int kBinCount = 16;
constexpr std::uint32_t kMaxLeafSize = 4;
static_assert(kMaxLeafSize < (1u << WideNode::kLeafSizeBits) - 1,
              "a leaf's size fits beside its first primitive and never reads as kNoChild");
constexpr float kTraversalCost = 1.0f;
constexpr float kIntersectionCost = 1.0f;
// Deeper than this, nodes split at the median, so no tree is deeper than
// kMaxSahDepth + 32 levels.
constexpr int kMaxSahDepth = 48;
static_assert(kMaxSahDepth + 32 < kMaxTreeDepth, "the traversal stack must hold the deepest tree");
// Subtrees are handed to threads only when they hold kMinPartItems refs,
// and there are about this many of them per thread to even the load.
constexpr std::uint32_t kSubtreesPerThread = 16;
// The two children of a node over this many refs or more are split on two
// threads at once.
constexpr std::uint32_t kParallelSplitMin = 65536;

float half_area(const float* lower, const float* upper) {
  const float dx = upper[0] - lower[0];
  const float dy = upper[1] - lower[1];
  const float dz = upper[2] - lower[2];
  return dx * dy + dy * dz + dz * dx;
}

// Steps 8 and 9: the rounding that does not depend on the angle is folded
// into both scales: |dir . normal| <= 1, so fixed + angle / c <= (fixed +
// angle) / c.
template <typename Node>
void describe(Node& node, int lane, const ErrorBound& bound) {
  const auto up = [](double x) { return to_short_float(x, true); };
  node.floor_scale[lane] = up(bound.fixed_scale + bound.floor_scale);
  node.listed_floor_scale[lane] = up(bound.fixed_scale + bound.listed_floor_scale);
  node.angle_scale[lane] = up(bound.fixed_scale + bound.angle_scale);
  node.det_slack[lane] = up(static_cast<double>(round_up(bound.det_slack) + kConeSlack));
  node.edge_term[lane] = up(bound.edge_term);
  node.growth_share[lane] = up(bound.growth_share);
  // Step 9: widened once more for the rounding of the axis to floats.
  const NormalCone cone = bound.cone.widened();
  for (int k = 0; k < 3; ++k) node.axis[k][lane] = static_cast<float>(cone.axis[k]);
  node.cos_spread[lane] = to_short_float(cone.bounds_nothing() ? 0.0 : cone.cos_spread, false);
  node.sin_spread[lane] = up(cone.bounds_nothing() ? 1.0 : std::min(1.0, cone.sin_spread));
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

// A node of the binary tree the heuristic makes: its range and, unless it
// is a leaf, its children's.
struct Split {
  Range range;
  int depth;
  bool interior;
  Range left;
  Range right;
};

// The binary nodes one wide node of kLanes lanes is made of. members[0] is
// the node it stands for; the interior lane with the largest box is opened,
// its two children taking its place and the last lane, until every lane is
// taken. The lanes are the members not opened.
template <int kLanes>
struct WidePlan {
  static constexpr int kMostMembers = 2 * kLanes - 1;
  Split members[kMostMembers];
  int children[kMostMembers][2];  // of an opened member, or -1
  int lanes[kLanes];
  int lane_count = 0;

  // The error bound of member m, merged the way the binary tree's nodes
  // are, from its lanes' bounds.
  ErrorBound bound_of(int m, const ErrorBound (&lane_bounds)[kLanes]) const {
    if (children[m][0] < 0)
      for (int k = 0; k < lane_count; ++k)
        if (lanes[k] == m) return lane_bounds[k];
    ErrorBound bound = bound_of(children[m][0], lane_bounds);
    bound.merge(bound_of(children[m][1], lane_bounds));
    return bound;
  }
};

// A wide node with no lane filled yet: empty lanes hold finite zeros,
// which kNoChild masks out.
template <typename Node>
Node empty_wide_node() {
  Node wide{};
  for (int k = 0; k < Node::kLanes; ++k) {
    wide.sin_spread[k] = to_short_float(1.0, true);
    wide.child[k] = kNoChild;
  }
  return wide;
}

template <typename Node>
void set_box(Node& wide, int lane, const Range& range) {
  for (int a = 0; a < 3; ++a) {
    wide.bounds[0][a][lane] = range.box.lower[a];
    wide.bounds[1][a][lane] = range.box.upper[a];
  }
}

// Splits refs by the binned surface-area heuristic into a binary tree and
// collapses it into wide nodes as it goes: a wide node's binary nodes are
// split before its lanes are built, so no binary node is ever stored.
template <typename Node>
class WideBuilder {
  static constexpr int kLanes = Node::kLanes;
  using Plan = WidePlan<kLanes>;

 public:
  WideBuilder(std::vector<TreeRef>& refs, const LeafGather& gather_leaf,
              const LeafPrefetch& prefetch_leaf)
      : refs(refs), gather_leaf(gather_leaf), prefetch_leaf(prefetch_leaf) {}

  // The wide nodes over every ref, the root first; refs ends up in leaf
  // order.
  std::vector<Node> build() {
    Range root{0, static_cast<std::uint32_t>(refs.size()), false, {}, {}};
    for (const TreeRef& r : refs) {
      root.box.grow(r.lower, r.upper);
      root.centroids.grow_centroid(r);
    }
    // Not cleared: every element is written before it is read.
    scratch.reset(new TreeRef[refs.size()]);
    bin_at.reset(new std::uint8_t[refs.size()]);
    // Leaves mostly hold one to four refs and a wide node four lanes, about a
    // node for every four refs: room for twice that is only mapped where it
    // is written, and the rare tree that outgrows it is copied once.
    nodes.reserve(refs.size() / 2 + 1);
    // The least part is for lanes of nodes four wide: eight lanes split the
    // same range into lanes half as big, which must still be handed out.
    const std::uint32_t grain =
        std::max(static_cast<std::uint32_t>(kMinPartItems) * 4 / kLanes,
                 root.count() / (kSubtreesPerThread * std::max(threads, 1u)));
    if (threads < 2 || root.count() < 2 * grain) {
      Split whole;
      make_split(root, 0, whole);
      build(whole, nodes);
    } else {
      Task& top = tasks.emplace_back();
      make_split(root, 0, top.root);
      build_on_threads(grain);
      finish(top);
    }
    return std::move(nodes);
  }

 private:
  struct Subtree {
    std::uint32_t position;  // of its wide node
    ErrorBound bound;
  };

  // A wide node one thread builds, with the subtrees of its lanes below
  // grain refs; the lanes over more are handed to tasks of their own, and
  // the node is finished once they are.
  struct Task {
    Split root;
    Plan plan;
    std::uint32_t position = 0;
    Task* lane_task[kLanes] = {};
    ErrorBound lane_bounds[kLanes];
  };

  void make_split(const Range& range, int depth, Split& s) {
    s.range = range;
    s.depth = depth;
    s.interior = split(range, depth, s.left, s.right);
  }

  // Opens the members of root's wide node, splitting each new one.
  Plan plan(const Split& root) {
    Plan p;
    int member_count = 1;
    p.members[0] = root;
    for (auto& children : p.children) children[0] = children[1] = -1;
    p.lanes[p.lane_count++] = 0;
    // A tree that is one leaf is its only lane.
    int opened = root.interior ? 0 : -1;
    while (opened >= 0) {
      const int member = p.lanes[opened];
      const Split& parent = p.members[member];
      const int first = member_count++;
      const int second = member_count++;
      // The splits of the top of the tree are long passes over the refs,
      // and nothing else is there to do: the two sides take a thread each.
      if (threads > 1 && parent.range.count() >= kParallelSplitMin) {
        auto left_done = std::async(std::launch::async, [&] {
          make_split(parent.left, parent.depth + 1, p.members[first]);
        });
        make_split(parent.right, parent.depth + 1, p.members[second]);
        left_done.get();
      } else {
        make_split(parent.left, parent.depth + 1, p.members[first]);
        make_split(parent.right, parent.depth + 1, p.members[second]);
      }
      p.children[member][0] = first;
      p.children[member][1] = second;
      p.lanes[opened] = first;
      p.lanes[p.lane_count++] = second;
      if (p.lane_count == kLanes) break;
      opened = -1;
      float widest_area = -1.0f;
      for (int k = 0; k < p.lane_count; ++k) {
        const Split& lane = p.members[p.lanes[k]];
        if (!lane.interior) continue;
        const float area = half_area(lane.range.box.lower, lane.range.box.upper);
        if (area > widest_area) {
          widest_area = area;
          opened = k;
        }
      }
    }
    return p;
  }

  // Appends the wide subtree over root to out, depth first.
  Subtree build(const Split& root, std::vector<Node>& out) {
    const Plan p = plan(root);
    prefetch_leaves(p);
    const auto position = static_cast<std::uint32_t>(out.size());
    out.emplace_back();
    Node wide = empty_wide_node<Node>();
    ErrorBound lane_bounds[kLanes];
    for (int k = 0; k < p.lane_count; ++k)
      build_lane(p.members[p.lanes[k]], k, wide, lane_bounds[k], out);
    out[position] = wide;
    return Subtree{position, p.bound_of(0, lane_bounds)};
  }

  void prefetch_leaves(const Plan& p) const {
    if (!prefetch_leaf) return;
    for (int k = 0; k < p.lane_count; ++k) {
      const Split& lane = p.members[p.lanes[k]];
      if (!lane.interior) prefetch_leaf(lane.range.begin, lane.range.end);
    }
  }

  void build_lane(const Split& lane, int k, Node& wide, ErrorBound& bound, std::vector<Node>& out) {
    set_box(wide, k, lane.range);
    if (lane.interior) {
      const Subtree below = build(lane, out);
      wide.child[k] = below.position;
      bound = below.bound;
    } else {
      wide.set_leaf(k, lane.range.begin, lane.range.count());
      bound = finish_leaf(lane.range);
    }
    describe(wide, k, bound);
  }

  // Runs the tasks on every hardware thread until none is left. Each thread
  // builds a lane's subtree apart and then appends it to nodes, where no
  // other thread's nodes come between its own.
  void build_on_threads(std::uint32_t grain) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Task*> waiting{&tasks.front()};
    unsigned running = 0;
    const auto work = [&] {
      std::vector<Node> subtree;
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return !waiting.empty() || running == 0; });
        if (waiting.empty()) return;
        Task& task = *waiting.back();
        waiting.pop_back();
        ++running;
        // The first task's node is the root.
        task.position = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back();
        lock.unlock();
        task.plan = plan(task.root);
        const Plan& p = task.plan;
        prefetch_leaves(p);
        Node wide = empty_wide_node<Node>();
        bool handed[kLanes] = {};
        for (int k = 0; k < p.lane_count; ++k) {
          const Split& lane = p.members[p.lanes[k]];
          handed[k] = lane.interior && lane.range.count() >= grain;
          if (handed[k]) {
            set_box(wide, k, lane.range);
            continue;
          }
          subtree.clear();
          build_lane(lane, k, wide, task.lane_bounds[k], subtree);
          if (subtree.empty()) continue;
          lock.lock();
          const auto shift = static_cast<std::uint32_t>(nodes.size());
          wide.child[k] += shift;
          for (Node node : subtree) {
            for (int lane_below = 0; lane_below < kLanes; ++lane_below)
              if (node.child[lane_below] != kNoChild && node.leaf_size(lane_below) == 0)
                node.child[lane_below] += shift;
            nodes.push_back(node);
          }
          lock.unlock();
        }
        lock.lock();
        nodes[task.position] = wide;
        for (int k = p.lane_count - 1; k >= 0; --k) {
          if (!handed[k]) continue;
          Task& below = tasks.emplace_back();
          below.root = p.members[p.lanes[k]];
          task.lane_task[k] = &below;
          waiting.push_back(&below);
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

  // Points the lanes handed to other tasks at their nodes and describes
  // them, bottom up; returns the error bound of task's subtree.
  ErrorBound finish(Task& task) {
    for (int k = 0; k < task.plan.lane_count; ++k) {
      const Task* below = task.lane_task[k];
      if (below == nullptr) continue;
      task.lane_bounds[k] = finish(*task.lane_task[k]);
      Node& wide = nodes[task.position];
      wide.child[k] = below->position;
      describe(wide, k, task.lane_bounds[k]);
    }
    return task.plan.bound_of(0, task.lane_bounds);
  }

  ErrorBound finish_leaf(const Range& range) {
    // A leaf's refs come home: the leaf gathers from refs.
    if (range.in_scratch)
      std::copy(scratch.get() + range.begin, scratch.get() + range.end, refs.data() + range.begin);
    return gather_leaf(range.begin, range.end);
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
    // All centroids coincide: no plane separates them, and a leaf holds at
    // most kMaxLeafSize, so they are halved as they lie.
    if (!(upper[widest] > lower[widest]) && count <= kMaxLeafSize) return false;
    if (depth >= kMaxSahDepth || !(upper[widest] > lower[widest])) {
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
      const int b = bin_of(centroid(r, widest), axis_lower, axis_scale);
      bin_at[i] = static_cast<std::uint8_t>(b);
      Bin& bin = bins[b];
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
    const std::uint32_t middle = partition(range, best_bin, left.centroids, right.centroids);
    left.begin = range.begin;
    left.end = middle;
    right.begin = middle;
    right.end = range.end;
    return true;
  }

  // The refs of range, at range.begin and on.
  TreeRef* held(const Range& range) { return range.in_scratch ? scratch.get() : refs.data(); }

  // Moves the refs binned below best_bin to the front of range's positions
  // in the other buffer, the one its children read, bounds the centroids on
  // each side, and returns where the right side starts. Which side a ref
  // takes is hard to predict, so each is copied to its side without a branch
  // (the right side from the end backwards).
  std::uint32_t partition(const Range& range, int best_bin, Bin& left_centroids,
                          Bin& right_centroids) {
    const TreeRef* const from = held(range);
    TreeRef* const to = range.in_scratch ? refs.data() : scratch.get();
    std::uint32_t left_end = range.begin;
    std::uint32_t right_begin = range.end;
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const TreeRef& r = from[i];
      const bool left = bin_at[i] < best_bin;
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
  const LeafPrefetch& prefetch_leaf;
  std::unique_ptr<TreeRef[]> scratch;  // refs move to it and back, a level at a time
  // The bin of the ref at each position, from the split that bins it to the
  // partition that follows, so that a centroid is binned once.
  std::unique_ptr<std::uint8_t[]> bin_at;
  const unsigned threads = static_cast<unsigned>(hardware_threads());
  std::vector<Node> nodes;
  std::deque<Task> tasks;  // grows without moving its elements
};

}  // namespace

template <typename Node>
std::vector<Node> build_wide_tree(std::vector<TreeRef>& refs, const LeafGather& gather_leaf,
                                  const LeafPrefetch& prefetch_leaf) {
  // The triangle cap keeps real scenes far below this.
  if (refs.size() > WideNode::kMostIndices)
    throw std::length_error("The scene's shapes need more boxes than the hierarchy can number");
  return WideBuilder<Node>(refs, gather_leaf, prefetch_leaf).build();
}

template std::vector<WideNode> build_wide_tree(std::vector<TreeRef>&, const LeafGather&,
                                               const LeafPrefetch&);
template std::vector<WideNode8> build_wide_tree(std::vector<TreeRef>&, const LeafGather&,
                                                const LeafPrefetch&);

}  // namespace lumivex
