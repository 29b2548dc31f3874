/*
 * Merges the byte counts of several file ranges into one fraction that only rises. addPart
 * registers a range and returns the handle partSent needs. partSent updates the counts under
 * lock_, then, unless another thread is already writing, passes new highs to output_ with the lock
 * released.
 */
#include "upload/combined_progress.h"

#include <algorithm>
#include <utility>

namespace tessary {

CombinedProgress::CombinedProgress(ProgressHandler output) : output_(std::move(output)) {}

CombinedProgress::Part CombinedProgress::addPart(const std::filesystem::path& file, FileRange range,
                                                 std::int64_t total) {
  MutexLock guard(lock_);
  // Asking again for the same range returns its existing part, so a resend is not counted twice.
  const auto [found, added] = partsByRange_.try_emplace({file.string(), range.offset, range.length}, parts_.size());
  if (added) {
    const std::int64_t end = range.offset + range.length;
    // An unfinished part of the file that this one continues, from a byte inside it to at least its
    // end (a chunk sent again from where the server's copy stopped), ends where this one starts.
    for (PartState& earlier : parts_) {
      const std::int64_t earlierEnd = earlier.offset + earlier.length;
      if (earlier.file != file || earlier.mostSent >= earlier.length || range.offset <= earlier.offset ||
          range.offset >= earlierEnd || end < earlierEnd || earlier.mostSent < range.offset - earlier.offset) {
        continue;
      }
      // With 60 bytes sent of 0 to 100, a new part from 40 to 100 cuts this one to 40 and takes 20
      // off sent_, as the new part counts those bytes itself.
      earlier.length = range.offset - earlier.offset;
      sent_ -= earlier.mostSent - earlier.length;
      earlier.mostSent = earlier.length;
      --unfinishedParts_;
    }
    parts_.push_back({file, range.offset, range.length, 0});
    unfinishedParts_ += range.length > 0 ? 1 : 0;
  }
  total_ = std::max(total_, total);
  return found->second;
}

void CombinedProgress::partSent(Part part, std::int64_t bytesSent) {
  {
    MutexLock guard(lock_);
    PartState& state = parts_.at(part);
    const std::int64_t sent = std::clamp<std::int64_t>(bytesSent, 0, state.length);
    // After 60, a report of 30 changes nothing and one of 80 adds 20.
    if (sent > state.mostSent) {
      sent_ += sent - state.mostSent;
      unfinishedParts_ -= sent == state.length ? 1 : 0;
      state.mostSent = sent;
    }
    if (!raiseFraction()) {
      return;
    }
  }
  writeFractions();
}

bool CombinedProgress::active() const {
  MutexLock guard(lock_);
  return !parts_.empty();
}

double CombinedProgress::fraction() const {
  // Finished parts alone are not enough: until sent_ reaches total_, more parts may still be
  // added.
  if (unfinishedParts_ == 0 && sent_ >= total_) {
    return 1.0;
  }
  if (total_ <= 0) {
    return 0.0;
  }
  return std::min(static_cast<double>(sent_) / static_cast<double>(total_), kMostFractionBeforeCompletion);
}

bool CombinedProgress::raiseFraction() {
  const double next = fraction();
  if (next <= highest_) {
    return false;
  }
  highest_ = next;
  // True only for the caller that sets writing_; a running writer picks up other raises from
  // highest_.
  return !std::exchange(writing_, true);
}

void CombinedProgress::writeFractions() {
  for (;;) {
    double next;
    {
      MutexLock guard(lock_);
      // Checked and cleared under one lock, so no raise falls between this writer's end and the
      // next one's start.
      if (written_ >= highest_) {
        writing_ = false;
        return;
      }
      next = written_ = highest_;
    }
    output_(next);
  }
}

}  // namespace tessary
