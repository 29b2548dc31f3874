#include "upload/combined_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// What the combined progress wrote, in order.
class Written {
 public:
  ProgressHandler handler() {
    return [this](double fraction) {
      std::lock_guard guard(lock_);
      fractions_.push_back(fraction);
    };
  }
  std::vector<double> fractions() const {
    std::lock_guard guard(lock_);
    return fractions_;
  }

 private:
  mutable std::mutex lock_;  // guards fractions_
  std::vector<double> fractions_;
};

TEST(CombinedProgressTest, PartsOneAfterAnotherCountTheirBytesAndOnlyTheLastByteGivesOne) {
  Written written;
  CombinedProgress progress(written.handler());
  EXPECT_FALSE(progress.active());
  const auto first = progress.addPart("/f", {0, 100, false}, 250);
  EXPECT_TRUE(progress.active());
  EXPECT_TRUE(written.fractions().empty()) << "adding a part writes nothing";
  progress.partSent(first, 0);
  progress.partSent(first, 100);
  const auto second = progress.addPart("/f", {100, 100, false}, 250);
  progress.partSent(second, 0);    // no rise: nothing written
  progress.partSent(second, 150);  // beyond its length: counts its length
  const auto last = progress.addPart("/f", {200, 50, true}, 250);
  progress.partSent(last, 49);
  progress.partSent(last, 50);
  progress.partSent(last, 50);
  EXPECT_EQ(written.fractions(), (std::vector<double>{0.0, 0.4, 0.8, 0.996, 1.0}));
}

TEST(CombinedProgressTest, APartSentAgainCountsOnceAndNothingIsEverWrittenLower) {
  Written written;
  CombinedProgress progress(written.handler());
  const auto part = progress.addPart("/f", {0, 100, false}, 200);
  progress.partSent(part, 80);
  // A redirect's second send, and then the script's own retry of the same range.
  progress.partSent(part, 10);
  const auto retried = progress.addPart("/f", {0, 100, false}, 200);
  EXPECT_EQ(retried, part);
  progress.partSent(retried, 30);
  progress.partSent(retried, 100);
  // The same offset and length of another file is another part.
  const auto other = progress.addPart("/g", {0, 100, false}, 200);
  EXPECT_NE(other, part);
  progress.partSent(other, 100);
  EXPECT_EQ(written.fractions(), (std::vector<double>{0.4, 0.5, 1.0}));
}

// A chunk that failed after part of it reached the server is continued from there by a part of its
// own: the failed one then ends where that one starts, and the last byte gives 1.
TEST(CombinedProgressTest, APartContinuedFromInsideItEndsWhereTheContinuationStarts) {
  Written written;
  CombinedProgress progress(written.handler());
  const auto failed = progress.addPart("/f", {0, 100, false}, 200);
  progress.partSent(failed, 60);
  const auto other = progress.addPart("/other", {40, 160, true}, 200);  // another file: no continuation
  const auto continued = progress.addPart("/f", {40, 100, false}, 200);
  progress.partSent(continued, 100);
  const auto last = progress.addPart("/f", {140, 60, true}, 200);
  progress.partSent(last, 60);
  EXPECT_EQ(written.fractions().back(), kMostFractionBeforeCompletion) << "the other file's part is unfinished";
  progress.partSent(other, 160);
  EXPECT_EQ(written.fractions().back(), 1.0);
  const std::vector<double> fractions = written.fractions();
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST(CombinedProgressTest, StaysBelowOneWhileAPartIsUnfinishedOrTheTotalIsNotReached) {
  Written written;
  CombinedProgress progress(written.handler());
  // Overlapping parts reach the total together before either has sent its last byte.
  const auto a = progress.addPart("/f", {0, 100, false}, 100);
  const auto b = progress.addPart("/f", {50, 50, true}, 100);
  progress.partSent(a, 90);
  progress.partSent(b, 49);
  progress.partSent(b, 50);
  EXPECT_EQ(written.fractions().back(), kMostFractionBeforeCompletion);
  progress.partSent(a, 100);
  EXPECT_EQ(written.fractions().back(), 1.0);

  // Every part finished, the total not reached: a part is still to come.
  Written short_;
  CombinedProgress shortOfTotal(short_.handler());
  shortOfTotal.partSent(shortOfTotal.addPart("/f", {0, 10, false}, 20), 10);
  EXPECT_EQ(short_.fractions(), (std::vector<double>{0.5}));

  // An empty part under a total of 0 is the whole upload.
  Written empty;
  CombinedProgress nothing(empty.handler());
  nothing.partSent(nothing.addPart("/f", {0, 0, true}, 0), 0);
  EXPECT_EQ(empty.fractions(), (std::vector<double>{1.0}));
}

TEST(CombinedProgressTest, PartsSentFromManyThreadsWriteRisingFractionsEndingWithOne) {
  Written written;
  CombinedProgress progress(written.handler());
  constexpr int kParts = 8;
  constexpr std::int64_t kPartBytes = 20000;
  std::vector<CombinedProgress::Part> parts;
  for (int i = 0; i < kParts; ++i) {
    parts.push_back(progress.addPart("/f", {i * kPartBytes, kPartBytes, i == kParts - 1}, kParts * kPartBytes));
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kParts; ++i) {
    senders.emplace_back([&progress, part = parts[i]] {
      for (std::int64_t sent = 0; sent <= kPartBytes; sent += 7) progress.partSent(part, sent);
      progress.partSent(part, kPartBytes);
    });
  }
  for (std::thread& sender : senders) sender.join();
  const std::vector<double> fractions = written.fractions();
  ASSERT_FALSE(fractions.empty());
  for (std::size_t i = 1; i < fractions.size(); ++i) {
    ASSERT_LT(fractions[i - 1], fractions[i]) << "at line " << i;
  }
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(std::count(fractions.begin(), fractions.end(), 1.0), 1);
}

}  // namespace
}  // namespace tessary
