// The check's test program. The destinations' test files are linked in for the contract cases
// they register (see CMakeLists.txt); their own tests belong to notifier_test, so unless a filter
// is given, only the check's tests (suites named "Check...") run here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  if (std::string(::testing::GTEST_FLAG(filter)) == "*") ::testing::GTEST_FLAG(filter) = "Check*";
  return RUN_ALL_TESTS();
}
