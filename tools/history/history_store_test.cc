#include "history/history_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/ascii_case.h"

#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

HistoryEntry entryNamed(std::string fileName) {
  HistoryEntry entry;
  entry.id = newHistoryId();
  entry.time = "2026-12-30T16:20:05Z";
  entry.destination = "shots";
  entry.fileName = std::move(fileName);
  entry.size = 42;
  entry.sha256 = std::string(64, 'a');
  entry.url = "https://example.org/" + entry.fileName;
  return entry;
}

void appendBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
  fs::path state_ = scratch_.path() / "state" / "tessary-upload";
  HistoryStore store_{state_};
};

TEST_F(HistoryStoreTest, IdsAndTimesHaveTheirForms) {
  const std::string id = newHistoryId();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(newHistoryId(), id);
  EXPECT_EQ(utcTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1798647605))),
            "2026-12-30T16:20:05Z");
}

// Every field reads back as written, the deletion folded in from its own line; the files are the
// owner's alone.
TEST_F(HistoryStoreTest, EntriesReadBackWithTheirDeletion) {
  EXPECT_TRUE(store_.read()->entries.empty());
  HistoryEntry first = entryNamed("a \"quoted\"\nname.png");
  first.destination.reset();
  first.sxcu = "/home/me/host.sxcu";
  first.thumbnailURL = "https://example.org/thumb";
  first.deletionURL = "https://example.org/delete?token=x";
  first.deleteWith = std::map<std::string, std::string>{{"key", "a/b"}, {"version", "3"}};
  const HistoryEntry second = entryNamed("b.txt");
  ASSERT_TRUE(store_.append(first).ok());
  ASSERT_TRUE(store_.append(second).ok());
  ASSERT_TRUE(store_.markDeleted(first.id, std::chrono::system_clock::time_point(std::chrono::seconds(0))).ok());

  auto read = store_.read();
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->skippedLines, 0u);
  ASSERT_EQ(read->entries.size(), 2u);
  first.deleted = "1970-01-01T00:00:00Z";
  EXPECT_EQ(encodeHistoryEntry(read->entries[0]), encodeHistoryEntry(first));
  EXPECT_EQ(encodeHistoryEntry(read->entries[1]), encodeHistoryEntry(second));
  EXPECT_EQ(read->entries[0].uploadedThrough(), "/home/me/host.sxcu");
  EXPECT_EQ(testing::permissionsOf(store_.file()), 0600);
  EXPECT_EQ(testing::permissionsOf(state_), 0700);
  EXPECT_EQ(testing::permissionsOf(state_ / "history.lock"), 0600);
}

// A torn line is skipped and counted, and stays byte for byte: the next entry starts on a line of
// its own, and forgetting another entry keeps it too.
TEST_F(HistoryStoreTest, TornLinesAreSkippedAndKept) {
  const HistoryEntry first = entryNamed("first");
  ASSERT_TRUE(store_.append(first).ok());
  const std::string torn = R"({"id":"0123456789ab","time":"2026-12-30T16:2)";
  appendBytes(store_.file(), torn);
  auto read = store_.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->skippedLines, 1u);
  ASSERT_EQ(read->entries.size(), 1u);
  const std::string before = testing::readFile(store_.file());
  EXPECT_TRUE(before.ends_with(torn));

  const HistoryEntry second = entryNamed("second");
  ASSERT_TRUE(store_.append(second).ok());
  const std::string after = testing::readFile(store_.file());
  EXPECT_EQ(after, before + "\n" + encodeHistoryEntry(second) + "\n");
  read = store_.read();
  EXPECT_EQ(read->skippedLines, 1u);
  EXPECT_EQ(read->entries.size(), 2u);

  ASSERT_TRUE(store_.forget(first.id).ok());
  EXPECT_EQ(testing::readFile(store_.file()), torn + "\n" + encodeHistoryEntry(second) + "\n");
}

