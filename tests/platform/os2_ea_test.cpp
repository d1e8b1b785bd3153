#include "platform/os2_ea.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace picstamp {
namespace {

TEST(Os2ErrorFromErrno, MapsRefusalsToOs2Codes) {
  const std::pair<int, int> cases[] = {
      {ENOENT, 2},         {ENOTDIR, 3}, {EACCES, 5},   {EPERM, 5},
      {ENOMEM, 8},         {EROFS, 19},  {ENOSPC, 112}, {EDQUOT, 112},
      {ENAMETOOLONG, 206}, {E2BIG, 255}, {ERANGE, 255}, {ENOTSUP, 282},
      {EOPNOTSUPP, 282},   {EIO, 31},    {EINVAL, 31},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(os2ErrorFromErrno(error), code) << "errno " << error;
  }
}

TEST(VisitFea2List, ReadsEveryEntry) {
  const std::vector<unsigned char> list = {
      31, 0, 0, 0,                                        // cbList
      13, 0, 0, 0, 0x40, 1, 2, 0, 'A', 0,   'x', 'y', 0,  // "A" = xy, next +13
      0,  0, 0, 0, 0,    2, 1, 0, 'B', 'C', 0,   'z', 0,
      0,  0};  // "BC" = z, last
  std::vector<std::string> seen;
  const auto record = [&](const Fea2Entry& entry) {
    seen.push_back(std::to_string(entry.flags) + " " + std::string(entry.name) +
                   "=" + std::string(entry.value.begin(), entry.value.end()));
    return 0;
  };
  EXPECT_EQ(visitFea2List(list, record), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"64 A=xy", "0 BC=z"}));

  // A refusal ends the visit with its answer.
  int visits = 0;
  const auto refuse = [&](const Fea2Entry&) { return ++visits * 7; };
  EXPECT_EQ(visitFea2List(list, refuse), 7);
  EXPECT_EQ(visits, 1);
}

TEST(VisitFea2List, RefusesFieldsThatPointOutsideTheList) {
  const std::vector<std::vector<unsigned char>> cases = {
      {},
      {4, 0, 0, 0},                                     // no room for an entry
      {40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'A', 0},    // cbList past the end
      {14, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 'A', 0},    // value past the end
      {14, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'A', 'B'},  // name without its NUL
      {14, 0, 0, 0, 90, 0, 0, 0, 0, 1, 0, 0, 'A', 0},   // next past the end
      {26, 0, 0, 0, 12, 0, 0, 0, 0,   1, 0, 0, 'A', 0, 0, 0,  // a good entry,
       0,  0, 0, 0, 0,  1, 9, 0, 'B', 0},                     // then a bad one
  };
  for (const auto& list : cases) {
    bool visited = false;
    EXPECT_EQ(visitFea2List(list,
                            [&](const Fea2Entry&) {
                              visited = true;
                              return 0;
                            }),
              -1)
        << list.size();
    EXPECT_FALSE(visited);
  }
}

}  // namespace
}  // namespace picstamp
