// Many pictures with distinct contents, and the check that none of them was
// lost, replaced or changed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "picstamp_test.h"
#include "scratch.h"

namespace picstamp::test {

inline std::string twoDigits(int value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

// Pictures with distinct contents, many sharing a capture second.
class Corpus {
 public:
  struct Picture {
    std::string oldName, stampName, shutter;
  };

  Corpus(const std::filesystem::path& directory, int count, int seconds)
      : directory_(directory) {
    std::filesystem::create_directories(directory);
    for (int i = 0; i < count; ++i) {
      const int second = 1 + i % seconds;  // a TimeDate of 0 is invalid
      const std::string t = i % 7 == 0 ? "t" : "";  // some names keep their t
      const std::string name =
          (t.empty() ? "img" : t) + std::to_string(i) + ".jpg";
      const std::string stamp = t + "70-01-01_" + twoDigits(second / 3600) +
                                "-" + twoDigits(second / 60 % 60) + "-" +
                                twoDigits(second % 60) + ".jpg";
      samples::BlockValues values;
      values.timeDate = std::to_string(second);
      values.shutter = std::to_string(i + 1);
      const std::string content = samples::sampleJpeg(values);
      writeFile(directory / name, content);
      pictures_[content] = {name, stamp, values.shutter};
      names_.emplace_back(name);
    }
  }

  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

  /// How many pictures are under their old names while their stamp names
  /// are free.
  [[nodiscard]] int keptOldNames() const {
    int kept = 0;
    for (const auto& [content, picture] : pictures_) {
      kept += std::filesystem::exists(directory_ / picture.oldName) &&
              !std::filesystem::exists(directory_ / picture.stampName);
    }
    return kept;
  }
  // Whether `name` and the name already seen for `content` are the
  // picture's old and stamp names, two links of one file.
  [[nodiscard]] bool bothNames(
      const std::string& content, const std::string& name,
      const std::map<std::string, std::string>& seen) const {
    const auto earlier = seen.find(content);
    if (earlier == seen.end()) return false;
    const Picture& picture = pictures_.at(content);
    const std::set<std::string> pair = {earlier->second, name};
    return pair == std::set<std::string>{picture.oldName, picture.stampName} &&
           std::filesystem::equivalent(directory_ / earlier->second,
                                       directory_ / name);
  }
  [[nodiscard]] const std::filesystem::path& directory() const {
    return directory_;
  }

  enum class Run { interrupted, completed, completedUninterrupted };

  // Every picture is there exactly once, unchanged, under its old name or
  // its stamp name (after an interruption, also under both as two links of
  // one file: a rename by link stopped before the old name's removal, which
  // the next run finishes), and any comment on it is its own. After a completed
  // run a picture keeps its old name only when another one holds its stamp
  // name; without an interruption, each also has its comment.
  void expectIntact(Run run) const {
    std::map<std::string, std::string> seen;  // content -> name
    for (const std::string& name : listDirectory(directory_)) {
      const std::string content = readFile(directory_ / name);
      const auto it = pictures_.find(content);
      ASSERT_NE(it, pictures_.end()) << name << " is no picture of the corpus";
      if (run == Run::interrupted && bothNames(content, name, seen)) {
        continue;
      }
      ASSERT_TRUE(seen.emplace(content, name).second)
          << name << " duplicates " << seen[content];
      const Picture& picture = it->second;
      EXPECT_TRUE(name == picture.oldName || name == picture.stampName)
          << picture.oldName << " is now " << name;
      const auto comment = readAttribute(directory_ / name, commentAttribute);
      if (comment) {
        EXPECT_NE(comment->find("\nShutter speed: " + picture.shutter + "\n"),
                  std::string::npos)
            << name << " carries another picture's comment";
      } else {
        EXPECT_NE(run, Run::completedUninterrupted)
            << name << " has no comment";
      }
      if (run != Run::interrupted && name == picture.oldName) {
        EXPECT_TRUE(std::filesystem::exists(directory_ / picture.stampName))
            << name << " kept its name though " << picture.stampName
            << " is free";
      }
    }
    EXPECT_EQ(seen.size(), pictures_.size()) << "pictures are missing";
  }

 private:
  std::filesystem::path directory_;
  std::map<std::string, Picture> pictures_;
  std::vector<std::string> names_;
};

}  // namespace picstamp::test
