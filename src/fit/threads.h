// The threads of the fits: how many a fit of n points takes, and running
// its shares of work on them. Internal to the libraries; not installed.
//
// The work of a pass is cut into chunks fixed by n alone (kThreadChunk
// points each), never by the number of threads, so that the threads decide
// only which chunk is computed where, never what is added to what.
#ifndef FIT_THREADS_H_
#define FIT_THREADS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "wlsfit/options.h"

namespace wls::internal {

// The fits take a second thread from this many points on, where the work a
// thread starts for is large beside starting it, for every routine
// (docs/performance.md tells how the figure was found). The double and
// float FitPolynomial cannot split fewer than 2^16 + 1 points anyway: their
// chunks are of 2^16. The figure only chooses how many threads run: the
// chunks, and so the bits, do not depend on it.
#ifdef WLS_POINTS_FOR_THREADS
inline constexpr std::size_t kPointsForThreads = WLS_POINTS_FOR_THREADS;
#else
inline constexpr std::size_t kPointsForThreads = std::size_t{1} << 17;
#endif

// The threads asked for: `threads`, or for 0 the machine's cores (at least 1).
inline unsigned ThreadsAsked(unsigned threads) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return threads == 0 ? cores : threads;
}

// 1 below points_for_threads points, else ThreadsAsked(options.threads).
inline unsigned ThreadsFor(const FitOptions& options, std::size_t n,
                           std::size_t points_for_threads = kPointsForThreads) {
  if (n < points_for_threads) return 1;
  return ThreadsAsked(options.threads);
}

// Runs share(s) for every s < shares: share 0 on the calling thread, the
// others on threads of their own, and on the calling thread, after its own,
// those whose thread could not be started. Returns when all are done; then
// rethrows the first exception a share threw (std::bad_alloc), if any.
template <typename Share>
void RunShares(unsigned shares, const Share& share) {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto guarded = [&](unsigned s) {
    try {
      share(s);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  unsigned started = 1;
  for (; started < shares; ++started) {
    try {
      pool.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  guarded(0u);
  for (unsigned s = started; s < shares; ++s) guarded(s);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

// The points a thread takes at a time: a multiple of the double fit's
// blocks (256 points), so that no block waits for another chunk, and even,
// so that pairs of points stay pairs; large enough that a chunk's state
// costs little beside its points.
inline constexpr std::size_t kThreadChunk = std::size_t{1} << 16;

// The chunks of n points: at least one, the empty one for n = 0.
inline std::size_t ChunksOf(std::size_t n) { return n == 0 ? 1 : (n + kThreadChunk - 1) / kThreadChunk; }

// ThreadsFor, and no more threads than chunks.
inline unsigned ChunkThreads(const FitOptions& options, std::size_t n,
                             std::size_t points_for_threads = kPointsForThreads) {
  return static_cast<unsigned>(std::min<std::size_t>(ThreadsFor(options, n, points_for_threads), ChunksOf(n)));
}

// Calls chunk(c, first, count) for every chunk c of n points, on up to
// `threads` threads, each taking the next chunk not yet taken.
template <typename Chunk>
void ForEachChunk(std::size_t n, unsigned threads, const Chunk& chunk) {
  const std::size_t chunks = ChunksOf(n);
  const auto run = [&](std::size_t c) {
    const std::size_t first = c * kThreadChunk;
    chunk(c, first, std::min(kThreadChunk, n - first));
  };
  if (threads <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) run(c);
    return;
  }
  std::atomic<std::size_t> next{0};
  RunShares(threads, [&](unsigned) {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;) run(c);
  });
}

// The state chunk_state(first, count) of every chunk, in chunk order, for
// the caller to add up in that order: states whose sums round.
template <typename State, typename ChunkState>
std::vector<State> ChunkStates(std::size_t n, unsigned threads, const ChunkState& chunk_state) {
  std::vector<State> states(ChunksOf(n));
  ForEachChunk(n, threads, [&](std::size_t c, std::size_t first, std::size_t count) {
    states[c] = chunk_state(first, count);
  });
  return states;
}

// The states of one pass, one for each share of the work (a thread): each
// share merges the states of the chunks it takes into its own (MergeInto),
// and the shares' states are merged at the end (MergedShares). Merge is
// found by argument-dependent lookup; the merges are exact, so the grouping
// leaves no trace in the bits.
template <typename State>
struct ShareStates {
  explicit ShareStates(unsigned shares) : states(shares), taken(shares, 0) {}
  std::vector<State> states;
  std::vector<char> taken;  // not vector<bool>: each share writes its own
};

// Called by share `share` only, for each chunk it takes.
template <typename State>
void MergeInto(ShareStates<State>& shares, unsigned share, State state) {
  shares.states[share] = shares.taken[share] ? Merge(shares.states[share], state) : std::move(state);
  shares.taken[share] = 1;
}

// Every share's state merged, once all are done; none when no share took a
// chunk. Any share may have found the chunks gone.
template <typename State>
std::optional<State> MergedShares(ShareStates<State>& shares) {
  const std::size_t count = shares.states.size();
  std::size_t first = 0;
  while (first < count && !shares.taken[first]) ++first;
  if (first == count) return std::nullopt;
  State merged = std::move(shares.states[first]);
  for (std::size_t s = first + 1; s < count; ++s) {
    if (shares.taken[s]) merged = Merge(merged, shares.states[s]);
  }
  return merged;
}

// One pass of states that merge exactly: each thread takes the next chunk
// and merges its state into its own; the threads' states are merged at the
// end.
template <typename State, typename ChunkState>
State PassOverChunks(std::size_t n, unsigned threads, const ChunkState& chunk_state) {
  if (threads <= 1) return chunk_state(0, n);
  ShareStates<State> shares(threads);
  const std::size_t chunks = ChunksOf(n);
  std::atomic<std::size_t> next{0};
  RunShares(threads, [&](unsigned t) {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;) {
      const std::size_t first = c * kThreadChunk;
      MergeInto(shares, t, chunk_state(first, std::min(kThreadChunk, n - first)));
    }
  });
  // There is always a chunk, the empty one for n = 0, so some thread took one.
  return *MergedShares(shares);
}

// The passes of pass_driver.h's RunPasses over points held in columns
// (weight null: every weight 1), each on `threads` threads over the chunks.
struct ColumnPasses {
  const double* x;
  const double* y;
  const double* weight;
  std::size_t n;
  unsigned threads;

  template <typename Pass, typename State>
  bool operator()(const Pass& pass, State& merged) const {
    merged = PassOverChunks<State>(n, threads, [&](std::size_t first, std::size_t count) {
      return pass(x + first, y + first, weight != nullptr ? weight + first : nullptr, count, first);
    });
    return true;
  }
};

}  // namespace wls::internal

#endif  // FIT_THREADS_H_
