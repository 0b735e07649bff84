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
#include <system_error>
#include <thread>
#include <vector>

#include "wlsfit/options.h"

namespace wls::internal {

// The fits take a second thread from this many points on: from here the
// work a thread starts for is large beside starting it, for every routine
// (fit_bench's BM_threshold_*, 1 against 2 threads, cubic, n = 2^12 to
// 2^20, in a build that sets WLS_POINTS_FOR_THREADS=1 to take threads at
// every size: the process's CPU time on 2 threads against 1 shows what the
// second thread costs). The double and float FitPolynomial cannot
// split fewer than 2^16 + 1 points anyway: their chunks are of 2^16. The
// figure only chooses how many threads run: the chunks, and so the bits, do
// not depend on it.
#ifdef WLS_POINTS_FOR_THREADS
inline constexpr std::size_t kPointsForThreads = WLS_POINTS_FOR_THREADS;
#else
inline constexpr std::size_t kPointsForThreads = std::size_t{1} << 17;
#endif

// 1 below points_for_threads points, else options.threads or, for 0, the
// machine's cores.
inline unsigned ThreadsFor(const FitOptions& options, std::size_t n,
                           std::size_t points_for_threads = kPointsForThreads) {
  if (n < points_for_threads) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return options.threads == 0 ? cores : options.threads;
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

// One pass of states that merge exactly (Merge, found by argument-dependent
// lookup): each thread takes the next chunk and merges its state into its
// own; the threads' states are merged at the end. The merges are exact, so
// the grouping leaves no trace in the bits.
template <typename State, typename ChunkState>
State PassOverChunks(std::size_t n, unsigned threads, const ChunkState& chunk_state) {
  if (threads <= 1) return chunk_state(0, n);
  std::vector<State> states(threads);
  std::vector<char> taken(threads, 0);  // not vector<bool>: each thread writes its own
  const std::size_t chunks = ChunksOf(n);
  std::atomic<std::size_t> next{0};
  RunShares(threads, [&](unsigned t) {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;) {
      const std::size_t first = c * kThreadChunk;
      State state = chunk_state(first, std::min(kThreadChunk, n - first));
      states[t] = taken[t] ? Merge(states[t], state) : std::move(state);
      taken[t] = 1;
    }
  });
  // Any thread, the calling one included, may have found the chunks gone.
  unsigned first = 0;
  while (!taken[first]) ++first;
  State merged = std::move(states[first]);
  for (unsigned t = first + 1; t < threads; ++t) {
    if (taken[t]) merged = Merge(merged, states[t]);
  }
  return merged;
}

}  // namespace wls::internal

#endif  // FIT_THREADS_H_
