#include "platform/os2_ea.h"

#include <gtest/gtest.h>

#include <cerrno>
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

TEST(ParseFea2List, ReadsEveryEntry) {
  const std::vector<unsigned char> list = {
      31, 0, 0, 0,                                        // cbList
      13, 0, 0, 0, 0x40, 1, 2, 0, 'A', 0,   'x', 'y', 0,  // "A" = xy, next +13
      0,  0, 0, 0, 0,    2, 1, 0, 'B', 'C', 0,   'z', 0,
      0,  0};  // "BC" = z, last
  const auto entries = parseFea2List(list);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].flags, 0x40);
  EXPECT_EQ((*entries)[0].name, "A");
  EXPECT_EQ(std::string((*entries)[0].value.begin(), (*entries)[0].value.end()),
            "xy");
  EXPECT_EQ((*entries)[1].name, "BC");
  EXPECT_EQ(std::string((*entries)[1].value.begin(), (*entries)[1].value.end()),
            "z");
}

TEST(ParseFea2List, RefusesFieldsThatPointOutsideTheList) {
  const std::vector<std::vector<unsigned char>> cases = {
      {},
      {4, 0, 0, 0},                                     // no room for an entry
      {40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'A', 0},    // cbList past the end
      {14, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 'A', 0},    // value past the end
      {14, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'A', 'B'},  // name without its NUL
      {14, 0, 0, 0, 90, 0, 0, 0, 0, 1, 0, 0, 'A',
       0},  // next entry past the end
  };
  for (const auto& list : cases) {
    EXPECT_FALSE(parseFea2List(list).has_value()) << list.size();
  }
}

}  // namespace
}  // namespace picstamp