// Forgetting removes the entry and its deletion mark, nothing else; an unknown id changes nothing.
TEST_F(HistoryStoreTest, ForgettingRemovesTheEntryAndItsMark) {
  const HistoryEntry kept = entryNamed("kept");
  const HistoryEntry gone = entryNamed("gone-secret-name");
  ASSERT_TRUE(store_.append(kept).ok());
  ASSERT_TRUE(store_.append(gone).ok());
  ASSERT_TRUE(store_.markDeleted(gone.id, std::chrono::system_clock::now()).ok());
  ASSERT_TRUE(store_.markDeleted(kept.id, std::chrono::system_clock::time_point(std::chrono::seconds(0))).ok());
  const std::string keptMark = R"({"id":")" + kept.id + R"(","deleted":"1970-01-01T00:00:00Z"})" + "\n";

  EXPECT_EQ(store_.forget("nothere").code(), StatusCode::invalidArgument);
  ASSERT_TRUE(store_.forget(gone.id).ok());
  const std::string text = testing::readFile(store_.file());
  EXPECT_EQ(text, encodeHistoryEntry(kept) + "\n" + keptMark);
  EXPECT_FALSE(testing::contains(text, gone.id));
  EXPECT_EQ(testing::permissionsOf(store_.file()), 0600);
  EXPECT_EQ(store_.forget(gone.id).code(), StatusCode::invalidArgument);
  EXPECT_EQ(store_.read()->entries.size(), 1u);
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& each : fs::directory_iterator(state_)) files += each.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

// Lines that are JSON but no entry, and entries missing what every entry has, are skipped too.
TEST_F(HistoryStoreTest, LinesThatAreNoEntryAreSkipped) {
  fs::create_directories(state_);
  appendBytes(store_.file(),
              "[]\n"
              "{\"id\":\"x\"}\n"
              "{\"id\":\"x\",\"time\":\"t\",\"fileName\":\"f\",\"size\":\"1\",\"url\":\"u\",\"destination\":\"d\"}\n"
              "{\"id\":\"x\",\"time\":\"t\",\"fileName\":\"f\",\"size\":1,\"url\":\"u\"}\n"
              "\n"
              "{\"id\":\"x\",\"time\":\"t\",\"fileName\":\"f\",\"size\":1,\"url\":\"u\",\"script\":\"/s.js\"}\n");
  auto read = store_.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->skippedLines, 5u);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].uploadedThrough(), "/s.js");
}

// A history or lock file that is a link, a dangling link or a FIFO is refused by every use, with a
// sentence, and left as it is: a link is not followed out nor replaced, a FIFO not waited on.
TEST_F(HistoryStoreTest, RefusesAHistoryOrLockThatIsNoRegularFile) {
  const HistoryEntry entry = entryNamed("kept.png");
  const std::string elsewhereText = encodeHistoryEntry(entry) + "\n";
  for (const bool lock : {false, true}) {
    for (const char* kind : {"a symbolic link", "a dangling link", "a FIFO"}) {
      SCOPED_TRACE(std::string(kind) + (lock ? " as the lock" : " as the history"));
      fs::remove_all(state_);
      fs::create_directories(state_);
      const fs::path elsewhere = scratch_.writeFile("elsewhere.jsonl", elsewhereText);
      const fs::path planted = lock ? state_ / "history.lock" : store_.file();
      if (lock) appendBytes(store_.file(), elsewhereText);
      if (std::string(kind) == "a FIFO") {
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
      } else {
        fs::create_symlink(std::string(kind) == "a symbolic link" ? elsewhere : scratch_.path() / "none", planted);
      }
      const std::string sentence = planted.string() + " is " +
                                   (std::string(kind) == "a FIFO" ? "a FIFO" : "a symbolic link") +
                                   ", not a regular file, so tessary-upload does not use it: remove it or move it away";
      auto read = store_.read();
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status(), Status::ioError(sentence));
      EXPECT_EQ(store_.append(entryNamed("new.png")), Status::ioError(sentence));
      EXPECT_EQ(store_.forget(entry.id), Status::ioError(sentence));
      EXPECT_EQ(fs::symlink_status(planted).type(),
                std::string(kind) == "a FIFO" ? fs::file_type::fifo : fs::file_type::symlink);
      EXPECT_EQ(testing::readFile(elsewhere), elsewhereText);
    }
  }
}

