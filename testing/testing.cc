// Shared test support.
namespace testing_support {}
