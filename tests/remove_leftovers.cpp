// Run before and after the suite: removes what tests that ended without
// cleaning up (killed at their time limit) left behind.
#include <iostream>

#include "scratch.h"

int main() {
  for (const auto& removed :
       picstamp::test::removeLeftovers(PICSTAMP_TEST_TOOLS)) {
    std::cout << "removed " << removed.string()
              << ", left by a test that has ended\n";
  }
  return 0;
}