// Read from its end in blocks, the history gives what a reading from its start gives, across
// lines longer than a block, marks far from their entry and torn lines; a reading stopped early
// reads no line before what it gave, and a filtered one the entries its text may be in.
TEST_F(HistoryStoreTest, ReadingFromTheEndGivesWhatTheFileHolds) {
  std::vector<HistoryEntry> written;
  for (int i = 0; i < 3000; ++i) {
    HistoryEntry entry = entryNamed("shot-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
    if (i == 1500) entry.fileName += std::string(600'000, 'L');  // longer than a block
    if (i % 7 == 0) entry.deletionURL = "https://example.org/d/\"" + std::to_string(i);
    ASSERT_TRUE(store_.append(entry).ok());
    written.push_back(std::move(entry));
    if (i == 2) appendBytes(store_.file(), "{\"torn\":");
  }
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1798647605));
  for (const int i : {0, 1500, 2999}) ASSERT_TRUE(store_.markDeleted(written[i].id, when).ok());

  auto read = store_.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->skippedLines, 1u);
  ASSERT_EQ(read->entries.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    HistoryEntry expected = written[i];
    if (i == 0 || i == 1500 || i == 2999) expected.deleted = utcTimestamp(when);
    EXPECT_EQ(encodeHistoryEntry(read->entries[i]), encodeHistoryEntry(expected)) << i;
  }

  std::vector<std::string> newest;
  auto skipped = store_.visitNewestFirst([&](HistoryEntry&& entry) {
    newest.push_back(entry.fileName);
    return newest.size() < 2;
  });
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, 0u) << "the torn line near the start was read";
  EXPECT_EQ(newest, (std::vector<std::string>{written[2999].fileName, written[2998].fileName}));

  std::vector<std::string> found;
  skipped = store_.visitNewestFirst(
      [&](HistoryEntry&& entry) {
        if (asciiLowered(entry.fileName).find("shot-15") != std::string::npos) found.push_back(entry.fileName);
        return true;
      },
      HistoryLineFilter{"SHOT-15", true});
  ASSERT_TRUE(skipped.ok());
  std::vector<std::string> expected;
  for (auto entry = written.rbegin(); entry != written.rend(); ++entry) {
    if (entry->fileName.find("shot-15") != std::string::npos) expected.push_back(entry->fileName);
  }
  EXPECT_EQ(found, expected);
}

// A filtered reading folds a mark into the entry it belongs to, the newest before it of that ID,
// also when that entry is passed over: an older entry of the same ID stays undeleted, as a
// reading of every line has it.
TEST_F(HistoryStoreTest, AFilteredReadingFoldsMarksAsAWholeReadingDoes) {
  HistoryEntry older = entryNamed("match-older.png");
  HistoryEntry newer = entryNamed("other.png");
  newer.id = older.id;
  ASSERT_TRUE(store_.append(older).ok());
  ASSERT_TRUE(store_.append(newer).ok());
  ASSERT_TRUE(store_.markDeleted(older.id, std::chrono::system_clock::now()).ok());
  auto whole = store_.read();
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->entries.size(), 2u);
  EXPECT_FALSE(whole->entries[0].deleted.has_value());
  EXPECT_TRUE(whole->entries[1].deleted.has_value());
  std::vector<HistoryEntry> found;
  ASSERT_TRUE(store_
                  .visitNewestFirst(
                      [&](HistoryEntry&& entry) {
                        if (entry.fileName.starts_with("match")) found.push_back(std::move(entry));
                        return true;
                      },
                      HistoryLineFilter{"MATCH", true})
                  .ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].deleted.has_value()) << "the newer entry's mark was given to the older one";
}

