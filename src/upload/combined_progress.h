#pragma once

// The progress of one upload sent as several (ranges of a file, in parallel or one after another,
// retried or not) as one fraction: the bytes that the parts have sent over the total in bytes that
// the script gave, the largest one given. Each part counts at most its own length, and a part sent
// again (the same file and range) counts once, at the most it ever sent, so the fraction never goes
// back. It is 1 only when the parts together have sent the total and every part has sent its last
// byte; until then it is at most kMostFractionBeforeCompletion. A part that a later one continues
// (the later one starts inside it, after its first byte and no further than it has sent, and goes at
// least to its end: a chunk sent again from where the server's copy of a failed one stopped) ends
// where the later one starts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <tessary/base/mutex.h>
#include "upload/body_stream.h"
#include "upload/progress_handler.h"

namespace tessary {

inline constexpr double kMostFractionBeforeCompletion = 0.999;

// Fractions go to the output handler in increasing order, each once, one call at a time and never
// under the lock: a caller that finds another one writing leaves its fraction for that one to
// write next. Safe to use from any thread.
class CombinedProgress {
 public:
  using Part = std::size_t;

  explicit CombinedProgress(ProgressHandler output);
  CombinedProgress(const CombinedProgress&) = delete;
  CombinedProgress& operator=(const CombinedProgress&) = delete;

  // The part that sends `range` of `file`: a new one, or the one that sent it before. Raises the
  // total to `total` when that is larger. Writes nothing: the part's first partSent does.
  Part addPart(const std::filesystem::path& file, FileRange range, std::int64_t total);

  // The part's current send has got `bytesSent` bytes of its range out (0 as it starts). Writes the
  // fraction when it has risen.
  void partSent(Part part, std::int64_t bytesSent);

  // True once a part has been added.
  bool active() const;

 private:
  struct PartState {
    std::filesystem::path file;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t mostSent = 0;
  };

  double fraction() const TESSARY_REQUIRES(lock_);
  // Raises the fraction to write; true when the caller is to write it (nobody is writing).
  bool raiseFraction() TESSARY_REQUIRES(lock_);
  // Writes the fraction raised last, and any raised while it was written.
  void writeFractions();

  const ProgressHandler output_;

  mutable Mutex lock_;
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, Part> partsByRange_ TESSARY_GUARDED_BY(lock_);
  std::vector<PartState> parts_ TESSARY_GUARDED_BY(lock_);
  std::int64_t total_ TESSARY_GUARDED_BY(lock_) = 0;
  std::int64_t sent_ TESSARY_GUARDED_BY(lock_) = 0;
  std::size_t unfinishedParts_ TESSARY_GUARDED_BY(lock_) = 0;
  double highest_ TESSARY_GUARDED_BY(lock_) = -1;  // the fraction to write
  double written_ TESSARY_GUARDED_BY(lock_) = -1;  // the last one handed to the output
  bool writing_ TESSARY_GUARDED_BY(lock_) = false;
};

}  // namespace tessary