// The ends of a file: only a line feed, and a last line without one.
TEST_F(HistoryStoreTest, AFileOfOneEmptyLineOrATornLastLineReadsAsAStartWould) {
  fs::create_directories(state_);
  appendBytes(store_.file(), "\n");
  EXPECT_EQ(store_.read()->skippedLines, 1u);
  fs::remove(store_.file());
  const HistoryEntry entry = entryNamed("a.png");
  appendBytes(store_.file(), encodeHistoryEntry(entry) + "\n{\"id\":\"torn");
  auto read = store_.read();
  EXPECT_EQ(read->skippedLines, 1u);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].id, entry.id);
}

// Lines as tessary-upload has always written them, every optional field among them, read and are
// written back byte for byte (the one deleted with its mark after it); an optional field of
// another type reads as none, and a "deleted" in an entry's own line is not its deletion.
TEST_F(HistoryStoreTest, LinesOfTheStoredFormatReadAndWriteBackByteForByte) {
  const std::string full =
      R"({"id":"0a1b2c3d4e5f","time":"2026-12-30T16:20:05Z","destination":"shots","fileName":"caf)"
      "\xC3\xA9"
      R"( \"1\"\n\u0001.png","size":48213,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
      R"("url":"https://img.example.net/u/1.png","thumbnailURL":"https://img.example.net/t/1.png",)"
      R"("deletionURL":"https://img.example.net/d/1?token=abc","deleteWith":{"key":"k\"1","path":"/u/1.png"}})";
  const std::string script =
      R"({"id":"111111111111","time":"2026-12-31T00:00:00Z","script":"/home/me/up.js","fileName":"a.txt",)"
      R"("size":0,"url":"https://example.org/a"})";
  const std::string sxcu =
      R"({"id":"222222222222","time":"2027-01-01T08:30:00Z","sxcu":"/home/me/host.sxcu","fileName":"b.png",)"
      R"("size":9007199254740993,"sha256":"00","url":"https://example.org/b","deletionURL":"https://example.org/d/b"})";
  const std::string mark = R"({"id":"111111111111","deleted":"2027-01-02T10:00:00Z"})";
  const std::string otherTypes =
      R"({"id":"333333333333","time":"t","destination":"d","fileName":"f","size":1,"url":"u","sha256":5,)"
      R"("thumbnailURL":null,"deleteWith":"x","deleted":"2027-01-03T00:00:00Z"})";
  fs::create_directories(state_);
  appendBytes(store_.file(), full + "\n" + script + "\n" + sxcu + "\n" + mark + "\n" + otherTypes + "\n");

  auto read = store_.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->skippedLines, 0u);
  ASSERT_EQ(read->entries.size(), 4u);
  EXPECT_EQ(encodeHistoryEntry(read->entries[0]), full);
  EXPECT_EQ(read->entries[0].fileName, "caf\xC3\xA9 \"1\"\n\x01.png");
  EXPECT_EQ(encodeHistoryEntry(read->entries[1]),
            script.substr(0, script.size() - 1) + R"(,"deleted":"2027-01-02T10:00:00Z"})");
  EXPECT_EQ(encodeHistoryEntry(read->entries[2]), sxcu);
  EXPECT_EQ(encodeHistoryEntry(read->entries[3]),
            R"({"id":"333333333333","time":"t","destination":"d","fileName":"f","size":1,"url":"u"})");

  HistoryEntry appended = read->entries[0];
  appended.id = "444444444444";
  appended.deleted = "2027-01-04T00:00:00Z";  // an append writes no deletion
  ASSERT_TRUE(store_.append(appended).ok());
  const std::string file = testing::readFile(store_.file());
  EXPECT_TRUE(file.ends_with("\n{\"id\":\"444444444444\"" + full.substr(full.find(',')) + "\n")) << file;
}

}  // namespace
}  // namespace tessary
